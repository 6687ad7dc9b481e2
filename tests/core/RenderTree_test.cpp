// The render list, the pending initialisations, the render tree (as a table of lists and input
// counts) and the job loop against the in-memory graphics: the order in which programs render, the
// textures children leave to their parents, and the bounds (jobs per frame, the frame budget, a
// list that holds its own parent), with scripts that edit the list and the scenes from inside a
// render.
#include "SceneTestSupport.h"
#include "core/Script.h"

namespace {

// A program: "V render()" marks `mark`, then asks for each child in turn (a negative size: to the
// screen; else into a size x size texture, marking the texture id it got); optional extra
// functions appended.
struct Child {
  int index;
  int size = -1;
  float timeStep = 0;
};

std::string program(int mark, const std::vector<Child>& children = {}, const std::string& extra = "",
                    const std::string& renderTail = "") {
  std::string t = R"asm(
.native mark "V mark(I)"
.native toScreen "V visRenderChildToScreen(I,F)"
.native toTexture "V visRenderChildToTexture(I,F,I,I)"
.native rendered "I visGetRenderedTexture()"
.native js "V jsExec(*I)"
.native tick "V tick(I)"
.native getFloat "F visGetFloat(I)"
.native setFloat "V visSetFloat(I,F)"
.string hook "hook()"
.func "V init()"
    RETURN
.func "V kill()"
    RETURN
.func "V render()"
)asm";
  t += "    LITERAL " + std::to_string(mark) + "\n    NATIVE mark\n";
  for (const Child& c : children) {
    t += "    LITERAL " + std::to_string(c.index) + "\n    LITERALF " + std::to_string(c.timeStep) + "\n";
    if (c.size < 0) {
      t += "    NATIVE toScreen\n";
    } else {
      t += "    LITERAL " + std::to_string(c.size) + "\n    LITERAL " + std::to_string(c.size) + "\n";
      t += "    NATIVE toTexture\n    NATIVE rendered\n    NATIVE mark\n";
    }
  }
  return t + renderTail + "    RETURN\n" + extra;
}

std::string tree(const RenderNode& n) {
  std::string s = n.sceneId;
  if (!n.children.empty()) {
    s += "(";
    for (size_t i = 0; i < n.children.size(); ++i) s += (i ? "," : "") + tree(n.children[i]);
    s += ")";
  }
  return s;
}

class RenderTest : public SceneFixture {
protected:
  CScene* scene(const std::string& id, const std::string& text, const std::string& type = "", int inputs = -1) {
    std::string data;
    if (!type.empty()) data += "<Type>" + type + "</Type>";
    if (inputs >= 0) data += "<Inputs>" + std::to_string(inputs) + "</Inputs>";
    return addScene(id, text, data.empty() ? "" : "<Data>" + data + "</Data>");
  }
  // A scene whose program file does not exist: it never initialises (without a program error).
  void missing(const std::string& id) {
    vis.loadScenesFromJS("<SceneList><Scene id='" + id + "'><Filename>none.bin</Filename></Scene></SceneList>");
  }
  void list(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) vis.insertRenderScene(id, -1);
  }

};

using Marks = std::vector<int>;

