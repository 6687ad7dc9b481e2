// A scene whose own program, from "V init()", "V step()", "V render()" or "V kill()", runs a script
// function that loads, inserts, removes or re-initialises that same scene: the running program is
// never loaded or initialised again under itself, the outer run keeps its own result, and the
// scene is never drawn by a program whose "V init()" did not finish.
#include "SceneTestSupport.h"
#include "core/Script.h"
#include "lumpackWriter.h"

namespace {

enum class Entry { Init, Step, Render, Kill };

const char* entryName(Entry e) {
  switch (e) {
    case Entry::Init: return "init";
    case Entry::Step: return "step";
    case Entry::Render: return "render";
    case Entry::Kill: return "kill";
  }
  return "?";
}

// Marks: each entry point marks its start and, after the script call, its end (start + 5). The
// render's start mark is 30 plus the word "V init()" sets at its end, so 30 is a render by a
// program whose initialisation never finished.
constexpr int kRenderInitDone = 31;
constexpr int kRenderInitNotDone = 30;

int endMark(Entry e) {
  switch (e) {
    case Entry::Init: return 15;
    case Entry::Step: return 25;
    case Entry::Render: return 35;
    case Entry::Kill: return 45;
  }
  return 0;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The program of scene S: `entry` runs the script text `call` between its two marks and, when
// `fails`, fails an assertion after its end mark.
std::string reentrantProgram(Entry entry, const std::string& call, bool fails) {
  auto body = [&](Entry e, const std::string& startMark) {
    std::string t = startMark + "    NATIVE mark\n";
    if (e == entry) t += "    LITERAL call\n    NATIVE js\n";
    t += "    LITERAL " + std::to_string(endMark(e)) + "\n    NATIVE mark\n";
    return e == entry && fails ? t + "    LITERAL 0\n    NATIVE assert\n" : t;
  };
  std::string t = ".static done\n.native mark \"V mark(I)\"\n.native js \"V jsExec(*I)\"\n.native assert \"V assert(I)\"\n"
                  ".string call \"" + escaped(call) + "\"\n";
  t += ".func \"V init()\"\n" + body(Entry::Init, "    LITERAL 10\n") +
       "    LITERAL done\n    LITERAL 1\n    ASSIGNPOP\n    RETURN\n";
  t += ".func \"V step()\"\n" + body(Entry::Step, "    LITERAL 20\n") + "    RETURN\n";
  t += ".func \"V render()\"\n" + body(Entry::Render, "    LITERAL 30\n    LITERAL done\n    DEREF\n    INTADD\n") +
       "    RETURN\n";
  t += ".func \"V kill()\"\n" + body(Entry::Kill, "    LITERAL 40\n") + "    RETURN\n";
  return t;
}

class SceneReentryTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    // S comes from the scene list of a mounted archive, so that removeArchive reaches it too.
    LumpackArchive archive;
    LumpackMember list;
    list.name = "scenes/s.xml";
    const std::string xml = "<SceneList><Scene id=\"S\"><Filename>S.bin</Filename></Scene></SceneList>";
    list.data.assign(xml.begin(), xml.end());
    archive.members.push_back(list);
    ASSERT_TRUE(lumpackWrite(archive, base + "s.lumarch"));
    vfileShutdown();
    vfileInit(base);
    vis.script = &js;
    vis.flags = VISFLAG_DEVICE_MODE;  // the list's last entry is the top scene
    vis.timePass = 1.0f / 30.0f;
    vis.windowOpen = true;  // createThumbnail asks for the window
  }

