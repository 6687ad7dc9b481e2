// The authoring guide's worked example, from the guide's own text: its tagged files are written
// into a scratch folder beside a link to this build, its build commands run there (the real vmasm
// and lumpack), and the folder it packs is mounted as Zx7 would mount it, the demo archive beside
// it. The scene its settings pin is put on screen under the demo's UI scene on a real GL context:
// a lit square on black that turns, without a warning or an error in the log. Each log the guide
// quotes is written by the example with the change the log's tag names.
#include "RenderFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "AuthoringGuide.h"
#include "DemoTestSupport.h"
#include "support/FileText.h"
#include "support/PictureCompare.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/SoundAnalyser.h"
#include "core/SoundInFake.h"
#include "graphics/renderTexture.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {

namespace fs = std::filesystem;
using Picture = testsupport::Picture;

class AuthoringExampleTest : public RenderTest {
protected:
  void TearDown() override {
    unmount();
    RenderTest::TearDown();
  }

  // Back to nothing shown and nothing mounted.
  void unmount() {
    vis.renderJobs.clear();
    vis.renderList.clear();
    vis.loadedScenes.clear();
    vis.soundAnalyser = nullptr;
    vis.sound = nullptr;
    texRenderReset();
    if (mounted) {
      vmsResetForTests();
      vfileShutdown();
    }
    mounted = false;
  }

  // Writes the guide's tagged files under `top` (in the first that holds it, `from` replaced by `to`) and runs
  // its build commands (the block tagged ".../build.sh") in their folder, `top`/build standing for
  // this build. Answers the base folder (where the block tagged ".../settings.js" goes).
  fs::path buildFromGuide(const fs::path& top, const std::string& from = {}, const std::string& to = {}) {
    fs::remove_all(top);
    fs::create_directories(top);
    fs::path script, base;
    bool changed = from.empty();
    for (GuideBlock& b : authoringGuideBlocks(authoringGuideText())) {
      if (b.file.empty()) continue;
      const fs::path path = top / b.file;
      const size_t at = changed ? std::string::npos : b.body.find(from);
      if (at != std::string::npos) {
        b.body.replace(at, from.size(), to);
        changed = true;
      }
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << b.body;
      if (path.filename() == "build.sh") script = path;
      if (path.filename() == "settings.js") base = path.parent_path();
    }
    EXPECT_TRUE(changed) << from << " is in no file of the guide";
    EXPECT_FALSE(script.empty()) << "no block tagged .../build.sh";
    EXPECT_FALSE(base.empty()) << "no block tagged .../settings.js";
    if (script.empty()) return {};
    sceneFolder = script.parent_path();
    fs::create_directory_symlink(VIRELUMA_BINARY_DIR, top / "build");
    const fs::path output = top / "build-output.txt";
    const std::string command = "cd '" + script.parent_path().string() + "' && sh -e build.sh > '" +
                                output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    fs::remove(top / "build");  // no loop left in the build tree
    EXPECT_EQ(status, 0) << "build.sh failed:\n" << testsupport::readFileText(output);
    return status == 0 ? base : fs::path();
  }

  // buildFromGuide with the change a block's tag names ("old>new").
  fs::path buildWithChange(const fs::path& top, const std::string& change) {
    const size_t arrow = change.find('>');
    EXPECT_NE(arrow, std::string::npos) << change;
    if (arrow == std::string::npos) return {};
    return buildFromGuide(top, change.substr(0, arrow), change.substr(arrow + 1));
  }