TEST(RenderTreeBuild, ListsAndInputCountsMakeTrees) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<int> inputs;
    std::string tree;
    int indexAfter;
    int invalid;
    int tooDeep;
  };
  std::vector<std::string> chain;
  std::vector<int> chainInputs;
  for (int i = 0; i < 100; ++i) {
    chain.push_back("c" + std::to_string(i));
    chainInputs.push_back(1);
  }
  const std::vector<Case> cases = {
      {"fade", {"A", "B", "F"}, {0, 0, 2}, "F(B,A)", -1, 0, 0},
      {"two plain", {"A", "B"}, {0, 0}, "B", 0, 0, 0},
      {"overlay alone", {"O"}, {1}, "O", -1, 1, 0},
      {"a million inputs", {"A", "X"}, {0, 1000000}, "X(A)", -1, 1, 0},
      {"negative inputs", {"A", "N"}, {0, -3}, "N", 0, 0, 0},
      {"nested", {"A", "B", "O", "C", "F"}, {0, 0, 1, 0, 2}, "F(C,O(B))", 0, 0, 0},
      {"deep chain", chain, chainInputs, "", 100 - RENDER_TREE_MAX_DEPTH - 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<RenderNode> list;
    for (const std::string& id : c.ids) list.push_back(RenderNode{{}, id, {}});
    int index = static_cast<int>(list.size()) - 1;
    const RenderNode root = renderTreeBuild(list, index, [&](int i) { return c.inputs[size_t(i)]; });
    if (!c.tree.empty()) {
      EXPECT_EQ(tree(root), c.tree);
    }
    EXPECT_EQ(index, c.indexAfter);
    const std::string text = log.text();
    int invalid = 0, deep = 0;
    for (size_t p = text.find("given an invalid tree"); p != std::string::npos; p = text.find("given an invalid tree", p + 1))
      ++invalid;
    for (size_t p = text.find("tree deeper than"); p != std::string::npos; p = text.find("tree deeper than", p + 1)) ++deep;
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(deep, c.tooDeep);
  }
  // The deep chain stops at the cap: 65 nodes, the last without children.
  std::vector<RenderNode> list;
  for (const std::string& id : chain) list.push_back(RenderNode{{}, id, {}});
  int index = 99;
  LogCapture log;
  RenderNode root = renderTreeBuild(list, index, [](int) { return 1; });
  int nodes = 1;
  for (const RenderNode* n = &root; !n->children.empty(); n = &n->children[0]) ++nodes;
  EXPECT_EQ(nodes, RENDER_TREE_MAX_DEPTH + 1);
}

TEST_F(RenderTest, TheListAndItsPendingInitialisations) {
  scene("a", program(1));
  scene("b", program(2));
  missing("bad");
  vis.insertRenderScene("a", -1);
  vis.insertRenderScene("b", 0);
  vis.insertRenderScene("a", 0);
  vis.insertRenderScene("nope", 0);
  vis.insertRenderScene("bad", 0);
  ASSERT_EQ(vis.renderListSize(), 2);
  EXPECT_EQ(vis.getRenderSceneId(0), "b");
  EXPECT_EQ(vis.getRenderSceneId(1), "a");
  EXPECT_EQ(vis.getRenderSceneId(2), "");
  EXPECT_EQ(vis.getRenderNode(-1), nullptr);
  EXPECT_TRUE(logged("Scene 'a' already in the render list, insertRenderScene ignored."));
  EXPECT_TRUE(logged("insertRenderScene: Scene 'nope' not found!!"));
  EXPECT_TRUE(logged("Scene 'bad' initialise failed, not adding to renderList"));

  // A scene listed twice is killed only when its last entry goes.
  vis.renderList.push_back(RenderNode{{}, "b", {}});
  vis.removeRenderScene("b");
  EXPECT_TRUE(vis.findScene("b")->isInitialised());
  vis.removeRenderScene("b");
  EXPECT_FALSE(vis.findScene("b")->isInitialised());

  // Pending initialisations wait while a texture loads, then go one a frame.
  scene("p", program(3));
  scene("q", program(4));
  vis.queueSceneInitialise("p");
  vis.queueSceneInitialise("q");
  vis.queueSceneInitialise("p");  // moves to the end
  vis.queueSceneInitialise("unknown");
  EXPECT_EQ(vis.renderInitialiseList, (std::vector<std::string>{"q", "p"}));
  gfx.loading = 1;
  vis.onFrameInitialiseScenes();
  EXPECT_FALSE(vis.findScene("q")->isInitialised());
  gfx.loading = 0;
  EXPECT_FALSE(vis.allScenesInitialised());
  vis.onFrameInitialiseScenes();
  EXPECT_TRUE(vis.findScene("q")->isInitialised());
  EXPECT_FALSE(vis.findScene("p")->isInitialised());
  vis.onFrameInitialiseScenes();
  EXPECT_TRUE(vis.allScenesInitialised());
  gfx.loading = 1;
  EXPECT_FALSE(vis.allScenesInitialised());  // every scene ready, but a texture still loads
  gfx.loading = 0;

  // A scene that cannot initialise leaves the pending list.
  vis.queueSceneInitialise("bad");
  vis.onFrameInitialiseScenes();
  EXPECT_TRUE(logged("onFrameInitialiseScenes: Scene 'bad' failed to initialise! Removing from renderInitialiseList."));
  EXPECT_EQ(vis.renderInitialiseList, (std::vector<std::string>{"q", "p"}));
}