  // Loads S with the program for this row.
  void loadS(Entry entry, const std::string& call, bool fails) {
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(reentrantProgram(entry, call, fails), &error);
    ASSERT_FALSE(words.empty()) << error;
    writeFile("scenes/S.bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    vis.loadFromXML("scenes/s.xml");
    ASSERT_NE(vis.findScene("S"), nullptr);
  }

  bool has(int m) const { return std::find(marks.begin(), marks.end(), m) != marks.end(); }

  CScript js{&vis};
};

TEST_F(SceneReentryTest, AProgramThatReachesItsOwnSceneThroughScript) {
  const std::string kReloadList =
      "loadScenes(\"<SceneList><Scene id='S'><Filename>S.bin</Filename></Scene></SceneList>\")";
  const char* kRunningInsert = "Scene 'S' is running, insertRenderScene ignored.";
  const char* kRunningLoad = "Scene 'S' is running, not reloaded";
  const char* kRunningReload = "Scene 'S' is running, reloadVisible leaves it as it is";
  const char* kInitFailed = "Scene 'S' initialise failed, not adding to renderList";
  const char* kNotListed = "Scene 'S' not found in renderList";
  const char* kAlreadyListed = "Scene 'S' already in the render list, insertRenderScene ignored.";
  const char* kThumbnail = "createThumbnail: refused while scene programs or render jobs run";
  struct Row {
    Entry entry;
    std::string call;
    const char* warning;  // logged by the nested call; null: nothing expected
    bool listed;          // S has a render-list entry afterwards
    bool loaded;          // S is still a loaded scene
    bool initialised;
    bool drawn;           // the next frame renders S
    bool fails = false;   // the entry point fails after the call: its own error is reported
  };
  // Removals wait for the running program: its run ends, then the scene is killed and goes.
  const std::vector<Row> rows = {
      {Entry::Init, "renderSceneInsert('S', -1)", kRunningInsert, true, true, true, true},
      {Entry::Init, "renderSceneInsert('S', -1)", kRunningInsert, false, true, false, false, true},
      {Entry::Init, kReloadList, kRunningLoad, true, true, true, true},
      {Entry::Init, "removeScene('S')", kInitFailed, false, false, false, false},
      {Entry::Init, "renderSceneRemove('S')", kNotListed, true, true, true, true},
      {Entry::Init, "renderSceneRemoveAll()", nullptr, true, true, true, true},
      {Entry::Init, "reloadVisible()", nullptr, true, true, true, true},
      {Entry::Init, "removeArchive('s.lumarch')", kInitFailed, false, false, false, false},
      {Entry::Init, "renderSceneInitialise('S')", nullptr, true, true, true, true},
      {Entry::Init, "createThumbnail('S')", kThumbnail, true, true, true, true},

      {Entry::Step, "renderSceneInsert('S', -1)", kAlreadyListed, true, true, true, true},
      {Entry::Step, kReloadList, kRunningLoad, true, true, true, true},
      {Entry::Step, "removeScene('S')", nullptr, true, false, false, false},
      {Entry::Step, "renderSceneRemove('S')", nullptr, false, true, false, false},
      {Entry::Step, "renderSceneRemoveAll()", nullptr, false, true, false, false},
      {Entry::Step, "reloadVisible()", kRunningReload, true, true, true, true},
      {Entry::Step, "removeArchive('s.lumarch')", nullptr, false, false, false, false},
      {Entry::Step, "renderSceneInitialise('S')", nullptr, true, true, true, true},
      {Entry::Step, "createThumbnail('S')", kThumbnail, true, true, true, true},

      {Entry::Render, "renderSceneInsert('S', -1)", kAlreadyListed, true, true, true, true},
      {Entry::Render, kReloadList, kRunningLoad, true, true, true, true},
      {Entry::Render, "removeScene('S')", nullptr, true, false, false, false},
      {Entry::Render, "renderSceneRemove('S')", nullptr, false, true, false, false},
      {Entry::Render, "renderSceneRemoveAll()", nullptr, false, true, false, false},
      {Entry::Render, "reloadVisible()", kRunningReload, true, true, true, true},
      {Entry::Render, "removeArchive('s.lumarch')", nullptr, false, false, false, false},
      {Entry::Render, "renderSceneInitialise('S')", nullptr, true, true, true, true},
      {Entry::Render, "createThumbnail('S')", kThumbnail, true, true, true, true},

      {Entry::Kill, "renderSceneInsert('S', -1)", kRunningInsert, false, true, false, false},
      {Entry::Kill, "renderSceneInsert('S', -1)", kRunningInsert, false, true, false, false, true},
      {Entry::Kill, kReloadList, kRunningLoad, false, true, false, false},
      {Entry::Kill, "removeScene('S')", nullptr, false, false, false, false},
      {Entry::Kill, "renderSceneRemove('S')", kNotListed, false, true, false, false},
      {Entry::Kill, "renderSceneRemoveAll()", nullptr, false, true, false, false},
      {Entry::Kill, "reloadVisible()", nullptr, false, true, false, false},
      {Entry::Kill, "removeArchive('s.lumarch')", nullptr, false, false, false, false},
      {Entry::Kill, "renderSceneInitialise('S')", nullptr, false, true, false, false},
      {Entry::Kill, "createThumbnail('S')", kThumbnail, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(entryName(row.entry)) + " runs " + row.call + (row.fails ? ", then fails" : ""));
    vis.unloadAll();
    vis.flushRetiredScenes();
    vis.renderInitialiseList.clear();
    marks.clear();
    const size_t logStart = log.text().size();
    loadS(row.entry, row.call, row.fails);

    // The outer call: an insert (S initialises), a frame (S steps and renders), or a removal from
    // the render list (S is killed).
    vis.insertRenderScene("S", -1);
    if (row.entry == Entry::Step || row.entry == Entry::Render) vis.renderScenes();
    if (row.entry == Entry::Kill) {
      vis.renderScenes();
      vis.removeRenderScene("S");
    }
    EXPECT_TRUE(has(endMark(row.entry))) << "the outer run did not reach its end";
    const std::vector<int> before = marks;
    marks.clear();
    vis.renderScenes();
    const bool drawn = has(kRenderInitDone);
    marks.insert(marks.begin(), before.begin(), before.end());

    const std::string text = log.text().substr(logStart);
    if (row.warning) {
      EXPECT_NE(text.find(row.warning), std::string::npos) << row.warning << "\n" << text;
    }
    EXPECT_EQ(vis.findRenderScene("S") >= 0, row.listed) << text;
    CScene* s = vis.findScene("S");
    EXPECT_EQ(s != nullptr, row.loaded) << text;
    EXPECT_EQ(s && s->isInitialised(), row.initialised) << text;
    EXPECT_EQ(drawn, row.drawn) << text;
    // Never drawn by a program whose "V init()" did not finish, never loaded again under a run,
    // and the entry point's own failure, and only that, is reported.
    EXPECT_FALSE(has(kRenderInitNotDone)) << text;
    EXPECT_EQ(text.find("VM already loaded!"), std::string::npos) << text;
    EXPECT_EQ(text.find("Call to V jsExec(*I) caused an error"), std::string::npos) << text;
    const std::string failure = std::string("VM Error in scenes/S.bin V ") + entryName(row.entry) + "()";
    EXPECT_EQ(text.find(failure) != std::string::npos, row.fails) << text;
    EXPECT_EQ(text.find("VM Error") != std::string::npos, row.fails) << text;
  }
  vis.unloadAll();
  vis.flushRetiredScenes();
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
}

}  // namespace

