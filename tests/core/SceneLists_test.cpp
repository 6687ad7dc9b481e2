// Scene lists: loading from text and files (bad lists change nothing, bad elements are skipped),
// reloading, the queue, removals by list and by archive, and the weighted scene choice.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "SceneTestSupport.h"
#include "lumpackWriter.h"
#include "platform/Random.h"

namespace {

// Assembler source of a program whose init, render and kill functions each only return. SetUp
// assembles it into scenes/plain.bin, which every scene built by sceneXml names as its Filename.
const char* kPlain = ".func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n";

// Builds one Scene element with the given id and plain.bin as its Filename, with `inner` placed
// after the Filename. For example, sceneXml("a", "<Data/>") gives <Scene
// id="a"><Filename>plain.bin</Filename><Data/></Scene>. The id goes in unescaped, so callers pass
// plain ids only.
std::string sceneXml(const std::string& id, const std::string& inner = "") {
  return "<Scene id=\"" + id + "\"><Filename>plain.bin</Filename>" + inner + "</Scene>";
}

// ` a0="v" a1="v" ...`, `count` of them.
std::string attributes(int count) {
  std::string out;
  // For example, attributes(2) gives ` a0="v" a1="v"`. The bound tests use it to reach exact
  // attribute counts per element and per list.
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"v\"";
  return out;
}

std::string repeat(const std::string& piece, size_t count) {
  std::string out;
  // Reserving the full size up front keeps the 131072-piece strings of the bound tests from
  // regrowing on every append.
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Wraps scenes in an XML declaration and a SceneList root. The node-bound case counts the
// declaration as a node of its own.
std::string listXml(const std::string& scenes) { return "<?xml version=\"1.0\"?>\n<SceneList>" + scenes + "</SceneList>"; }

class SceneListTest : public SceneFixture {
protected:
  void SetUp() override {
    // The base fixture runs first, so the folder that writeFile uses is set up before plain.bin is
    // written.
    SceneFixture::SetUp();
    std::string error;
    // assemble answers no words on failure and fills `error`, which the assertion below prints.
    const std::vector<int32_t> words = vmasm::assemble(kPlain, &error);
    ASSERT_FALSE(words.empty()) << error;
    // Keeps the assembled words as raw bytes, four per word in host order. SceneArchiveTest packs
    // these bytes into archives, and the version lambda overwrites them.
    plainBin.assign(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    writeFile("scenes/plain.bin", plainBin);
  }

  // Scene ids in the order of vis.loadedScenes. The tests compare whole vectors, so order matters:
  // a reload moves a scene to the end.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& s : vis.loadedScenes) out.push_back(s->id);
    return out;
  }

  // `source` names the list in log messages, and the default "[JS]" is the name the expected
  // messages quote. It is also the key that removeScenesByXml matches.
  void load(const std::string& xml, const std::string& source = "[JS]") {
    vis.loadFromXMLString(source, xml.c_str());
  }

  // Bytes of the current program. Tests that need another program replace them before writing an
  // archive.
  std::string plainBin;
};

using Ids = std::vector<std::string>;

// Each case loads its list on top of one already-loaded scene "before". A bad list must leave
// "before" alone, and a partly bad list appends only its sound scenes after it.
TEST_F(SceneListTest, ListsFromTextLoadWhatIsSoundAndSkipTheRest) {
  struct Case {
    const char* name;
    std::string xml;
    Ids loaded;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"duplicate ids", listXml(sceneXml("a", "<Data><Weight>1</Weight></Data>") + sceneXml("a", "<Data><Weight>2</Weight></Data>")),
       {"a"}, {"Scene ID a is already loaded. Reloading..."}},
      {"conditions", listXml(sceneXml("one", "<Condition>1</Condition>") + sceneXml("yes", "<Condition>'yes'</Condition>") +
                             sceneXml("true", "<Condition>'TRUE'</Condition>") + sceneXml("zero", "<Condition>0</Condition>") +
                             sceneXml("false", "<Condition>false</Condition>") + sceneXml("no", "<Condition>'no'</Condition>") +
                             sceneXml("empty", "<Condition>''</Condition>") + sceneXml("notext", "<Condition/>") +
                             sceneXml("error", "<Condition>noSuchFunction()</Condition>")),
       {"one", "yes", "true"}, {"JS Error", "Condition of scene 'error' in '[JS]' failed, scene not loaded"}},
      // A misspelt global reads as undefined without an error: the line names it.
      {"conditions reading names no script set",
       listXml(sceneXml("typo", "<Condition>PLUGN_TYPE == \"STANDALONE\" || VERSON == \"1.67\"</Condition>") +
               sceneXml("false", "<Condition>1 == 2</Condition>")),
       {},
       {"Condition of scene 'typo' in '[JS]' is false and reads names no script has set (PLUGN_TYPE, VERSON), scene "
        "not loaded",
        "Condition of scene 'false' in '[JS]' is false, scene not loaded"}},
      {"missing id and Filename",
       listXml("<Scene><Filename>plain.bin</Filename></Scene><Scene id=\"nofile\"/>"
               "<Scene id=\"emptyfile\"><Filename></Filename></Scene>" + sceneXml("ok")),
       {"ok"},
       {"A Scene without an id in '[JS]' skipped", "Scene 'nofile' in '[JS]' has no Filename, skipped",
        "Scene 'emptyfile' in '[JS]' has no Filename, skipped"}},
      {"malformed", "<SceneList><Scene id=\"x\"><Filename>plain.bin</Filename></Scene>", {},
       {"XML error in '[JS]': ", "(row "}},
      {"no SceneList", "<Other>" + sceneXml("x") + "</Other>", {}, {"XML '[JS]' has no SceneList, not loaded"}},
      {"over-deep", listXml(std::string(5000, ' ') + [] {
                              // Builds 300 nested <a> elements whose attribute value holds a '>',
                              // which the parser must not take as the end of the tag. With the
                              // root, the nesting passes the bound of 256.
                              std::string s;
                              for (int i = 0; i < 300; ++i) s += "<a x='>'>";
                              for (int i = 0; i < 300; ++i) s += "</a>";
                              return s;
                            }() + sceneXml("x")),
       {}, {"XML '[JS]' nests deeper than 256 elements, not loaded"}},
      {"attributes past the bound of one element", listXml("<Scene id=\"x\"" + attributes(32) + "><Filename>plain.bin</Filename></Scene>"), {},
       {"XML '[JS]' holds more than 32 attributes in one element, not loaded"}},
      {"attributes past the bound of the list", listXml([] {
                              std::string s;
                              // 131072 / 16 + 1 = 8193 elements of 16 attributes make 131088
                              // attributes, already past the bound before the scene's id is
                              // counted.
                              for (int i = 0; i < 131072 / 16 + 1; ++i) s += "<D" + attributes(16) + "/>";
                              return s;
                            }() + sceneXml("x")),
       {}, {"XML '[JS]' holds more than 131072 attributes, not loaded"}},
      {"attributes up to both bounds", listXml("<Scene id=\"x\"" + attributes(31) + "><Filename>plain.bin</Filename></Scene>" + [] {
                              std::string s;
                              // 131072 / 32 - 1 = 4095 elements of 32 attributes make 131040. The
                              // scene element adds its id plus 31 more, which is 32 and exactly
                              // the per-element bound, bringing the total to 131072, exactly the
                              // list bound.
                              for (int i = 0; i < 131072 / 32 - 1; ++i) s += "<D" + attributes(32) + "/>";
                              return s;
                            }()),
       {"x"}, {}},
      // The root and the scene's two elements count too.
      {"elements past the bound", listXml(repeat("<a/>", 131072 - 2) + sceneXml("x")), {},
       {"XML '[JS]' holds more than 131072 elements, not loaded"}},
      // The declaration is a node of its own.
      {"nodes past the bound", listXml(repeat("<a/>", 131072 - 3) + repeat("<!---->", 131071) + sceneXml("x")), {},
       {"XML '[JS]' holds more than 262144 nodes, not loaded"}},
      {"elements and nodes up to both bounds",
       listXml(repeat("<a/>", 131072 - 3) + repeat("<!---->", 131070) + sceneXml("x")), {"x"}, {}},
      {"deep but inside the bound, with comments and CDATA", listXml([] {
                              // The comment and the CDATA hold tag-like text that must not count
                              // as elements. The 250 nested <d> levels, each holding an <e/>,
                              // reach at most 252 levels with the root, inside the bound.
                              std::string s = "<!-- <a><a><a> --><![CDATA[<b><b>]]>";
                              for (int i = 0; i < 250; ++i) s += "<d><e/>";
                              for (int i = 0; i < 250; ++i) s += "</d>";
                              return s;
                            }() + sceneXml("x")),
       {"x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty set, so ids loaded by an earlier case cannot turn into
    // reloads here.
    vis.unloadAll();
    load(listXml(sceneXml("before")));
    // Only log text written from here on is searched, so a message left by an earlier case cannot
    // satisfy this one.
    const size_t logStart = log.text().size();
    load(c.xml);
    Ids expected = {"before"};
    expected.insert(expected.end(), c.loaded.begin(), c.loaded.end());
    EXPECT_EQ(ids(), expected);
    const std::string added = log.text().substr(logStart);
    // Messages are matched as substrings. "(row " therefore only checks that the parse error
    // reports a position.
    for (const std::string& m : c.messages) EXPECT_NE(added.find(m), std::string::npos) << m << "\n" << added;
  }
  // The second "a" replaced the first.
  vis.unloadAll();
  // Loading the duplicate-id list alone shows which definition survived. The second has Weight 2.
  load(cases[0].xml);
  ASSERT_EQ(vis.loadedScenes.size(), 1u);
  EXPECT_EQ(vis.loadedScenes[0]->getInfoInt("Weight", 0), 2);
}

// A list whose last text ends inside a UTF-8 sequence (the declaration makes the document UTF-8), handed
// over in a buffer that ends right before a page that cannot be read: reading it must not step over
// its terminating zero.
TEST_F(SceneListTest, AListEndingInsideAUtf8SequenceIsNotReadPastItsEnd) {
  // Each tail stops before all the continuation bytes its UTF-8 lead byte announces, so a decoder
  // that trusts the lead byte would read past the terminating zero.
  for (const char* tail : {"abc\xF0", "abc\xE2\x82", "\xC3", "\xF0\x9F\x98"}) {
    SCOPED_TRACE(tail);
    const std::string xml = "<?xml version=\"1.0\"?><SceneList>" + sceneXml("a") + tail;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two anonymous pages are mapped, and the second is made unreadable below.
    char* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    // The text is placed so that its terminating zero is the last byte of the readable page. Any
    // read one byte further lands on the PROT_NONE page and faults.
    char* text = pages + page - xml.size() - 1;
    std::memcpy(text, xml.c_str(), xml.size() + 1);
    // EXPECT_EXIT runs the load in a child process. A fault there shows up as a death by signal
    // instead of exit code 0, and the test process itself keeps running.
    EXPECT_EXIT(
        {
          vis.loadFromXMLString("[JS]", text);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Unmapped on every pass, so each tail gets fresh pages.
    munmap(pages, 2 * page);
  }
}

TEST_F(SceneListTest, ListsFromFilesAndABadListAfterAGoodOne) {
  // The good list adds g1 and g2. The bad list below is unclosed, and missing.xml is never
  // written: neither may add or remove a scene.
  writeFile("scenes/good.xml", listXml(sceneXml("g1") + sceneXml("g2")));
  writeFile("scenes/bad.xml", "<SceneList><Scene id='b'>");
  vis.loadFromXML("scenes/good.xml");
  vis.loadFromXML("scenes/bad.xml");
  vis.loadFromXML("scenes/missing.xml");
  EXPECT_EQ(ids(), (Ids{"g1", "g2"}));
  // Each scene keeps the path of the list it came from. removeScenesByXml uses this path to find
  // the scenes of one list.
  EXPECT_EQ(vis.loadedScenes[0]->getXmlFile(), "scenes/good.xml");
  EXPECT_TRUE(logged("loadFromXML 'scenes/bad.xml'"));
  EXPECT_TRUE(logged("XML error in 'scenes/bad.xml'"));
  EXPECT_TRUE(logged("Cannot load XML file 'scenes/missing.xml'"));
  // The good list's scenes still work.
  vis.insertRenderScene("g2", -1);
  EXPECT_EQ(vis.renderListSize(), 1);
  EXPECT_TRUE(vis.findScene("g2")->isInitialised());

  // loadFromAllXML takes every list of the folder; a single id loads only that scene.
  vis.unloadAll();
  const std::string only = "g2";
  // Passing a pointer to one id restricts the load of every list in the folder, bad.xml included,
  // to that scene.
  vis.loadFromAllXML("scenes/", &only);
  EXPECT_EQ(ids(), (Ids{"g2"}));
  EXPECT_TRUE(logged("loadFromAllXML 'scenes/'"));
}

TEST_F(SceneListTest, AReloadKeepsAnInitialisedSceneInitialisedAtTheEnd) {
  // Both scenes load, and "a" is initialised by being put on the render list.
  load(listXml(sceneXml("a") + sceneXml("b")));
  vis.insertRenderScene("a", 0);
  // This pointer is used only before the reload. Afterwards the scene is looked up again by id,
  // since the reload replaces the object.
  CScene* old = vis.findScene("a");
  ASSERT_TRUE(old->isInitialised());
  // The new definition of "a" goes to the end of loadedScenes, is initialised in place of the old
  // one, and takes its new Data: its fade Type gives two inputs. The render list keeps the id, and
  // no retired scene is left over.
  load(listXml(sceneXml("a", "<Data><Type>fade</Type></Data>")));
  EXPECT_EQ(ids(), (Ids{"b", "a"}));
  CScene* fresh = vis.findScene("a");
  EXPECT_TRUE(fresh->isInitialised());
  EXPECT_EQ(fresh->getInputCount(), 2);
  EXPECT_EQ(vis.getRenderSceneId(0), "a");
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
}

// A "V kill()" that loads a scene while everything is unloaded: the new scene goes too.
TEST_F(SceneListTest, UnloadAllAlsoUnloadsWhatAKillLoads) {
  std::string error;
  // The kill function pushes the text "hook()" and calls jsExec, so the fixture's script.hook runs
  // while the scene is killed.
  const std::vector<int32_t> words = vmasm::assemble(R"asm(
.string hook "hook()"
.native js "V jsExec(*I)"
.func "V init()"
    RETURN
.func "V kill()"
    LITERAL hook
    NATIVE js
    RETURN
)asm", &error);
  ASSERT_FALSE(words.empty()) << error;
  writeFile("scenes/loader.bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  load(listXml("<Scene id=\"loader\"><Filename>loader.bin</Filename></Scene>" + sceneXml("a")));
  // Initialised by hand because the scene is never on the render list; kill runs on unload only
  // after init.
  vis.findScene("loader")->initialise(true);
  int kills = 0;
  // The hook counts kill calls and loads a new list in the middle of unloadAll. That scene "late"
  // must be unloaded too.
  script.hook = [&] {
    ++kills;
    load(listXml(sceneXml("late")));
  };
  vis.unloadAll();
  // Cleared because the hook captures locals by reference and must not run after this test.
  script.hook = nullptr;
  EXPECT_EQ(kills, 1);
  EXPECT_TRUE(ids().empty()) << ::testing::PrintToString(ids());
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
  // unloadAll logs nothing under its own prefix here.
  EXPECT_FALSE(logged("unloadAll:"));
}

TEST_F(SceneListTest, TheQueueTakesXmlNamesOnceAndLoadsFromItsEnd) {
  // Only names ending in .xml are queued, and a name already queued is dropped. Here that leaves
  // only "a.xml", and loadingTotal counts the queue.
  vis.queueXMLFiles({"a.xml", "b.txt", "a.xml"});
  EXPECT_EQ(vis.xmlQueue, (Ids{"a.xml"}));
  EXPECT_EQ(vis.loadingTotal, 1);
  // New names are appended after those already queued, and the repeated "a.xml" is ignored again.
  vis.queueXMLFiles({"scenes/c.xml", "a.xml"});
  EXPECT_EQ(vis.xmlQueue, (Ids{"a.xml", "scenes/c.xml"}));
  EXPECT_EQ(vis.loadingTotal, 2);
  EXPECT_TRUE(vis.isXMLQueued("scenes/c.xml"));
  EXPECT_FALSE(vis.isXMLQueued("b.txt"));

  // Both lists define "x" with different weights, so the surviving weight shows which file loaded
  // last.
  writeFile("scenes/c.xml", listXml(sceneXml("x", "<Data><Weight>1</Weight></Data>")));
  writeFile("a.xml", listXml(sceneXml("x", "<Data><Weight>5</Weight></Data>")));
  // onScenesLoaded counts its calls; after loadQueuedXML it must have run once for the whole
  // queue.
  script.interpreter.execute("var loaded = 0; function onScenesLoaded() { loaded = loaded + 1; }");
  // The queue is loaded from its end: scenes/c.xml first, then a.xml, whose "x" reloads over
  // c.xml's.
  vis.loadQueuedXML();
  EXPECT_TRUE(vis.xmlQueue.empty());
  EXPECT_EQ(vis.loadingTotal, 0);
  EXPECT_EQ(vis.findScene("x")->getInfoInt("Weight", 0), 5);  // a.xml loaded last
  EXPECT_EQ(script.interpreter.evaluate("loaded"), "1");
}

// ---- Removals -----------------------------------------------------------------------------------

class SceneArchiveTest : public SceneListTest {
protected:
  // Writes base/<name> with the plain program and the given scene lists under "scenes/".
  void writeArchive(const std::string& name, const std::map<std::string, std::string>& lists) {
    // The archive always holds the current plainBin as scenes/plain.bin, followed by each list
    // under its member name.
    LumpackArchive a;
    LumpackMember program;
    program.name = "scenes/plain.bin";
    program.data.assign(plainBin.begin(), plainBin.end());
    a.members.push_back(program);
    // A std::map iterates by key, so the list members are written in name order.
    for (const auto& [member, xml] : lists) {
      LumpackMember m;
      m.name = member;
      m.data.assign(xml.begin(), xml.end());
      a.members.push_back(m);
    }
    // An assertion failure in this void helper ends only the helper. The calling test goes on, and
    // its later checks fail.
    ASSERT_TRUE(lumpackWrite(a, base + name));
  }
};

TEST_F(SceneArchiveTest, DeleteArchiveRemovesItsScenesAndTheFile) {
  writeArchive("one.lumarch", {{"scenes/one.xml", listXml(sceneXml("a") + sceneXml("b"))}});
  writeArchive("two.lumarch", {{"scenes/two.xml", listXml(sceneXml("c"))}});
  // Remounting is needed because the archives were written after the fixture's file system
  // started; only then do their lists become visible.
  vfileShutdown();
  vfileInit(base);
  vis.loadFromXML("scenes/one.xml");
  vis.loadFromXML("scenes/two.xml");
  vis.insertRenderScene("a", -1);
  vis.insertRenderScene("c", -1);

  // This removes the scenes loaded from one.lumarch's list ("a" and "b"), unmounts the archive and
  // deletes the file. Scene "c", from two.lumarch, stays.
  vis.deleteArchive("one.lumarch");
  EXPECT_EQ(ids(), (Ids{"c"}));
  EXPECT_FALSE(std::filesystem::exists(base + "one.lumarch"));
  EXPECT_EQ(vfileGetFileSystem()->getArchive(base + "one.lumarch"), nullptr);
  EXPECT_TRUE(logged("ARCHIVE: removing 2 scenes"));
  EXPECT_TRUE(logged("ARCHIVE: deleting one.lumarch"));
  EXPECT_EQ(vis.renderListSize(), 2);  // entries are left; the tree draws the logo for "a"

  // Not mounted: queued for the shutdown, nothing deleted now.
  std::ofstream(base + "later.lumarch") << "x";
  // later.lumarch was written after the remount, so it is not mounted. Its name is queued in
  // archivesToDelete instead.
  vis.deleteArchive("later.lumarch");
  EXPECT_EQ(vis.archivesToDelete, (Ids{"later.lumarch"}));
  EXPECT_TRUE(std::filesystem::exists(base + "later.lumarch"));
  EXPECT_TRUE(logged("ARCHIVE: later.lumarch NOT FOUND"));

  // Hostile names touch no file and queue nothing.
  std::filesystem::create_directories(base + "sub");
  std::ofstream(base + "sub/x.lumarch") << "x";
  std::ofstream(base + "../outside.lumarch") << "x";
  for (const char* name : {"../outside.lumarch", "sub/x.lumarch", "sub\\x.lumarch", "C:x.lumarch", "/tmp/x.lumarch",
                           "two.xml", "", ".lumarch/.."}) {
    // Each name here is a path out of or below the base folder, a drive-relative name, a
    // non-archive name, empty, or one that ends in "..". Every one is refused.
    vis.deleteArchive(name);
  }
  EXPECT_TRUE(std::filesystem::exists(base + "two.lumarch"));
  EXPECT_TRUE(std::filesystem::exists(base + "sub/x.lumarch"));
  EXPECT_TRUE(std::filesystem::exists(base + "../outside.lumarch"));
  // Only later.lumarch is queued; none of the refused names were added.
  EXPECT_EQ(vis.archivesToDelete.size(), 1u);
  // One refusal line for each of the eight names above.
  EXPECT_EQ(count("is not a plain .lumarch name in the base folder, not deleted"), 8);
  // Removes the file written outside the base folder.
  std::filesystem::remove(base + "../outside.lumarch");
}

// A link or a folder that took a mounted archive's name is left where it is (what the link leads
// to as well); the archive's scenes still go.
TEST_F(SceneArchiveTest, DeleteArchiveLeavesWhatTookTheArchivesName) {
  writeArchive("one.lumarch", {{"scenes/one.xml", listXml(sceneXml("a"))}});
  writeArchive("two.lumarch", {{"scenes/two.xml", listXml(sceneXml("c"))}});
  vfileShutdown();
  vfileInit(base);
  vis.loadFromXML("scenes/one.xml");
  vis.loadFromXML("scenes/two.xml");
  const std::string outside = base + "../outside_kept.lumarch";
  std::ofstream(outside) << "the user's";
  // After the archives are mounted, one file is replaced by a link to a file outside the base
  // folder and the other by an empty folder of the same name.
  std::filesystem::remove(base + "one.lumarch");
  std::filesystem::create_symlink(outside, base + "one.lumarch");
  std::filesystem::remove(base + "two.lumarch");
  std::filesystem::create_directory(base + "two.lumarch");
  // The mounted archive's scenes are removed even though what now bears its name is not deleted.
  vis.deleteArchive("one.lumarch");
  vis.deleteArchive("two.lumarch");
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(std::filesystem::is_symlink(base + "one.lumarch"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "two.lumarch"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(logged("ARCHIVE: not deleting one.lumarch, which is not a regular file"));
  EXPECT_TRUE(logged("ARCHIVE: not deleting two.lumarch, which is not a regular file"));
  std::filesystem::remove(base + "one.lumarch");
  std::filesystem::remove(base + "two.lumarch");
  std::filesystem::remove(outside);
}

TEST_F(SceneArchiveTest, RemoveByListAndReinitialiseAfterTheArchivesReload) {
  // Version `v` of the program sets tweak 0 to v in "V init()".
  auto version = [&](int v) {
    std::string error;
    const std::string text = ".native setFloat \"V visSetFloat(I,F)\"\n.func \"V init()\"\n    LITERAL 300\n    LITERALF " +
                             std::to_string(v) + ".0\n    NATIVE setFloat\n    RETURN\n" +
                             std::string(kPlain).substr(std::string(kPlain).find(".func \"V render"));
    const std::vector<int32_t> words = vmasm::assemble(text, &error);
    EXPECT_FALSE(words.empty()) << error;
    // Overwrites plainBin, which the next writeArchive packs.
    plainBin.assign(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  };
  const std::map<std::string, std::string> lists = {{"scenes/one.xml", listXml(sceneXml("a") + sceneXml("b"))},
                                                    {"scenes/two.xml", listXml(sceneXml("c") + sceneXml("d"))}};
  version(1);
  writeArchive("one.lumarch", lists);
  // Removes the loose program written by SetUp, so a scene can find its program only in the
  // archive.
  std::filesystem::remove(base + "scenes/plain.bin");  // the archive's program, not the loose one
  vfileShutdown();
  vfileInit(base);
  vis.loadFromXML("scenes/one.xml");
  vis.loadFromXML("scenes/two.xml");
  // A scene from text, with source "[JS]". It is later removed by that name.
  load(listXml(sceneXml("js")));
  // Only "a", "c" and "js" go on the render list. They are the ones initialised, so version 1 has
  // set tweak 0.
  for (const char* id : {"a", "c", "js"}) vis.insertRenderScene(id, -1);
  EXPECT_EQ(vis.tweaks[0], 1.0f);

  version(2);
  // The archive is rewritten with version 2 without remounting. reinitialiseScenes reinitialises
  // the scenes on the render list and leaves "b" and "d" uninitialised.
  writeArchive("one.lumarch", lists);
  vis.reinitialiseScenes();
  EXPECT_EQ(vis.tweaks[0], 2.0f);  // initialised again from the archive as it is now
  for (const char* id : {"a", "c", "js"}) EXPECT_TRUE(vis.findScene(id)->isInitialised()) << id;
  for (const char* id : {"b", "d"}) EXPECT_FALSE(vis.findScene(id)->isInitialised()) << id;

  // Removal by source takes "a" and "b" from one.xml and "js" from "[JS]". The render list then
  // holds only "c".
  vis.removeScenesByXml({"scenes/one.xml", "[JS]"});
  EXPECT_EQ(ids(), (Ids{"c", "d"}));
  ASSERT_EQ(vis.renderListSize(), 1);
  EXPECT_EQ(vis.getRenderSceneId(0), "c");
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

// ---- Scene choice -------------------------------------------------------------------------------

class ScenePickTest : public SceneListTest {
protected:
  // Every draw from 0 to 32767: how often each id comes out ("" included).
  std::map<std::string, int> allDraws(const std::string& type, const std::string& styles) {
    std::map<std::string, int> n;
    // operator[] also counts the empty id, which is the answer when no scene is picked.
    for (int draw = 0; draw <= 32767; ++draw) ++n[vis.pickSceneWithDraw(type, styles, draw)];
    return n;
  }
  // Each id's share of 32768 draws within one draw of its weight's share.
  void expectShares(const std::map<std::string, int>& got, const std::map<std::string, double>& weights) {
    double total = 0;
    for (const auto& [id, w] : weights) total += w;
    // count is checked first so a missing id reads as 0 draws without adding it to `got`.
    for (const auto& [id, w] : weights) EXPECT_NEAR(got.count(id) ? got.at(id) : 0, 32768.0 * w / total, 1.0) << id;
    // A candidate without weight can only take draw 0 (0 - 0 is not above 0).
    for (const auto& [id, n] : got) {
      // Ids absent from `weights` had no weight. The empty id must never appear when some
      // candidate has weight.
      if (!weights.count(id)) {
        EXPECT_LE(n, id.empty() ? 0 : 1) << id;
      }
    }
  }
};

TEST_F(ScenePickTest, EveryDrawGivesEachCandidateItsShare) {
  // settings.favourites and the settings.scene factors are read by the choice. Without a settings
  // global nothing is picked.
  script.interpreter.execute("var settings = {favourites: ['fav'], scene: {zero: 0, three: 3, text: 'x'}};");
  load(listXml(sceneXml("w1", "<Data><Type>scene</Type><Weight>1</Weight><Styles>jazz</Styles></Data>") +
               sceneXml("w3", "<Data><Type>scene</Type><Weight>3</Weight><Styles>rock</Styles></Data>") +
               sceneXml("fade", "<Data><Type>fade</Type><Styles>jazz</Styles></Data>")));
  // Only Type "scene" counts, so "fade" is left out. With weights 1 and 3, w1 takes about 8192
  // draws and w3 about 24576.
  expectShares(allDraws("scene", ""), {{"w1", 1}, {"w3", 3}});
  EXPECT_EQ(vis.pickSceneWithDraw("scene", "", 16384), "w3");  // r = 2: 2 - 1 > 0, 1 - 3 <= 0
  // Only w1 lists the style jazz, so it takes every draw.
  expectShares(allDraws("scene", "jazz"), {{"w1", 1}});
  expectShares(allDraws("fade", ""), {{"fade", 1}});
  // No scene has Type overlay, so all 32768 draws give the empty id.
  EXPECT_EQ(allDraws("overlay", "")[""], 32768);

  // Weight factors from settings.scene by SceneId: 0 takes the share away, 3 triples it, a text reads 0.
  vis.unloadAll();
  load(listXml(sceneXml("a", "<Data><Type>scene</Type><SceneId>zero</SceneId></Data>") +
               sceneXml("b", "<Data><Type>scene</Type><SceneId>three</SceneId></Data>") +
               sceneXml("c", "<Data><Type>scene</Type><SceneId>text</SceneId></Data>") +
               sceneXml("d", "<Data><Type>scene</Type><Weight>2</Weight></Data>")));
  // "a" (factor 0) and "c" (text factor) take nothing. "b", with no Weight but factor 3, shares as
  // 3 against d's Weight of 2.
  expectShares(allDraws("scene", ""), {{"b", 3}, {"d", 2}});

  // Negative and NaN weights count as 0 (between positive weights, where a negative would shrink
  // the sum and a NaN would poison it); all 0 picks the first.
  vis.unloadAll();
  load(listXml(sceneXml("p1", "<Data><Type>scene</Type><Weight>1</Weight></Data>") +
               sceneXml("neg", "<Data><Type>scene</Type><Weight>-5</Weight></Data>") +
               sceneXml("nan", "<Data><Type>scene</Type><Weight>nan</Weight></Data>") +
               sceneXml("p2", "<Data><Type>scene</Type><Weight>1</Weight></Data>")));
  // "neg" and "nan" take nothing, and "p1" and "p2" split the draws evenly, about 16384 each.
  expectShares(allDraws("scene", ""), {{"p1", 1}, {"p2", 1}});
  vis.unloadAll();
  load(listXml(sceneXml("z1", "<Data><Type>scene</Type><Weight>0</Weight></Data>") +
               sceneXml("z2", "<Data><Type>scene</Type><Weight>0</Weight></Data>")));
  // With all weights 0, the first candidate takes every draw.
  EXPECT_EQ(allDraws("scene", "")["z1"], 32768);

  // Weights whose float sum rounds: the top draw never falls off the end. With three weights of
  // 0.1 the draw 32767 is still above 0 after the last of them; the last positive one wins.
  for (const char* weights : {"0.1 0.7 0.2", "0.1 0.1 0.1"}) {
    SCOPED_TRACE(weights);
    vis.unloadAll();
    std::istringstream in(weights);
    std::string scenes, w;
    for (int i = 1; in >> w; ++i)
      scenes += sceneXml("t" + std::to_string(i), "<Data><Type>scene</Type><Weight>" + w + "</Weight></Data>");
    // t4 has weight 0 and comes after the positive weights, so a top draw that fell past them must
    // still not reach it.
    load(listXml(scenes + sceneXml("t4", "<Data><Type>scene</Type><Weight>0</Weight></Data>")));
    const auto rounding = allDraws("scene", "");
    EXPECT_EQ(rounding.count(""), 0u);
    EXPECT_EQ(rounding.count("t4"), 0u);
    EXPECT_EQ(vis.pickSceneWithDraw("scene", "", 32767), "t3");
  }
}

TEST_F(ScenePickTest, StylesAndFavourites) {
  // settings.favourites names "plainfav" and "nostyle". The cases below pass the same two ids
  // directly to matchesStyles.
  script.interpreter.execute("var settings = {favourites: ['plainfav', 'nostyle']};");
  load(listXml(sceneXml("jazzy", "<Data><Type>scene</Type><Styles>cool jazz</Styles></Data>") +
               sceneXml("plainfav", "<Data><Type>scene</Type><Styles>pop</Styles></Data>") +
               sceneXml("nostyle", "<Data><Type>scene</Type></Data>")));
  struct Case {
    std::string styles;
    Ids match;
  };
  // The empty style text matches every scene. "Jazz" shows that a style must match in its exact
  // case.
  for (const Case& c : std::vector<Case>{{"", {"jazzy", "plainfav", "nostyle"}},
                                         {"jazz", {"jazzy"}},
                                         {"jazz,favourites", {"jazzy", "plainfav"}},
                                         {"favourites", {"plainfav"}},
                                         {"a,,b", {"jazzy", "plainfav"}},
                                         {"Jazz", {}}}) {
    Ids got;
    for (const auto& s : vis.loadedScenes) {
      std::vector<std::string> fav = {"plainfav", "nostyle"};
      // matchesStyles is called directly here, and the weighted choice below must agree with its
      // result.
      if (s->matchesStyles(c.styles, &fav)) got.push_back(s->id);
    }
    EXPECT_EQ(got, c.match) << c.styles;
    const auto draws = allDraws("scene", c.styles);
    // When no scene matches, all 32768 draws give the empty id; otherwise none do.
    EXPECT_EQ(draws.count("") ? draws.at("") : 0, c.match.empty() ? 32768 : 0) << c.styles;
  }
  // "favourites" without the array matches as a plain style text.
  EXPECT_FALSE(vis.loadedScenes[1]->matchesStyles("favourites", nullptr));

  // Seeded picks through engineRand repeat with the seed and stay among the candidates.
  engineSrand(0xDEADBEEF);
  Ids first;
  for (int i = 0; i < 200; ++i) first.push_back(vis.pickScene("scene", "jazz,favourites"));
  engineSrand(0xDEADBEEF);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(vis.pickScene("scene", "jazz,favourites"), first[size_t(i)]);
  EXPECT_NE(std::count(first.begin(), first.end(), "jazzy"), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), "plainfav"), 0);
  EXPECT_EQ(std::count(first.begin(), first.end(), "nostyle"), 0);
}

TEST_F(ScenePickTest, WithoutSettingsNothingIsPicked) {
  // No script has set settings, so even the only candidate is not picked.
  load(listXml(sceneXml("a", "<Data><Type>scene</Type></Data>")));
  EXPECT_EQ(vis.pickSceneWithDraw("scene", "", 0), "");
  EXPECT_TRUE(logged("JS settings not found!"));
}

// A "js" key that removes scenes while the choice reads it frees nothing under the loop.
TEST_F(ScenePickTest, AScriptThatRemovesScenesDuringTheChoice) {
  script.interpreter.execute("var settings = {};");
  // The Weight of "a" is evaluated as script, which runs hook() and so unloads every scene while
  // the choice is still reading the list.
  load(listXml(sceneXml("a", "<Data><Type>scene</Type><Weight type=\"js\">hook()</Weight></Data>") +
               sceneXml("b", "<Data><Type>scene</Type></Data>")));
  script.hook = [&] { vis.unloadAll(); };
  const std::string picked = vis.pickSceneWithDraw("scene", "", 0);
  EXPECT_TRUE(vis.loadedScenes.empty());
  // Nothing is left retired after the choice. What it picked is not checked.
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
  (void)picked;
}

}  // namespace