TEST_F(RenderTest, BuildingTheTreeInitialisesScenesAndDropsFailures) {
  scene("A", program(1));
  scene("B", program(2), "overlay");
  missing("bad");
  scene("F", program(3), "fade");
  vis.renderList = {RenderNode{{}, "A", {}}, RenderNode{{}, "bad", {}}, RenderNode{{}, "B", {}}, RenderNode{{}, "F", {}}};
  const std::vector<RenderNode> copy = vis.renderList;
  int index = 3;
  const RenderNode root = vis.buildRenderTree(copy, index);
  EXPECT_EQ(tree(root), "F(B(bad),A)");
  EXPECT_EQ(count("CVisMain::buildRenderTree scene not initialised - doing it now"), 4);
  EXPECT_TRUE(logged("Scene 'bad' initialise failed, REMOVING from renderList"));
  std::vector<std::string> live;
  for (const RenderNode& n : vis.renderList) live.push_back(n.sceneId);
  EXPECT_EQ(live, (std::vector<std::string>{"A", "B", "F"}));
  EXPECT_TRUE(vis.findScene("F")->isInitialised());
}

// [A, B, F] under "UI": UI renders F, F renders B then A into 256 x 256 textures and gets each id.
TEST_F(RenderTest, JobsRunTheTreeAndTexturesReachTheParent) {
  scene("UI", program(100, {{0}}));
  scene("A", program(1, {}, ".func \"V step()\"\n    LITERAL 301\n    LITERAL 51\n    NATIVE getFloat\n    NATIVE setFloat\n    RETURN\n"));
  scene("B", program(2));
  CScene* f = scene("F", program(3, {{0, 256}, {1, 256, 0.25f}}), "fade");
  list({"A", "B", "F"});
  vis.timePass = 0.5f;
  vis.renderScenes();
  ASSERT_EQ(marks.size(), 6u) << log.text();
  EXPECT_EQ((Marks{marks[0], marks[1], marks[2], marks[4]}), (Marks{100, 3, 2, 1}));
  EXPECT_EQ(f->ownedRenderTextures, (std::vector<int>{marks[3], marks[5]}));
  EXPECT_NE(marks[3], marks[5]);
  EXPECT_EQ(vis.lastRenderedTexture, marks[5]);
  EXPECT_EQ(vis.tweaks[1], 0.25f);  // A stepped by its job's time step
  EXPECT_TRUE(vis.renderJobs.empty());
  EXPECT_TRUE(gfx.renderStack.empty());
  EXPECT_EQ(gfx.logos, 0);
  EXPECT_FALSE(logged("VM Error")) << log.text();
  // The textures F did not finish are freed with F.
  vis.removeRenderScene("F");
  EXPECT_TRUE(gfx.renderTextures.empty());
  EXPECT_EQ(count("[F] Automatically freeing renderable texture"), 2);
}