namespace {

// A scene whose "V init()" (50 ms) loads a fresh copy of itself under a new id and inserts it:
// every copy does the same, nested. The chain ends at the frame's VM time (before: at the script's
// nesting limit, about 98 copies and 5 s later), every copy that initialised is listed, and each is
// killed once when the list is unloaded.
class SelfCopyTest : public SceneFixture {
protected:
  CScript js{&vis};
};

TEST_F(SelfCopyTest, AnInitThatInsertsAFreshCopyOfItselfEnds) {
  vis.script = &js;
  vis.flags = VISFLAG_DEVICE_MODE;
  vis.fixedFPS = 60;
  const std::string copy =
      "n = n + 1; loadScenes(\"<SceneList><Scene id='c\" + n + \"'><Filename>X.bin</Filename></Scene></SceneList>\");"
      " renderSceneInsert('c' + n, -1);";
  addScene("X", ".native mark \"V mark(I)\"\n.native js \"V jsExec(*I)\"\n.native tick \"V tick(I)\"\n"
                ".string copy \"" + escaped(copy) + "\"\n"
                ".func \"V init()\"\n    LITERAL 50\n    NATIVE tick\n    LITERAL copy\n    NATIVE js\n    RETURN\n"
                ".func \"V render()\"\n    RETURN\n"
                ".func \"V kill()\"\n    LITERAL 7\n    NATIVE mark\n    RETURN\n");
  js.execute("var n = 0; var once = 0; function onFrame() { if (once++ == 0) renderSceneInsert('X', -1); }");
  const uint32_t start = clock->now();
  vis.doFrame();
  EXPECT_LE(clock->now() - start, FRAME_VM_TIME_MS + 10);
  size_t initialised = 0;
  for (const auto& scene : vis.loadedScenes) initialised += scene->isInitialised() ? 1 : 0;
  EXPECT_GT(initialised, 0u);
  EXPECT_EQ(vis.renderList.size(), initialised) << log.text().substr(0, 4000);
  vis.unloadAll();
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 7), static_cast<long>(initialised));
  EXPECT_FALSE(logged("VM Error")) << log.text().substr(0, 4000);
}

}  // namespace
