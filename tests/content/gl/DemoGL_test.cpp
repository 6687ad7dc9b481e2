// The demo scenes on a real GL context under Xvfb, from the built archive: every shader compiles and
// links, each picture scene draws a picture that is not blank, moves with a 140 bpm beat and stands
// still in silence, and the UI over a cross-fade shows the two pictures mixed. Pictures are read
// back and saved as PNG in the test's folder.
#include "RenderFixture.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "support/PictureCompare.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/SoundAnalyser.h"
#include "core/SoundInFake.h"
#include "graphics/image/ImageIO.h"
#include "graphics/shaders.h"
#include "graphics/renderTexture.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {

// Pictures for the scenes until the texture cache takes over: each name is decoded through the file
// system and uploaded at once.
class PictureTextures : public ISceneTextures {
public:
  int texLoad(const std::string& name, const std::string& user) override {
    std::unique_ptr<CImage> image = imageLoad(name);
    if (!image || !image->hasAlpha) return 0;
    const int id = texCreateRGBA(image->width, image->height, image->data);
    users[id] = user;
    return id;
  }
  int texCreate(int, int, int, const void*, bool, const std::string&) override { return 0; }
  bool texHeldBy(int id, const std::string& user) override { return users.count(id) && users[id] == user; }
  void texRelease(int id, const std::string& user) override {
    if (!texHeldBy(id, user)) return;
    texDelete(id);
    users.erase(id);
  }
  int getLoadingCount() override { return 0; }  // pictures are uploaded as they are loaded
  void texReleaseScene(const std::string& user) override {
    for (auto it = users.begin(); it != users.end();) {
      if (it->second == user) {
        texDelete(it->first);
        it = users.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::map<int, std::string> users;
};

using Picture = testsupport::Picture;

class DemoGLTest : public RenderTest {
protected:
  void SetUp() override {
    RenderTest::SetUp();
    host.renderWidth = kWinWidth;
    host.renderHeight = kWinHeight;
    base = std::filesystem::absolute("demo_gl_base").string() + "/";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    std::filesystem::copy_file(VIRELUMA_DEMO_ARCHIVE, base + "demo.lumarch");
    vfileInit(base);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    vis.graphics = &gfx;
    vis.textures = &textures;
    vis.windowWidth = kWinWidth;
    vis.windowHeight = kWinHeight;
    vis.timePass = 1.0f / 60;
    vis.frameTimeSmoothed = 1.0f / 60;
    loadDemoSceneLists(vis);
  }
  void TearDown() override {
    vis.renderJobs.clear();
    vis.loadedScenes.clear();
    vis.soundAnalyser = nullptr;
    vis.sound = nullptr;
    texRenderReset();
    vmsResetForTests();
    vfileShutdown();
    RenderTest::TearDown();
  }

  void listen(float bpm) {
    sound = std::make_unique<SndIn_Fake>(bpm);
    vis.sound = sound.get();
    analyser = std::make_unique<CSoundAnalyser>(vis);
    vis.soundAnalyser = analyser.get();
  }
  CScene* initialised(const std::string& id) {
    CScene* scene = vis.findScene(id);
    if (scene) scene->initialise(true);
    EXPECT_TRUE(scene && scene->isInitialised()) << id << "\n" << lines();
    return scene;
  }
  // One frame at 60 Hz; answers the window's pixels (RGB, bottom row first).
  Picture frame(RenderNode& root) {
    vis.updateSound();
    glViewport(0, 0, kWinWidth, kWinHeight);
    drawRenderTree(vis, root);
    return windowPicture();
  }
  // Frames for `seconds`; answers the pictures at the last frame and one second before it.
  std::pair<Picture, Picture> run(RenderNode& root, float seconds) {
    const int n = int(seconds * 60);
    Picture earlier, last;
    for (int i = 1; i <= n; ++i) {
      Picture p = frame(root);
      if (i == n - 60) earlier = std::move(p);
      if (i == n) last = std::move(p);
    }
    return {earlier, last};
  }
  std::string lines() const {
    std::string all;
    for (const std::string& l : log.lines()) all += l;
    return all;
  }

  std::string base;
  CSceneGraphicsGL gfx;
  PictureTextures textures;
  CVisMain vis;
  std::unique_ptr<SndIn_Fake> sound;
  std::unique_ptr<CSoundAnalyser> analyser;
};

double difference(const Picture& a, const Picture& b) { return testsupport::pictureDifference(a, b); }
double brightness(const Picture& p) { return testsupport::pictureBrightness(p); }
// How many distinct values the red channel takes (a blank or flat picture has very few).
size_t shades(const Picture& p) {
  std::vector<bool> seen(256);
  for (size_t i = 0; i < p.size(); i += 3) seen[p[i]] = true;
  return size_t(std::count(seen.begin(), seen.end(), true));
}

TEST_F(DemoGLTest, EveryShaderPairOfTheScenesCompilesAndLinks) {
  const std::pair<const char*, const char*> pairs[] = {
      {"vSimple", "fSimple"}, {"vSimple", "fTexColor"}, {"vQuad", "fSimple"}, {"vQuad", "fFade"},
      {"vQuad", "fPulse"},    {"vQuad", "fKaleido"},   {"vQuad", "fSky"},    {"vBars", "fBars"},
      {"vBlob", "fBlob"}};
  for (const auto& [v, f] : pairs) {
    const int id = shaderLoad(std::string("shaders/") + v + ".glsl", std::string("shaders/") + f + ".glsl");
    EXPECT_NE(id, 0) << v << " " << f;
    shaderDestroy(id);
  }
  EXPECT_FALSE(log.mentions("GLSL")) << lines();
  EXPECT_FALSE(log.mentions("Couldn't find")) << lines();
}

TEST_F(DemoGLTest, PicturesMoveWithTheBeatAndStandStillInSilence) {
  for (const char* id : {"spectrum", "pulse", "blobs", "tiles"}) {
    SCOPED_TRACE(id);
    RenderNode root{{}, id, {}};
    listen(140.0f);
    CScene* scene = initialised(id);
    ASSERT_NE(scene, nullptr);
    const auto [beatEarlier, beatLast] = run(root, 3.0f);
    savePicture(std::string("demo_") + id + "_beat.png");
    scene->kill();

    listen(0.0f);
    initialised(id);
    const auto [silentEarlier, silentLast] = run(root, 3.0f);
    savePicture(std::string("demo_") + id + "_silence.png");
    scene->kill();

    EXPECT_GT(brightness(silentLast), 4.0);  // a base picture, not black
    EXPECT_GT(shades(silentLast), 12u);
    EXPECT_GT(shades(beatLast), 12u);
    EXPECT_LT(difference(silentEarlier, silentLast), 0.2);
    EXPECT_GT(difference(beatEarlier, beatLast), 2.0);
    EXPECT_GT(difference(silentLast, beatLast), 2.0);
  }
  EXPECT_FALSE(log.mentions("VM Error")) << lines();
  EXPECT_EQ(log.count("[") , 0) << lines();  // no automatic freeing of anything left behind
}

// UI -> fade -> (incoming tiles, outgoing spectrum): at the start the spectrum shows, halfway both
// are mixed, after the fade's two seconds the tiles show.
TEST_F(DemoGLTest, TheUiShowsTheCrossFadeFromOneSceneToTheOther) {
  listen(140.0f);
  for (const char* id : {"UI", "fade", "spectrum", "tiles"}) ASSERT_NE(initialised(id), nullptr);
  RenderNode spectrumAlone{{}, "spectrum", {}};
  RenderNode tilesAlone{{}, "tiles", {}};
  RenderNode root{{}, "UI", {RenderNode{{}, "fade", {tilesAlone, spectrumAlone}}}};
  const Picture start = frame(root);
  EXPECT_LT(difference(start, frame(spectrumAlone)), difference(start, frame(tilesAlone)));
  for (int i = 0; i < 57; ++i) frame(root);
  const Picture halfway = frame(root);
  savePicture("demo_fade_halfway.png");
  for (int i = 0; i < 90; ++i) frame(root);
  EXPECT_TRUE(vis.findScene("fade")->finished);
  const Picture end = frame(root);
  EXPECT_LT(difference(end, frame(tilesAlone)), difference(end, frame(spectrumAlone)));
  EXPECT_GT(difference(halfway, start), 4.0);
  EXPECT_GT(difference(halfway, end), 4.0);
  for (const char* id : {"UI", "fade", "spectrum", "tiles"}) vis.findScene(id)->kill();
  EXPECT_FALSE(log.mentions("VM Error")) << lines();
  EXPECT_FALSE(log.mentions("not found")) << lines();
}

}  // namespace