// A child's texture job whose target is refused (past the graphics-memory bound) is skipped: the
// child neither steps nor draws into its parent's target, the parent's picture is 0 and the
// enclosing target stays the parent's, which the UI then gets.
TEST_F(RenderTest, AChildWhoseTargetIsRefusedIsSkipped) {
  scene("UI", program(100, {{0, 64}}));
  scene("A", program(1));
  CScene* f = scene("F", program(3, {{0, 64}}), "fade");
  list({"A", "F"});
  gfx.renderBeginsAllowed = 1;  // F's own target, not A's
  vis.renderScenes();
  ASSERT_EQ(marks.size(), 4u) << log.text();
  EXPECT_EQ((Marks{marks[0], marks[1], marks[2]}), (Marks{100, 3, 0}));
  EXPECT_NE(marks[3], 0);  // F's picture reached the UI
  EXPECT_EQ(f->ownedRenderTextures, std::vector<int>{});
  EXPECT_TRUE(gfx.renderStack.empty());
  EXPECT_FALSE(logged("Render Texture Stack mismatch")) << log.text();
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

TEST_F(RenderTest, TheLogoStandsInWhereNoSceneCanDraw) {
  scene("A", program(1));
  list({"A"});
  vis.renderScenes();  // no "UI": only the logo
  EXPECT_TRUE(marks.empty());
  EXPECT_EQ(gfx.logos, 1);

  scene("UI", program(100, {{5}, {0}}));  // child 5 of 1: a job without a scene
  vis.renderScenes();
  EXPECT_EQ(marks, (Marks{100, 1}));
  EXPECT_EQ(gfx.logos, 2);

  // Device mode: the last entry is the top scene.
  marks.clear();
  vis.flags = VISFLAG_DEVICE_MODE;
  vis.renderScenes();
  EXPECT_EQ(marks, (Marks{1}));
  vis.flags = 0;

  // "UI" in its own list: its child job gets no scene instead of resuming UI's own render.
  marks.clear();
  vis.clearRenderList();
  vis.findScene("UI")->initialise(true);
  vis.renderList.push_back(RenderNode{{}, "UI", {}});
  vis.renderScenes();
  EXPECT_EQ(marks, (Marks{100}));
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

// A parent that asks for children without end: the job cap ends the frame as its program error.
TEST_F(RenderTest, ChildrenAskedForeverEndAtTheJobCap) {
  scene("UI", program(100, {{0}}));
  scene("A", program(1));
  scene("O", program(2, {}, "", "loop:\n    LITERAL 0\n    LITERALF 0.0\n    NATIVE toScreen\n    J loop\n"), "overlay");
  list({"A", "O"});
  vis.renderScenes();
  EXPECT_TRUE(logged("more than 1024 render jobs in one frame"));
  EXPECT_EQ(count("VM Error"), 1);
  EXPECT_TRUE(logged("VM Error in scenes/O.bin V render()"));
  EXPECT_TRUE(vis.renderList.empty());
  EXPECT_TRUE(vis.renderJobs.empty());
  EXPECT_FALSE(vis.findScene("UI")->renderInterrupted);
  EXPECT_LE(marks.size(), 1100u);
}

TEST_F(RenderTest, SlowChildrenEndAtTheFrameBudget) {
  scene("UI", program(100, {{0}}));
  scene("A", program(1, {}, "", "    LITERAL 100\n    NATIVE tick\n"));
  scene("O", program(2, {}, "", "loop:\n    LITERAL 0\n    LITERALF 0.0\n    NATIVE toScreen\n    J loop\n"), "overlay");
  list({"A", "O"});
  vis.renderScenes();
  EXPECT_TRUE(logged("render jobs took more than 2000 ms"));
  EXPECT_TRUE(logged("VM Error in scenes/O.bin V render()"));
  EXPECT_EQ(count("VM Error"), 1);
  EXPECT_GE(clock->now() - 1000, 2000u);
  EXPECT_LE(clock->now() - 1000, 2200u);
}

TEST_F(RenderTest, AFailingChildUnderSuspendedParentsLogsOneError) {
  scene("UI", program(100, {{0}}));
  scene("A", program(1, {}, "", "    LITERAL 0\n    NATIVE assert\n").insert(0, ".native assert \"V assert(I)\"\n"));
  scene("O1", program(2, {{0}}), "overlay");
  scene("O2", program(3, {{0, 64}}), "overlay");
  list({"A", "O1", "O2"});
  vis.renderScenes();
  EXPECT_EQ(marks, (Marks{100, 3, 2, 1}));
  EXPECT_EQ(count("VM Error"), 1) << log.text();
  EXPECT_TRUE(vis.renderList.empty());
  EXPECT_TRUE(gfx.renderStack.empty());
  EXPECT_TRUE(logged("Render Texture Stack mismatch - 1"));  // the failure came inside O2's texture job
  EXPECT_FALSE(vis.findScene("UI")->renderInterrupted);
  // The next frame draws UI alone.
  marks.clear();
  vis.renderScenes();
  EXPECT_EQ(marks, (Marks{100}));
}

// Scripts run from inside a render edit the list and the scenes: nothing is freed under a running
// program, the walk reads its own copy of the list.
TEST_F(RenderTest, ScriptsThatEditTheListFromInsideARender) {
  const std::string hooked = "    LITERAL hook\n    NATIVE js\n";
  struct Case {
    const char* name;
    std::function<void()> hook;
  };
  const std::vector<Case> cases = {
      {"removes its scene", [&] { vis.removeScene("H"); }},
      {"clears the list", [&] { vis.clearRenderList(); }},
      {"reloads its list", [&] { vis.loadScenesFromJS("<SceneList><Scene id='H'><Filename>H.bin</Filename></Scene></SceneList>"); }},
      {"reloadVisible", [&] { vis.reinitialiseScenes(); }},
      {"reloads the waiting parent's list",
       [&] { vis.loadScenesFromJS("<SceneList><Scene id='UI'><Filename>UI.bin</Filename></Scene></SceneList>"); }},
      {"removeArchive", [&] { vis.removeScenesByXml({"test.xml"}); }},
      {"unloads everything", [&] { vis.unloadAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vis.unloadAll();
    marks.clear();
    scene("UI", program(100, {{0}}));
    scene("A", program(1));
    scene("H", program(2, {{0}}, "", hooked), "overlay");
    scene("B", program(3));
    list({"B", "A", "H"});
    // B is not drawn (left over); H renders A, then runs the hook.
    script.hook = c.hook;
    vis.renderScenes();
    script.hook = nullptr;
    // UI, whose render waits for H, is left as it is by reloadVisible and by a reload of its list,
    // and resumes once.
    EXPECT_EQ(marks, (Marks{100, 2, 1})) << log.text();
    EXPECT_TRUE(vis.renderJobs.empty());
    EXPECT_EQ(vis.retiredSceneCount(), 0u);
    // And the next frame runs on what is left.
    vis.renderScenes();
  }
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

// A script run from a render changes the tree under the scenes that run or wait for a child: K (an
// overlay over S) or its child S runs the hook. Each kill runs once, after the render it ends has
// ended or been given up; a scene removed and inserted again while its render waits does not run
// again in that frame; the scenes the script left alone stay; nothing is blamed on a program.
TEST_F(RenderTest, ScriptsThatChangeTheTreeUnderAWaitingOrRunningScene) {
  const std::string hooked = "    LITERAL hook\n    NATIVE js\n";
  // Marks: S renders 1, is killed 10; K renders 2, after its child 22, is killed 20.
  auto withKill = [](std::string text, int killMark) {
    const std::string from = ".func \"V kill()\"\n";
    text.replace(text.find(from), from.size(), from + "    LITERAL " + std::to_string(killMark) + "\n    NATIVE mark\n");
    return text;
  };
  const std::string kList = "<SceneList><Scene id='K'><Filename>K.bin</Filename></Scene></SceneList>";
  struct Case {
    const char* name;
    bool inChild;  // the hook runs in S's render; else in K's, before it asks for S
    std::function<void()> hook;
    Marks frame;
    bool kListed, sListed, sInitialised;
    const char* said;  // a line the frame logs, or null
  };
  const std::vector<Case> cases = {
      {"K removes itself from the list", false, [&] { vis.removeRenderScene("K"); }, {100, 2, 20, 1}, false, true, true,
       "Scene 'K' was removed while its V render() ran: its V kill() runs once that call has ended"},
      {"K removes its own scene", false, [&] { vis.removeScene("K"); }, {100, 2, 20, 1}, true, true, true, nullptr},
      {"K clears the list", false, [&] { vis.clearRenderList(); }, {100, 2, 10, 20}, false, false, false, nullptr},
      {"K removes the archive of both", false, [&] { vis.removeScenesByXml({"test.xml"}); }, {100, 2, 10, 20}, false,
       false, false, nullptr},
      {"K reloads its list (a duplicate id)", false, [&] { vis.loadScenesFromJS(kList); }, {100, 2, 1, 22}, true, true,
       true, "Scene 'K' is running, not reloaded"},
      {"K inserts itself", false, [&] { vis.insertRenderScene("K", -1); }, {100, 2, 1, 22}, true, true, true, nullptr},
      {"S removes and inserts its waiting parent", true,
       [&] {
         vis.removeRenderScene("K");
         vis.insertRenderScene("K", -1);
       },
       {100, 2, 1, 20}, true, true, true, nullptr},
      {"S removes its waiting parent's scene", true, [&] { vis.removeScene("K"); }, {100, 2, 1, 20}, true, true, true,
       nullptr},
      {"S reloads its waiting parent's list", true, [&] { vis.loadScenesFromJS(kList); }, {100, 2, 1, 22}, true, true,
       true, "Scene 'K' is running, not reloaded"},
      {"S reloads the visible scenes", true, [&] { vis.reinitialiseScenes(); }, {100, 2, 1, 22}, true, true, true,
       "Scene 'K' is running, reloadVisible leaves it as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vis.unloadAll();
    vis.flushRetiredScenes();
    const size_t logStart = log.text().size();
    scene("UI", program(100, {{0}}));
    scene("S", withKill(program(1, {}, "", c.inChild ? hooked : ""), 10));
    scene("K", withKill(program(2, {}, "", (c.inChild ? "" : hooked) + "    LITERAL 0\n    LITERALF 0.0\n"
                                           "    NATIVE toScreen\n    LITERAL 22\n    NATIVE mark\n"), 20),
          "overlay");
    list({"S", "K"});
    marks.clear();
    int runs = 0;
    script.hook = [&] {
      if (runs++ == 0) c.hook();
    };
    vis.renderScenes();
    const std::string text = log.text().substr(logStart);
    EXPECT_EQ(marks, c.frame) << text;
    EXPECT_EQ(vis.findRenderScene("K") >= 0, c.kListed) << text;
    EXPECT_EQ(vis.findRenderScene("S") >= 0, c.sListed) << text;
    EXPECT_EQ(vis.findScene("S") && vis.findScene("S")->isInitialised(), c.sInitialised) << text;
    if (c.said) {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("VM Error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Trying to start"), std::string::npos) << text;
    EXPECT_EQ(text.find("render jobs took more than"), std::string::npos) << text;
    EXPECT_TRUE(vis.renderJobs.empty());
    EXPECT_EQ(vis.retiredSceneCount(), 0u);
    // The next frame draws what is left, and no kill runs a second time.
    marks.clear();
    vis.renderScenes();
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 20), 0) << log.text().substr(logStart);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 10), 0) << log.text().substr(logStart);
    script.hook = nullptr;
  }
}

}  // namespace

namespace {

// A texture job's picture goes to the scene that asked: past its cap that scene fails; when the
// scene is gone by the time the child is done, the picture is released at once.
TEST_F(RenderTest, ATexturePictureBelongsToTheSceneThatAskedForIt) {
  scene("UI", program(100, {{0}}));
  scene("A", program(1, {}, "", "    LITERAL hook\n    NATIVE js\n"));
  CScene* t = scene("T", program(2, {{0, 8}}), "overlay");
  list({"A", "T"});
  for (size_t i = 0; i < SCENE_MAX_RENDER_TEXTURES; ++i) t->addRenderTexture(1000 + int(i));
  vis.renderScenes();
  EXPECT_TRUE(logged("[T] Too many render textures (64)"));
  EXPECT_EQ(count("VM Error"), 1);
  EXPECT_TRUE(logged("VM Error in scenes/T.bin V render()"));
  EXPECT_TRUE(gfx.renderTextures.empty());
  EXPECT_EQ(vis.lastRenderedTexture, 0);

  // Below the cap the picture is recorded with the asking scene, and goes with its release even
  // when the program neither asks for its id nor finishes it.
  vis.unloadAll();
  scene("UI", program(100, {{0}}));
  scene("A", program(1));
  t = scene("T", program(2, {}, "", "    LITERAL 0\n    LITERALF 0.0\n    LITERAL 8\n    LITERAL 8\n    NATIVE toTexture\n"),
            "overlay");
  list({"A", "T"});
  vis.renderScenes();
  ASSERT_EQ(t->ownedRenderTextures.size(), 1u) << log.text();
  EXPECT_EQ(t->ownedRenderTextures[0], vis.lastRenderedTexture);
  EXPECT_EQ(gfx.renderTextures.size(), 1u);
  vis.unloadAll();
  EXPECT_TRUE(gfx.renderTextures.empty());

  // The asking scene removed by its child's script: nothing is left holding the picture.
  vis.unloadAll();
  marks.clear();
  scene("UI", program(100, {{0}}));
  scene("A", program(1, {}, "", "    LITERAL hook\n    NATIVE js\n"));
  scene("T", program(2, {{0, 8}}), "overlay");
  list({"A", "T"});
  script.hook = [&] { vis.removeScene("T"); };
  vis.renderScenes();
  script.hook = nullptr;
  EXPECT_EQ(marks, (Marks{100, 2, 1}));
  EXPECT_TRUE(gfx.renderTextures.empty());
  EXPECT_TRUE(gfx.renderStack.empty());
  EXPECT_EQ(vis.lastRenderedTexture, 0);
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
  EXPECT_EQ(count("VM Error"), 1);
}

}  // namespace

// An overlay with nothing before it in the list: the frame draws it without a child, and the log says
// once which scene lacks what (it said "given an invalid tree" every frame, 866 lines in 5 s).
TEST_F(RenderTest, ASceneWithoutItsInputsIsNamedOnce) {
  scene("UI", program(100, {{0}}));
  scene("O", program(1, {{0}}), "overlay", 1);
  scene("F", program(2, {{0}, {1}}), "fade", 2);
  list({"O"});
  for (int frame = 0; frame < 100; ++frame) vis.renderScenes();
  EXPECT_EQ(count("CVisMain::buildRenderTree given an invalid tree"), 1) << log.text();
  EXPECT_EQ(count("CVisMain::buildRenderTree: scene 'O' at render list entry 0 takes 1 input and has 0: "
                  "nothing comes before it in the render list"),
            1)
      << log.text();
  // Another scene, or the same one lacking something else, is said once too.
  vis.clearRenderList();
  list({"O", "F"});
  for (int frame = 0; frame < 100; ++frame) vis.renderScenes();
  EXPECT_EQ(count("given an invalid tree"), 2) << log.text();
  EXPECT_EQ(count("scene 'F' at render list entry 1 takes 2 inputs and has 1: nothing comes before it in the "
                  "render list"),
            1)
      << log.text();
  EXPECT_EQ(count("scene 'O' at render list entry 0 takes 1 input and has 0"), 1) << log.text();
}

// A hook that inserts a scene already listed, every frame: the lines it causes are said once, then
// counted through the script object (two lines a frame before).
TEST_F(RenderTest, AnInsertRepeatedEveryFrameIsSaidOnce) {
  scene("a", program(1));
  vis.scriptObject = std::make_unique<CScript>(&vis);
  CScript& js = *vis.scriptObject;
  ASSERT_TRUE(js.execute("function onFrame() { renderSceneInsert('a', -1); renderSceneRemove('zz'); removeScene('zz'); }"));
  for (int frame = 0; frame < 50; ++frame) EXPECT_TRUE(js.execute("if (onFrame!=undefined) onFrame();"));
  EXPECT_EQ(vis.renderListSize(), 1);
  EXPECT_EQ(count("Inserting scene 'a' into renderList at -1"), 1) << log.text();
  EXPECT_EQ(count("Scene 'a' already in the render list, insertRenderScene ignored."), 1);
  EXPECT_EQ(count("Scene 'zz' not found in renderList"), 1);
  EXPECT_EQ(count("removeScene(zz) NOT FOUND"), 1);
  vis.clearRenderList();
  vis.scriptObject.reset();
  // The counts are said when the script object goes.
  EXPECT_EQ(count("\"Scene 'a' already in the render list, insertRenderScene ignored.\" repeated 48 times"), 1)
      << log.text();
}

// K asks for its child S in a texture, and S's script removes K from the list (or removes it and
// inserts it again, a new life): the finished picture is released, not handed to the killed K or
// to its new program (before: K, killed, held the render texture until its next kill).
TEST_F(RenderTest, AParentKilledByItsChildsScriptGetsNoPicture) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"removed", [&] { vis.removeRenderScene("K"); }},
      {"removed and inserted again", [&] {
         vis.removeRenderScene("K");
         vis.insertRenderScene("K", -1);
       }}};
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    vis.unloadAll();
    vis.flushRetiredScenes();
    scene("UI", program(100, {{0}}));
    scene("S", program(1, {}, "", "    LITERAL hook\n    NATIVE js\n"));
    scene("K", program(2, {{0, 8}}), "overlay");
    list({"S", "K"});
    script.hook = change;
    vis.renderScenes();
    script.hook = nullptr;
    CScene* k = vis.findScene("K");
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->ownedRenderTextures.empty());
    EXPECT_TRUE(gfx.renderTextures.empty());
    EXPECT_EQ(vis.getLastRenderedTexture(), 0);
    EXPECT_FALSE(logged("VM Error")) << log.text();
  }
}