  // The scene id the settings in `base` pin, "" without one.
  static std::string pinnedScene(const fs::path& base) {
    std::smatch m;
    const std::string settings = testsupport::readFileText(base / "settings.js");
    return std::regex_search(settings, m, std::regex(R"re("scene"\s*:\s*"([^"]+)")re")) ? m[1].str() : "";
  }

  // Mounts `base` as the engine's base folder, loads every scene list in it and puts `id` on
  // screen under the UI scene, as the engine and the demo's start-up script do.
  void show(const fs::path& base, const std::string& id) {
    vfileInit(base.string() + "/");
    mounted = true;
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    host.renderWidth = kWinWidth;
    host.renderHeight = kWinHeight;
    vis.graphics = &gfx;
    vis.windowWidth = kWinWidth;
    vis.windowHeight = kWinHeight;
    vis.timePass = 1.0f / 60;
    vis.frameTimeSmoothed = 1.0f / 60;
    sound = std::make_unique<SndIn_Fake>(140.0f);
    vis.sound = sound.get();
    analyser = std::make_unique<CSoundAnalyser>(vis);
    vis.soundAnalyser = analyser.get();
    loadDemoSceneLists(vis);
    // The engine itself sets the UI scene over the render list, which holds the shown scene.
    if (CScene* ui = vis.findScene("UI")) ui->initialise(true);
    vis.insertRenderScene(id, -1);
    shown = RenderNode{{}, id, {}};
    root = RenderNode{{}, "UI", {shown}};
  }

  // One frame at 60 Hz; the window's pixels (RGB, bottom row first).
  Picture frame() {
    vis.updateSound();
    glViewport(0, 0, kWinWidth, kWinHeight);
    drawRenderTree(vis, root);
    return windowPicture();
  }
  static int red(const Picture& p, int x, int y) { return p[(size_t(y) * kWinWidth + size_t(x)) * 3]; }

  bool logMentions(const std::string& text) const { return lines().find(text) != std::string::npos; }
  std::string lines() const {
    std::string all;
    for (const std::string& l : log.lines()) all += l;
    return all;
  }

  // The guide's lines of a block (or table rows) that the engine's lines are compared with.
  static std::vector<std::string> bodyLines(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  fs::path sceneFolder;  // where the guide's build.sh ran
  bool mounted = false;
  CSceneGraphicsGL gfx;
  CVisMain vis;
  std::unique_ptr<SndIn_Fake> sound;
  std::unique_ptr<CSoundAnalyser> analyser;
  RenderNode shown, root;
};

TEST_F(AuthoringExampleTest, TheGuidesSceneBuildsFromItsTextAndTurnsOnScreen) {
  const fs::path base = buildFromGuide(fs::absolute("authoring_example"));
  ASSERT_FALSE(base.empty());
  const std::string id = pinnedScene(base);
  ASSERT_NE(id, "") << "the settings pin no scene";
  show(base, id);
  ASSERT_TRUE(vis.findScene("UI") && vis.findScene("UI")->isInitialised()) << lines();
  ASSERT_GE(vis.findRenderScene(id), 0) << lines();
  const Picture first = frame();
  for (int i = 0; i < 30; ++i) frame();
  const Picture later = frame();
  savePicture("authoring_example.png");

  // A lit square in the middle on black corners, turned after half a second.
  for (const Picture* p : {&first, &later}) {
    EXPECT_GT(red(*p, kWinWidth / 2, kWinHeight / 2), 40);
    EXPECT_EQ(red(*p, 2, kWinHeight - 3), 0);
    EXPECT_EQ(red(*p, kWinWidth - 3, kWinHeight - 3), 0);
  }
  EXPECT_GT(testsupport::pictureDifference(first, later), 1.0);

  vis.removeRenderScene(id);
  vis.findScene("UI")->kill();
  for (const char* bad : {"VM Error", "Unknown id", "Automatically freeing", "GLSL", "Cannot open shader",
                          "not found"})
    EXPECT_FALSE(logMentions(bad)) << bad << "\n" << lines();
}

// Every "time tag: text" line of a quoted log, in the guide's order; the lines the log file adds
// itself and the parts left out ("...") are not compared.
TEST_F(AuthoringExampleTest, TheLogsTheGuideQuotesAreWhatTheBrokenExampleWrites) {
  int quoted = 0;
  for (const GuideBlock& b : authoringGuideBlocks(authoringGuideText())) {
    if (b.log.empty()) continue;
    SCOPED_TRACE(b.log);
    ++quoted;
    const fs::path base = buildWithChange(fs::absolute("authoring_broken"), b.log);
    ASSERT_FALSE(base.empty());
    log.clear();
    show(base, pinnedScene(base));
    frame();
    const std::string written = lines();
    std::istringstream quotedLines(b.body);
    size_t from = 0;
    const std::regex entry(R"(^\s*\d+ .{4}: (.*)$)");
    for (std::string line; std::getline(quotedLines, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, entry)) continue;
      const size_t at = written.find(m[1].str(), from);
      EXPECT_NE(at, std::string::npos) << "not written (in this order): " << m[1] << "\n" << written;
      if (at != std::string::npos) from = at + m[1].length();
    }
    unmount();
  }
  EXPECT_GT(quoted, 0);
}

}  // namespace

namespace {

// What vmasm prints for a mistake the guide shows is what the guide quotes (the tool checks the
// natives against the engine's own registry).
TEST_F(AuthoringExampleTest, TheBuildOutputTheGuideQuotesIsWhatVmasmPrints) {
  int quoted = 0;
  for (const GuideBlock& b : authoringGuideBlocks(authoringGuideText())) {
    if (b.build.empty()) continue;
    SCOPED_TRACE(b.build);
    ++quoted;
    ASSERT_FALSE(buildWithChange(fs::absolute("authoring_build"), b.build).empty());
    const std::string printed = testsupport::readFileText(fs::absolute("authoring_build") / "build-output.txt");
    for (const std::string& line : bodyLines(b.body)) EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\n" << printed;
  }
  EXPECT_GT(quoted, 0);
  // The example as written assembles without a warning.
  ASSERT_FALSE(buildFromGuide(fs::absolute("authoring_build")).empty());
  EXPECT_EQ(testsupport::readFileText(fs::absolute("authoring_build") / "build-output.txt").find("warning"),
            std::string::npos);
}

// The listing line the guide shows for a code index is what vmasm -l lists for the example: the
// line of the example's program it names holds the call the quoted error names at that index, and
// vmasm -d lists that call at that index too.
TEST_F(AuthoringExampleTest, TheListingLineTheGuideShowsIsTheInstructionAtThatIndex) {
  const std::string guide = authoringGuideText();
  std::smatch error;
  ASSERT_TRUE(std::regex_search(guide, error, std::regex(R"(Call to \S+ (\w+)\(\S* caused an error at (\d+))")));
  ASSERT_FALSE(buildFromGuide(fs::absolute("authoring_listing")).empty());
  const fs::path listing = fs::absolute("authoring_listing") / "listing.txt";
  int shown = 0;
  for (const GuideBlock& b : authoringGuideBlocks(guide)) {
    if (b.listing.empty()) continue;
    ++shown;
    EXPECT_EQ(b.listing, error[2].str()) << "the listing is for another index than the error";
    const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
    const fs::path source = sceneFolder / "quad.vmasm", program = sceneFolder / "quad/scenes/quad.bin";
    ASSERT_EQ(std::system((tool + " -l '" + source.string() + "' -o '" + program.string() + "' > '" + listing.string() +
                           "'").c_str()),
              0);
    std::string at;
    for (const std::string& line : bodyLines(testsupport::readFileText(listing)))
      if (line.starts_with("at " + b.listing + ": ")) at = line;
    for (const std::string& line : bodyLines(b.body)) EXPECT_EQ(line, at);
    std::smatch named;
    ASSERT_TRUE(std::regex_search(at, named, std::regex(R"(^at \d+: line (\d+): )"))) << at;
    const std::vector<std::string> sourceLines = [&] {
      std::vector<std::string> all;
      std::istringstream in(testsupport::readFileText(source));
      for (std::string line; std::getline(in, line);) all.push_back(line);
      return all;
    }();
    const size_t lineNo = std::stoul(named[1]);
    ASSERT_LE(lineNo, sourceLines.size());
    EXPECT_NE(sourceLines[lineNo - 1].find(error[1].str() + "("), std::string::npos) << sourceLines[lineNo - 1];
    ASSERT_EQ(std::system((tool + " -d '" + program.string() + "' > '" + listing.string() + "'").c_str()), 0);
    bool disassembled = false;
    for (const std::string& line : bodyLines(testsupport::readFileText(listing)))
      disassembled = disassembled || (line.ends_with("; " + b.listing) && line.find("NATIVE " + error[1].str()) != std::string::npos);
    EXPECT_TRUE(disassembled);
  }
  EXPECT_EQ(shown, 1);
}

// The table's lines for a list that is not well-formed and for a scene no list names are what the
// engine writes when it reads the example's lists as it does at start (the queue, worked from its
// end) with the example's end tag mistyped, and then is asked for the scene.
TEST_F(AuthoringExampleTest, TheTablesLinesForABrokenListAreWhatTheEngineWrites) {
  const std::string guide = authoringGuideText();
  std::vector<std::string> rows;
  for (const char* start : {"| `XML error in ", "| `insertRenderScene: "}) {
    const size_t at = guide.find(start);
    ASSERT_NE(at, std::string::npos) << start;
    const size_t end = guide.find('`', at + 3);
    rows.push_back(guide.substr(at + 3, end - at - 3));
  }
  const fs::path base = buildFromGuide(fs::absolute("authoring_xml"), "</Title", "</Titel");
  ASSERT_FALSE(base.empty());
  log.clear();
  vfileInit(base.string() + "/");
  mounted = true;
  vis.queueXMLFiles(vfileList("scenes/"));
  vis.loadQueuedXML();
  EXPECT_EQ(vis.findScene("quad"), nullptr);
  vis.insertRenderScene("quad", -1);
  for (const std::string& row : rows) EXPECT_TRUE(logMentions(row + "\n")) << row << "\n" << lines();
}

}  // namespace
