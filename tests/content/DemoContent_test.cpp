// The demo archive as the build packs it: what the engine and the scene lists name is in it, the
// shaders' samplers come in unit order, every program links with the registered natives and
// publishes the scene entry points, and each scene runs on the in-memory graphics layer: it moves
// with the sound, stands still (and still draws) in silence, and leaves nothing behind when killed.
// The "UI" and "fade" scenes draw their children through render jobs.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "DemoTestSupport.h"
#include "SceneTestSupport.h"
#include "support/FileText.h"
#include "core/SoundAnalyser.h"
#include "core/SoundInFake.h"

namespace {

// The in-memory graphics with the real vertex formats, the checks the real layer makes before it
// draws (a bound shader, the range inside the buffer), and a record of what a frame hands over to
// the GPU: uniforms, matrices and the vertices drawn. Two frames with equal records draw the same
// picture.
class RecordingGraphics : public TableGraphics {
public:
  std::vector<float> frame;
  std::map<int, int> vertexCounts;
  std::set<int> boundTextures;  // every texture id other than 0 bound since cleared
  int draws = 0;
  int refusedDraws = 0;

  int vbFloatsPerVertex(int format) override {
    static const int kFloats[] = {3, 5, 6, 8, 12, 15};
    return format >= 0 && format < 6 ? kFloats[format] : 0;
  }
  int vbCreate(VMState* state, int format, int vertexCount) override {
    const int id = TableGraphics::vbCreate(state, format, vertexCount);
    vertexCounts[id] = vertexCount;
    floatsPerVertex[id] = vbFloatsPerVertex(format);
    return id;
  }
  bool vbRender(int id, int primitive, int first, int count) override {
    if (!TableGraphics::vbRender(id, primitive, first, count) || boundShader == 0 || primitive < 0 || primitive > 4 ||
        first + count > vertexCounts[id]) {
      ++refusedDraws;
      return false;
    }
    ++draws;
    const VB& vb = vbs[id];
    const float* f = reinterpret_cast<const float*>(vb.state->memBase + vb.word);
    frame.insert(frame.end(), f + first * floatsPerVertex[id], f + (first + count) * floatsPerVertex[id]);
    return true;
  }
  void setMatrix(int which, const float* m) override {
    TableGraphics::setMatrix(which, m);
    frame.insert(frame.end(), m, m + 16);
  }
  void shaderUniform(const std::string&, int count, const float* values) override {
    frame.insert(frame.end(), values, values + count);
  }
  void texBind(int unit, int id) override {
    TableGraphics::texBind(unit, id);
    if (id != 0) boundTextures.insert(id);
  }

private:
  std::map<int, int> floatsPerVertex;
};

std::string readText(const std::filesystem::path& path) { return testsupport::readFileText(path); }

const char* const kPictureScenes[] = {"spectrum", "pulse", "blobs", "tiles"};

class DemoContentTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    std::filesystem::copy_file(VIRELUMA_DEMO_ARCHIVE, base + "demo.lumarch",
                               std::filesystem::copy_options::overwrite_existing);
    vfileGetFileSystem()->addArchive(base + "demo.lumarch");
    vis.graphics = &rec;
    vis.windowWidth = 640;
    vis.windowHeight = 480;
    vis.frameTimeSmoothed = 1.0f / 60;
  }
  void TearDown() override {
    for (auto& scene : vis.loadedScenes)
      if (scene->isInitialised()) scene->kill();
    SceneFixture::TearDown();
    vis.soundAnalyser = nullptr;
    vis.sound = nullptr;
  }

  // Sound from the synthetic beat source (0 bpm: silence), analysed at 60 frames a second.
  void listen(float bpm) {
    sound = std::make_unique<SndIn_Fake>(bpm);
    vis.sound = sound.get();
    analyser = std::make_unique<CSoundAnalyser>(vis);
    vis.soundAnalyser = analyser.get();
    vis.timePass = 1.0f / 60;
  }

  // One frame of `root`: sound, then the tree; answers the frame's record.
  std::vector<float> frame(RenderNode& root) {
    vis.updateSound();
    rec.frame.clear();
    rec.draws = 0;
    drawRenderTree(vis, root);
    EXPECT_GT(rec.draws, 0) << root.sceneId << " drew nothing";
    return rec.frame;
  }

  CScene* initialised(const std::string& id) {
    CScene* scene = vis.findScene(id);
    EXPECT_NE(scene, nullptr) << id;
    if (!scene) return nullptr;
    scene->initialise(true);
    EXPECT_TRUE(scene->isInitialised()) << id << "\n" << log.text();
    return scene;
  }

  RecordingGraphics rec;
  std::unique_ptr<SndIn_Fake> sound;
  std::unique_ptr<CSoundAnalyser> analyser;
};

TEST_F(DemoContentTest, TheArchiveHoldsWhatTheEngineTheListsAndTheProgramsName) {
  for (const char* name : {"data/utils.js", "data/script.js", "shaders/vSimple.glsl", "shaders/fSimple.glsl",
                           "shaders/fTexColor.glsl", "scenes/ui.xml", "scenes/demo.xml"})
    EXPECT_GT(vfileSize(name), 0) << name;

  loadDemoSceneLists(vis);
  std::set<std::string> ids;
  for (const auto& scene : vis.loadedScenes) {
    ids.insert(scene->id);
    EXPECT_GT(vfileSize(scene->codePath), 0) << scene->codePath;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"UI", "fade", "spectrum", "pulse", "blobs", "tiles"}));
  EXPECT_EQ(vis.findScene("fade")->getInputCount(), 2);
  for (const char* id : kPictureScenes) EXPECT_EQ(vis.findScene(id)->getInfo("Type", ""), "scene") << id;

  // Every shader and picture a program names by a text is in the archive.
  const std::regex named("\\.string\\s+\\w+\\s+\"([^\"]+\\.(glsl|png))\"");
  int names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VIRELUMA_DEMO_SOURCE) + "/programs")) {
    const std::string text = readText(entry.path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m, ++names) {
      const std::string path = ((*m)[2] == "glsl" ? "shaders/" : "tex/") + (*m)[1].str();
      EXPECT_GT(vfileSize(path), 0) << path << " named by " << entry.path().filename();
    }
  }
  EXPECT_GE(names, 12);
}

