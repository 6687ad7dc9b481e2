// What the authoring guide (docs/authoring.md) says the engine does, read from its text and checked
// against the engine: Condition results, visGetInt's rounding and the tweak ids visSetInt refuses,
// free given the same block twice, the time-out lines it quotes, which list wins a scene id shared
// with the demo, and that every message its "When something does not show" table quotes is one the
// engine or the demo's scripts write.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "AuthoringGuide.h"
#include "SceneTestSupport.h"
#include "lumpackWriter.h"
#include "support/FileText.h"

namespace {

namespace fs = std::filesystem;

// The texts in backticks of `text`, in order.
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> out;
  const std::regex quoted("`([^`]*)`");
  for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The first match of `pattern` in the guide; fails the test when there is none.
std::smatch guideMatch(const std::string& guide, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(guide, m, std::regex(pattern))) << "the guide no longer says: " << pattern;
  return m;
}

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class AuthoringStatementsTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    guide = authoringGuideText();
    ASSERT_FALSE(guide.empty());
  }

  // Runs `init` as a scene's V init() (render and kill do nothing); answers the scene.
  CScene* runInit(const std::string& id, const std::string& declarations, const std::string& init) {
    CScene* s = addScene(id, declarations + ".func \"V init()\"\n" + init +
                                 "    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n");
    s->initialise(true);
    return s;
  }

  std::string guide;
};

TEST_F(AuthoringStatementsTest, TheConditionResultsTheGuideGivesLoadOrSkipTheScene) {
  const std::smatch m = guideMatch(guide, R"(So (.+?) load the scene, and (.+?) do not\.)");
  if (m.empty()) return;
  int cases = 0;
  for (const auto& [texts, loads] : {std::pair{m[1].str(), true}, std::pair{m[2].str(), false}}) {
    for (const std::string& expression : backticked(texts)) {
      SCOPED_TRACE(expression);
      ++cases;
      vis.unloadAll();
      vis.loadFromXMLString("[JS]", ("<SceneList><Scene id=\"s\"><Filename>s.bin</Filename><Condition>" + expression +
                                     "</Condition></Scene></SceneList>")
                                        .c_str());
      EXPECT_EQ(vis.findScene("s") != nullptr, loads);
    }
  }
  EXPECT_GE(cases, 6);

  // A Condition that raises a script error: the line the guide quotes names the scene and its list.
  const std::smatch failed = guideMatch(guide, R"re("(Condition of scene '(\w+)' in '([^']+)' failed, scene not loaded)")re");
  if (failed.empty()) return;
  vis.unloadAll();
  log.clear();
  vis.loadFromXMLString(failed[3], ("<SceneList><Scene id=\"" + failed[2].str() +
                                    "\"><Filename>s.bin</Filename><Condition>noSuchFunction()</Condition></Scene>"
                                    "</SceneList>")
                                       .c_str());
  EXPECT_EQ(vis.findScene(failed[2]), nullptr);
  EXPECT_TRUE(log.has("warn", "JS Error")) << log.text();
  EXPECT_TRUE(log.has("warn", failed[1].str())) << log.text();
}

// A misspelt name in a Condition: the guide's example expression skips the scene without a script
// error, and the line it quotes is the one the engine writes.
TEST_F(AuthoringStatementsTest, AConditionWithAMisspeltNameIsFalseAndTheLineNamesIt) {
  const std::smatch m = guideMatch(
      guide, R"re(a misspelt `([^`]+)` is simply false, and the log says "(Condition of scene '(\w+)' in '([^']+)' is false and reads names no script has set \((\w+)\), scene not loaded)")re");
  if (m.empty()) return;
  vis.loadFromXMLString(m[4], ("<SceneList><Scene id=\"" + m[3].str() + "\"><Filename>s.bin</Filename><Condition>" +
                               std::regex_replace(m[1].str(), std::regex("\""), "&quot;") + "</Condition></Scene></SceneList>")
                                  .c_str());
  EXPECT_EQ(vis.findScene(m[3]), nullptr);
  EXPECT_FALSE(log.has("warn", "JS Error")) << log.text();
  EXPECT_TRUE(log.has("warn", m[2].str())) << log.text();
  EXPECT_NE(m[1].str().find(m[5].str()), std::string::npos);
}