// A scene whose render reloads its own list, removes itself and inserts itself again, inserted anew
// by the frame hook, every frame: what its script's calls are refused is said once and counted
// (before: two warnings a frame, "is running, not reloaded" and "was removed while its V render()
// ran"); the kill still runs once a frame, after the render.
TEST_F(RenderTest, AScenesOwnChangesToItselfEveryFrameAreSaidOnce) {
  vis.scriptObject = std::make_unique<CScript>(&vis);
  vis.script = vis.scriptObject.get();
  const std::string again = "loadScenes(\\\"<SceneList><Scene id='K'><Filename>K.bin</Filename></Scene></SceneList>\\\"); "
                            "renderSceneRemove('K'); renderSceneInsert('K', -1); reloadVisible()";
  scene("K", ".native js \"V jsExec(*I)\"\n.native mark \"V mark(I)\"\n.string t \"" + again +
                 "\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    LITERAL 9\n    NATIVE mark\n    RETURN\n"
                 ".func \"V render()\"\n    LITERAL 1\n    NATIVE mark\n    LITERAL t\n    NATIVE js\n    RETURN\n");
  vis.flags = VISFLAG_DEVICE_MODE;
  vis.fixedFPS = 60;
  ASSERT_TRUE(vis.scriptObject->execute("function onFrame() { renderSceneInsert('K', -1); }"));
  for (int frame = 0; frame < 50; ++frame) vis.doFrame();
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), 50);
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 9), 50);
  EXPECT_EQ(count("Scene 'K' is running, not reloaded"), 1) << log.text().substr(0, 4000);
  EXPECT_EQ(count("Scene 'K' was removed while its V render() ran"), 1);
  EXPECT_EQ(count("Scene 'K' is running, insertRenderScene ignored."), 1);
  EXPECT_EQ(count("Scene 'K' is running, reloadVisible leaves it as it is"), 1);
  EXPECT_FALSE(logged("VM Error"));
}