// The shader cache gives texture unit i to the i-th text after "sampler" in a fragment source, so
// every fragment shader must declare its samplers tex0, tex1, ... in that order and use the word
// nowhere else.
TEST_F(DemoContentTest, FragmentShadersDeclareTheirSamplersInUnitOrder) {
  int samplers = 0;
  for (const std::string& name : vfileList("shaders/")) {
    if (name.compare(0, 9, "shaders/f") != 0) continue;
    const std::string source = demoMember(name);
    int unit = 0;
    for (size_t at = source.find("sampler"); at != std::string::npos; at = source.find("sampler", at + 1), ++unit) {
      size_t start = at + 9;
      while (start < source.size() && (source[start] == ' ' || source[start] == '\t')) ++start;
      const size_t end = source.find(';', start);
      ASSERT_NE(end, std::string::npos) << name;
      EXPECT_EQ(source.substr(start, end - start), "tex" + std::to_string(unit)) << name;
      ++samplers;
    }
  }
  EXPECT_EQ(samplers, 4);  // fTexColor, fKaleido: one each; fFade: two
}

TEST_F(DemoContentTest, EveryProgramLinksAndPublishesTheSceneEntryPoints) {
  loadDemoSceneLists(vis);
  ASSERT_EQ(vis.loadedScenes.size(), 6u);
  for (const auto& scene : vis.loadedScenes) {
    scene->loadVM();
    ASSERT_NE(scene->vm, nullptr) << scene->id;
    EXPECT_EQ(scene->vm->errorFlag, 0) << scene->id << "\n" << log.text();
    for (const char* entry : {"V init()", "V render()", "V kill()"})
      EXPECT_TRUE(vmHasFunction(scene->vm, entry)) << scene->id << " " << entry;
    scene->freeResources();
  }
  EXPECT_FALSE(logged("No native function"));
}

// Each picture scene over three seconds of a 140 bpm beat and of silence: with the beat nearly
// every frame hands the GPU something new; in silence, once the analyser has settled, every frame
// is the same picture, and it is not empty.
TEST_F(DemoContentTest, PicturesMoveWithTheSoundAndStandStillInSilence) {
  loadDemoSceneLists(vis);
  for (const float bpm : {140.0f, 0.0f}) {
    for (const char* id : kPictureScenes) {
      SCOPED_TRACE(std::string(id) + (bpm > 0 ? " with the beat" : " in silence"));
      listen(bpm);
      CScene* scene = initialised(id);
      ASSERT_NE(scene, nullptr);
      RenderNode root{{}, id, {}};
      std::vector<float> last = frame(root);
      int changes = 0;
      for (int i = 1; i < 180; ++i) {
        std::vector<float> next = frame(root);
        if (i >= 30 && next != last) ++changes;
        last = std::move(next);
      }
      EXPECT_EQ(rec.refusedDraws, 0);
      if (bpm > 0)
        EXPECT_GT(changes, 120);
      else
        EXPECT_EQ(changes, 0);
      scene->kill();
      EXPECT_EQ(rec.liveResources(), 0u);
    }
  }
  EXPECT_FALSE(logged("VM Error"));
  EXPECT_FALSE(logged("Automatically freeing"));
  EXPECT_FALSE(logged("Unknown id"));
}

// UI -> fade -> (tiles, pulse): the UI draws its child to the screen; the fade draws its second
// child (the outgoing scene) and then its first into textures, binds both, finishes both, and says
// it has finished after its Duration of two seconds.
TEST_F(DemoContentTest, TheUiAndTheFadeDrawTheirChildrenThroughRenderJobs) {
  loadDemoSceneLists(vis);
  listen(140.0f);
  for (const char* id : {"UI", "fade", "pulse", "tiles"}) ASSERT_NE(initialised(id), nullptr);
  CScene* fade = vis.findScene("fade");
  RenderNode root{{}, "UI", {RenderNode{{}, "fade", {RenderNode{{}, "tiles", {}}, RenderNode{{}, "pulse", {}}}}}};
  int framesToFinish = 0;
  for (int i = 0; i < 150; ++i) {
    rec.boundTextures.clear();
    frame(root);
    EXPECT_TRUE(rec.renderStack.empty());
    EXPECT_TRUE(rec.renderTextures.empty());   // both pictures finished by the fade
    EXPECT_EQ(rec.boundTextures.size(), 3u);   // the two pictures and the tiles' own
    if (!framesToFinish && fade->finished) framesToFinish = i + 1;
  }
  EXPECT_NEAR(framesToFinish, 120, 2);
  EXPECT_EQ(rec.refusedDraws, 0);
  EXPECT_FALSE(logged("VM Error"));
  EXPECT_FALSE(logged("not found"));
  for (const char* id : {"UI", "fade", "pulse", "tiles"}) vis.findScene(id)->kill();
  EXPECT_EQ(rec.liveResources(), 0u);
  EXPECT_FALSE(logged("Automatically freeing"));
}

}  // namespace