// visGetInt of a tweak: each "`x` gives `n`" of the guide, set with visSetFloat and read back. And
// visSetInt on a tweak id warns "Unknown id" and leaves the tweak alone.
TEST_F(AuthoringStatementsTest, TweaksReadAsTheGuideSaysAndVisSetIntLeavesThemAlone) {
  const std::smatch row = guideMatch(guide, R"(\| 51 \| `I visGetInt\(I\)` \|([^\n]*))");
  if (row.empty()) return;
  const std::string text = row[1];
  const std::regex pair("`(-?[0-9.]+)` gives `(-?[0-9]+)`");
  int pairs = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it) {
    SCOPED_TRACE((*it)[0].str());
    ++pairs;
    CScene* s = runInit("t" + std::to_string(pairs), ".static got\n",
                        "    LITERAL 300\n    LITERALF " + (*it)[1].str() +
                            "\n    NATIVE \"V visSetFloat(I,F)\"\n    REF got\n    LITERAL 300\n"
                            "    NATIVE \"I visGetInt(I)\"\n    ASSIGNPOP\n");
    ASSERT_TRUE(s->isInitialised()) << log.text();
    EXPECT_EQ(s->vm->memBase[0], std::stoi((*it)[2].str()));
  }
  EXPECT_GE(pairs, 4);

  const std::smatch set = guideMatch(guide, R"re(warns "(Unknown id)"[^|]*`visSetInt\((\d+), (\d+)\)` leaves tweak \2 as it was)re");
  if (set.empty()) return;
  const int id = std::stoi(set[2]);
  vis.tweaks[size_t(id - 300)] = 0.25f;
  log.clear();
  CScene* s = runInit("u", "", "    LITERAL " + set[2].str() + "\n    LITERAL " + set[3].str() +
                                   "\n    NATIVE \"V visSetInt(I,I)\"\n");
  EXPECT_TRUE(s->isInitialised());
  EXPECT_TRUE(log.has("warn", set[1].str())) << log.text();
  EXPECT_EQ(vis.tweaks[size_t(id - 300)], 0.25f);
}

// free: a block given back twice is accepted the second time; once it has joined the free block
// before it, its address is refused.
TEST_F(AuthoringStatementsTest, FreeingABlockTwiceIsAsTheGuideSays) {
  const std::smatch row = guideMatch(guide, R"(\| 28 \| `V free\(\*V\)` \|([^\n]*))");
  if (row.empty()) return;
  EXPECT_NE(row[1].str().find("already free succeeds without a word"), std::string::npos) << row[1];
  EXPECT_NE(row[1].str().find("joined the free block before it"), std::string::npos) << row[1];
  const std::string blocks = ".static a\n.static b\n";
  const std::string mallocs =
      "    REF a\n    LITERAL 4\n    NATIVE \"*V malloc(I)\"\n    ASSIGNPOP\n"
      "    REF b\n    LITERAL 4\n    NATIVE \"*V malloc(I)\"\n    ASSIGNPOP\n";
  auto freeOf = [](const char* name) { return std::string("    REF ") + name + "\n    DEREF\n    NATIVE \"V free(*V)\"\n"; };
  CScene* twice = runInit("twice", blocks, mallocs + freeOf("a") + freeOf("a"));
  EXPECT_TRUE(twice->isInitialised()) << log.text();
  EXPECT_FALSE(logged("VM Error")) << log.text();
  CScene* joined = runInit("joined", blocks, mallocs + freeOf("a") + freeOf("b") + freeOf("b"));
  EXPECT_FALSE(joined->isInitialised());
  EXPECT_TRUE(logged("CVMMemMgr::vfree area passed to free is not recognized")) << log.text();
}