namespace {

// Scenes whose "V kill()" inserts each other: emptying the list ends after its rounds (before: it
// never did), each kill starts once per removal, and what the last kills inserted is said.
TEST_F(RenderTest, KillsThatInsertEachOtherDoNotKeepTheListFromEmptying) {
  vis.scriptObject = std::make_unique<CScript>(&vis);
  vis.script = vis.scriptObject.get();
  auto pingPong = [](int mark, const std::string& other) {
    return ".native mark \"V mark(I)\"\n.native js \"V jsExec(*I)\"\n.string ins \"renderSceneInsert('" + other +
           "', -1)\"\n.func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n"
           "    LITERAL " + std::to_string(mark) + "\n    NATIVE mark\n    LITERAL ins\n    NATIVE js\n    RETURN\n";
  };
  scene("X", pingPong(1, "Y"));
  scene("Y", pingPong(2, "X"));
  list({"X"});
  vis.clearRenderList();
  EXPECT_EQ(marks.size(), size_t(RENDER_CLEAR_ROUNDS)) << log.text().substr(0, 2000);
  EXPECT_EQ(vis.renderList.size(), 1u);
  EXPECT_TRUE(logged("clearRenderList: scene kills kept inserting scenes; 1 left in the render list"));
  EXPECT_FALSE(logged("VM Error"));
  // Unloading leaves no entry of a scene that is gone.
  vis.unloadAll();
  EXPECT_TRUE(vis.renderList.empty());
}

}  // namespace