// The two time-out forms the guide quotes, with the elapsed milliseconds left open: a render that
// runs out, and an init prepared ahead in slices that runs out in a later slice.
TEST_F(AuthoringStatementsTest, TheTimeOutLinesTheGuideQuotesAreWhatTheEngineWrites) {
  const GuideBlock* quote = nullptr;
  const std::vector<GuideBlock> blocks = authoringGuideBlocks(guide);
  for (const GuideBlock& b : blocks)
    if (b.quote == "timeout") quote = &b;
  ASSERT_NE(quote, nullptr) << "no block tagged quote=timeout";
  std::smatch id;
  ASSERT_TRUE(std::regex_search(quote->body, id, std::regex(R"(VM timed out in (\w+)::)")));

  const char* tickLoop = "loop:\n    LITERAL 5\n    NATIVE tick\n    J loop\n";
  CScene* rendering = addScene(id[1], std::string(".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n"
                                                  ".func \"V render()\"\n") +
                                          tickLoop + ".func \"V kill()\"\n    RETURN\n");
  rendering->initialise(true);
  ASSERT_TRUE(rendering->isInitialised());
  rendering->render();
  vis.loadedScenes.clear();
  CScene* preparing = addScene(id[1], std::string(".native tick \"V tick(I)\"\n.func \"V init()\"\n") + tickLoop +
                                          ".func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n");
  for (int frame = 0; frame < 1000 && (frame == 0 || preparing->hasProgram()); ++frame) preparing->initialise(false);

  const std::string written = log.text();
  size_t from = 0;
  int lines = 0;
  const std::regex entry(R"(^\s*\d+ (.{4}): (.*)$)");
  std::istringstream quoted(quote->body);
  for (std::string line; std::getline(quoted, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    ++lines;
    const std::string pattern =
        std::regex_replace(escapeRegex(m[1].str() + ": " + m[2].str()), std::regex("after [0-9]+ ms"), "after [0-9]+ ms");
    std::smatch found;
    const std::string rest = written.substr(from);
    EXPECT_TRUE(std::regex_search(rest, found, std::regex(pattern))) << "not written (in this order): " << line << "\n"
                                                                      << written;
    if (!found.empty()) from += size_t(found.position(0) + found.length(0));
  }
  EXPECT_EQ(lines, 4);
}

// A scene id in the author's archive and in the demo's: which one stays, read from the archive
// names the guide gives, loading the lists as the engine does at start (the queue of "scenes/",
// worked from its end).
TEST_F(AuthoringStatementsTest, TheListReadLastKeepsASceneIdAsTheGuideSays) {
  const std::smatch loses = guideMatch(guide, R"(`(\w+)` in `([\w.-]+\.lumarch)`, is read\s+first and then replaced by the demo's)");
  const std::smatch wins = guideMatch(guide, R"(name\s+sorts before `demo.lumarch`, such as `([\w.-]+\.lumarch)`)");
  const std::smatch info = guideMatch(guide, R"re("(Scene ID \w+ is already\s+loaded\. Reloading\.\.\.)")re");
  if (loses.empty() || wins.empty() || info.empty()) return;
  const std::string id = loses[1];
  const std::string infoLine = std::regex_replace(info[1].str(), std::regex(R"(\s+)"), " ");
  struct Case {
    std::string archive, list;
    std::string keptFrom;  // the list the scene id comes from at the end
    bool demoListRead;     // the demo's other scenes are loaded
  };
  const Case cases[] = {
      {loses[2], "scenes/quad.xml", "scenes/demo.xml", true},
      {wins[1], "scenes/quad.xml", "scenes/quad.xml", true},
      {loses[2], "scenes/demo.xml", "scenes/demo.xml", false},  // the demo's list, replaced by the author's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " with " + c.list);
    vis.unloadAll();
    vfileShutdown();
    fs::remove_all(base);
    fs::create_directories(base);
    fs::copy_file(VIRELUMA_DEMO_ARCHIVE, base + "demo.lumarch");
    LumpackArchive a;
    LumpackMember m;
    m.name = c.list;
    const std::string xml = "<SceneList><Scene id=\"" + id + "\"><Filename>quad.bin</Filename></Scene></SceneList>";
    m.data.assign(xml.begin(), xml.end());
    a.members.push_back(m);
    ASSERT_TRUE(lumpackWrite(a, base + c.archive));
    vfileInit(base);
    log.clear();
    vis.queueXMLFiles(vfileList("scenes/"));
    vis.loadQueuedXML();
    ASSERT_NE(vis.findScene(id), nullptr);
    EXPECT_EQ(vis.findScene(id)->getXmlFile(), c.keptFrom);
    EXPECT_EQ(vis.findScene("pulse") != nullptr, c.demoListRead);
    if (c.demoListRead) {
      EXPECT_TRUE(log.has("    ", infoLine)) << log.text();
    }
  }
}

// Every message the table quotes is one a format text of the engine, the assembler or the demo's
// scripts writes: each printf conversion (and each value a script joins into its text) standing
// for any text, a leading on-screen colour mark left out. So the table quotes what is written.
TEST_F(AuthoringStatementsTest, TheTablesMessagesAreOnesTheEngineWrites) {
  std::vector<std::regex> formats;
  const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::regex joined(R"re("\s*\+\s*[\w.]+\s*\+\s*")re");
  const std::regex conversion(R"(%[-+ 0-9.]*l?[sdifuxXc])");
  for (const char* folder : {"src", "tools/vmasm", "content/demo/data"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VIRELUMA_SOURCE_DIR) / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = std::regex_replace(testsupport::readFileText(entry.path()), joined, "%s");
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        std::string format = std::regex_replace((*it)[1].str(), std::regex(R"(\\n$)"), "");
        format = std::regex_replace(format, std::regex(R"(^[!?:])"), "");
        if (format.find(' ') == std::string::npos && format.find(':') == std::string::npos) continue;
        std::string pattern;
        std::sregex_token_iterator part(format.begin(), format.end(), conversion, {-1, 0}), stop;
        for (; part != stop; ++part)
          pattern += std::regex_match(part->str(), conversion) ? std::string(".*") : escapeRegex(std::regex_replace(
                                                                                         part->str(), std::regex(R"(\\(.))"), "$1"));
        formats.emplace_back(pattern);
      }
    }
  }
  const size_t heading = guide.find("### When something does not show");
  ASSERT_NE(heading, std::string::npos);
  const size_t start = guide.find("|---", heading);  // the rows follow the header's rule
  ASSERT_NE(start, std::string::npos);
  std::istringstream table(guide.substr(guide.find('\n', start) + 1));
  int messages = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.rfind("| ", 0) != 0) break;
    const std::string seen = line.substr(2, line.find(" | ") - 2);
    std::vector<std::string> quoted = backticked(seen);
    const std::regex onScreen("\"([^\"]+)\"");
    for (std::sregex_iterator it(seen.begin(), seen.end(), onScreen), end; it != end; ++it) quoted.push_back((*it)[1]);
    for (const std::string& message : quoted) {
      ++messages;
      bool written = false;
      for (const std::regex& format : formats) written = written || std::regex_match(message, format);
      EXPECT_TRUE(written) << "no format text writes: " << message;
    }
  }
  EXPECT_GE(messages, 15);
}

}  // namespace
