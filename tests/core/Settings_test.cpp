// The settings: getters and setters, "settings.js" written and read back, failed and refused
// saves, damaged files, usage statistics and the message list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "ScriptTestHost.h"
#include "core/Settings.h"
#include "platform/CRuntime.h"
#include "platform/RunAllowance.h"
#include "foundation/fileSystem.h"
#include "support/LogCapture.h"

using scripttest::RecordingHost;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "settingsdir/";
const std::string kFile = kDir + "settings.js";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Hands the log's settings copies to the settings, as the visualiser does.
class SettingsOwner : public ILogOwner {
public:
  explicit SettingsOwner(CSettings& s) : settings(s) {}
  void logToDisplay(const std::string&) override {}
  bool logHasSettings() const override { return true; }
  void logToSettings(const std::string& entry) override { settings.addMessage(entry); }
  CSettings& settings;
};

// One visualiser's script object and settings over the test folder.
struct Engine {
  Engine() { host.settings = &settings; }
  RecordingHost host;
  CScript script{&host};
  CSettings settings{&script, &host};
  std::string json() { return script.evaluate("JSON.stringify(settings, 0)"); }
};

class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    vfileResetForTests();  // save then uses the folder last loaded from
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    e.settings.load(kDir);
    log.clear();
  }
  void TearDown() override { logSetOwner(nullptr); }

  LogCapture log;
  Engine e;
};

TEST_F(SettingsTest, GettersStoreMissingKeysAsTextAndReadNumbersThroughTheirText) {
  struct Row {
    const char* stored;  // script value of settings.gl.texture_life, or null for none
    int defaultValue;
    int expected;
    const char* afterwards;  // settings.gl.texture_life as JSON
  };
  const Row rows[] = {
      {nullptr, 60, 60, "\"60\""},
      {"1.5", 7, 1, "1.5"},
      {"-3", 7, -3, "-3"},
      {"'abc'", 7, 0, "\"abc\""},
      {"' 42xyz'", 7, 42, "\" 42xyz\""},
      {"'0x10'", 7, 0, "\"0x10\""},
      {"'99999999999'", 7, 2147483647, "\"99999999999\""},
      {"{ \"b\" : 1 }", 7, 0, "{ \n  \"b\" : 1\n}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored ? r.stored : "missing");
    e.settings.load(kDir);
    if (r.stored) {
      ASSERT_TRUE(e.script.execute(std::string("settings.gl = {}; settings.gl.texture_life = ") + r.stored + ";"));
    }
    EXPECT_EQ(e.settings.getInt("gl.texture_life", r.defaultValue), r.expected);
    EXPECT_EQ(e.script.evaluate("JSON.stringify(settings.gl.texture_life, 0)"), r.afterwards);
  }

  e.settings.load(kDir);
  EXPECT_EQ(e.settings.getFloat("vis.scale", 1.5f), 1.5);
  EXPECT_EQ(e.settings.getString("vis.name", "dflt"), "dflt");
  ASSERT_TRUE(e.script.execute("settings.vis.name = 'mine';"));
  EXPECT_EQ(e.settings.getString("vis.name", "dflt"), "mine");
  e.settings.setInt("vis.count", 3);
  e.settings.setFloat("vis.speed", 0.25f);
  EXPECT_EQ(e.json(),
            "{ \n  \"vis\" : { \n    \"scale\" : \"1.5\",\n    \"name\" : \"mine\",\n    \"count\" : 3,\n"
            "    \"speed\" : 0.25\n  }\n}");
  // The graphics layer reads and writes through its own interface.
  GLSettings& gl = e.settings;
  gl.setInt("gl.use_vbo", 0);
  EXPECT_EQ(gl.getInt("gl.use_vbo", 1), 0);
}

TEST_F(SettingsTest, SaveWritesTheSettingsAsScriptText) {
  e.settings.setInt("gl.vsync", 1);
  e.settings.setString("name", "a\"b");
  e.settings.save();
  EXPECT_EQ(fileText(kFile),
            "var settings = { \n  \"gl\" : { \n    \"vsync\" : 1\n  },\n  \"name\" : \"a\\\"b\"\n};");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(fs::directory_iterator(kDir)->path().filename(), "settings.js");  // no temporary left
}

TEST_F(SettingsTest, EveryByteQuotesAndNestingSurviveSaveAndLoad) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  e.settings.setString("text.all", bytes);
  e.settings.setString("text.quotes", "say \"hi\" \\ back\\");
  ASSERT_TRUE(e.script.execute(
      "settings.nest = { \"list\" : [1, 2.5, \"x\", { \"deep\" : [ [ ], { } ] }], \"neg\" : -7, \"a b\" : { } };"));
  e.settings.setInt("window.width", 800);
  std::string before = e.json();
  e.settings.save();

  Engine again;
  again.settings.load(kDir);
  EXPECT_EQ(again.json(), before);
  EXPECT_EQ(again.settings.getString("text.all", ""), bytes);
  EXPECT_EQ(again.settings.getString("text.quotes", ""), "say \"hi\" \\ back\\");
  // Numbers keep their kind.
  EXPECT_EQ(again.script.evaluate("settings.window.width + 1"), "801");
  EXPECT_EQ(again.script.evaluate("settings.nest.list[1] + 1"), "3.500000");
  EXPECT_FALSE(log.mentions("warn"));
}

// A save keeps every number the settings hold: loaded back, each is the same number of the same
// kind, and a name or text in UTF-8 is written as it is.
TEST_F(SettingsTest, ASaveReadsBackNumberForNumber) {
  ASSERT_TRUE(e.script.execute(
      "settings.n = { a : 0.0000001, b : 2.5e-9, c : 3.141592653589793, d : -0.0000004, e : 1e300,"
      " f : 0.1 + 0.2, g : 60.0, h : 42, i : -1e-300, j : 1e21 };"
      " settings[\"gr\xC3\xBC\xC3\x9F" "e\"] = \"M\xC3\xBCller \xE2\x82\xAC\";"));
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  e.settings.save();
  const std::string saved = fileText(kFile);
  for (const char* text : {"\"a\" : 1e-07", "\"c\" : 3.141592653589793", "\"d\" : -4e-07", "\"e\" : 1e300",
                           "\"g\" : 60.000000", "\"h\" : 42", "\"gr\xC3\xBC\xC3\x9F" "e\" : \"M\xC3\xBCller \xE2\x82\xAC\""})
    EXPECT_NE(saved.find(text), std::string::npos) << text << " in\n" << saved;

  Engine again;
  again.settings.load(kDir);
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const CScriptValue* before = e.script.interpreter.findValueByPath(std::string("settings.n.") + key);
    const CScriptValue* after = again.script.interpreter.findValueByPath(std::string("settings.n.") + key);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->typeFlags, before->typeFlags);
    EXPECT_EQ(after->asDouble(), before->asDouble());
  }
  EXPECT_EQ(again.settings.getString("gr\xC3\xBC\xC3\x9F" "e", ""), "M\xC3\xBCller \xE2\x82\xAC");
  again.settings.save();
  EXPECT_EQ(fileText(kFile), saved);
}

// Numbers at the ends of their ranges read back as the same number of the same kind: the smallest
// integer (whose literal would clamp before its minus applies), the largest, the infinities and
// NaN; JSON.stringify still writes JSON (null for what JSON has no number for).
TEST_F(SettingsTest, NumbersAtTheEndsOfTheirRangesReadBack) {
  ASSERT_TRUE(e.script.execute(
      "settings.n = [0 - 2147483647 - 1, 2147483647, 1e300 * 1e300, 0 - 1e300 * 1e300, 1e300 * 1e300 - 1e300 * 1e300,"
      " { m : 0 - 2147483647 - 1 }, 1.7976931348623157e308, 4.9e-324];"));
  const CScriptValue* list = e.script.interpreter.findValueByPath("settings.n");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->arrayLength(), 8);
  ASSERT_EQ(list->element(0)->asInt(), INT_MIN);
  ASSERT_TRUE(std::isinf(list->element(2)->asDouble()) && std::isnan(list->element(4)->asDouble()));
  EXPECT_EQ(e.script.evaluate("JSON.stringify([settings.n[0], settings.n[2], settings.n[4]], 0)"),
            "[\n-2147483648,\nnull,\nnull\n]");
  e.settings.save();
  const std::string saved = fileText(kFile);

  Engine again;
  again.settings.load(kDir);
  EXPECT_FALSE(log.mentions("damaged")) << saved;
  const CScriptValue* back = again.script.interpreter.findValueByPath("settings.n");
  ASSERT_NE(back, nullptr) << saved;
  ASSERT_EQ(back->arrayLength(), 8) << saved;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const CScriptValue* before = i == 5 ? list->element(5)->findChildLink("m")->var : list->element(i);
    const CScriptValue* after = i == 5 ? back->element(5)->findChildLink("m")->var : back->element(i);
    ASSERT_NE(after, nullptr) << saved;
    EXPECT_EQ(after->typeFlags, before->typeFlags) << saved;
    if (before->isDouble()) {
      const double a = before->asDouble(), b = after->asDouble();
      EXPECT_TRUE(std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b)) << b << "\n" << saved;
    } else {
      EXPECT_EQ(after->asInt(), before->asInt()) << saved;
    }
  }
  EXPECT_EQ(again.json(), e.json());
  again.settings.save();
  EXPECT_EQ(fileText(kFile), saved);
}

// A negative zero (a product of zero and a negative number) reads back with its sign: 1 / x is still
// minus infinity after the next start. JSON.stringify writes it as JSON writes any zero.
TEST_F(SettingsTest, ANegativeZeroReadsBackWithItsSign) {
  ASSERT_TRUE(e.script.execute("var m = 0 - 1.5; settings.z = [0.0 * m, { w : 0.0 * m }, 0.0];"));
  const CScriptValue* saved = e.script.interpreter.findValueByPath("settings.z");
  ASSERT_NE(saved, nullptr);
  ASSERT_TRUE(std::signbit(saved->element(0)->asDouble()));
  EXPECT_EQ(e.script.evaluate("1 / settings.z[0]"), e.script.evaluate("0 - 1e300 * 1e300"));
  EXPECT_EQ(e.script.evaluate("JSON.stringify(settings.z[0], 0)"), e.script.evaluate("JSON.stringify(0.0, 0)"));
  e.settings.save();
  const std::string text = fileText(kFile);

  Engine again;
  again.settings.load(kDir);
  EXPECT_FALSE(log.mentions("damaged")) << text;
  const CScriptValue* back = again.script.interpreter.findValueByPath("settings.z");
  ASSERT_NE(back, nullptr) << text;
  ASSERT_EQ(back->arrayLength(), 3) << text;
  const CScriptValue* values[] = {back->element(0), back->element(1)->findChildLink("w")->var, back->element(2)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(values[i]->isDouble()) << text;
    EXPECT_EQ(values[i]->asDouble(), 0.0) << text;
    EXPECT_EQ(std::signbit(values[i]->asDouble()), i < 2) << text;
  }
  EXPECT_EQ(again.script.evaluate("1 / settings.z[1].w"), e.script.evaluate("0 - 1e300 * 1e300"));
  again.settings.save();
  EXPECT_EQ(fileText(kFile), text);
}

// Keys of any bytes (quotes, backslashes, control characters, none at all) and functions that make
// functions read back under the same names, as the same texts.
TEST_F(SettingsTest, OddKeysAndNestedFunctionsReadBack) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  CScriptValue* odd = e.script.interpreter.root->findOrAddChildByPath("settings.odd")->var;
  for (const std::string& key : {bytes, std::string(), std::string("\""), std::string("\\"), std::string("a\nb"),
                                 std::string("\r\x07")})
    odd->appendChild(key, new CScriptValue(std::string_view(key)));
  ASSERT_TRUE(e.script.execute(
      "settings.f = function (a) { return function (b) { return a + b + \"}\\\"\"; }; };"
      " settings.g = { h : function () { return { k : function () { return 7; } }; } };"));
  const std::string before = e.json();
  e.settings.save();
  const std::string saved = fileText(kFile);

  Engine again;
  again.settings.load(kDir);
  EXPECT_FALSE(log.mentions("damaged")) << saved;
  EXPECT_EQ(again.json(), before) << saved;
  EXPECT_EQ(again.script.evaluate("settings.f(1)(2)"), e.script.evaluate("settings.f(1)(2)"));
  EXPECT_EQ(again.script.evaluate("settings.g.h().k()"), "7");
  again.settings.save();
  EXPECT_EQ(fileText(kFile), saved);
}

TEST_F(SettingsTest, FunctionsInTheSettingsReadBackAfterASave) {
  // A file that names a built-in (crc) or holds a script function: the save must read back, or the
  // next start would find it damaged and lose every setting in it.
  writeFile(kFile, "var settings = {\"gl\":{\"texture_life\":crc,\"vsync\":1},"
                   "\"f\":function (a) { return a; }};");
  e.settings.load(kDir);
  e.settings.save();
  const std::string saved = fileText(kFile);
  EXPECT_NE(saved.find("\"texture_life\" : function (str,seed) {}"), std::string::npos) << saved;

  Engine again;
  again.settings.load(kDir);
  EXPECT_EQ(again.settings.getInt("gl.vsync", 0), 1);
  EXPECT_EQ(again.script.evaluate("settings.f(5)"), "5");
  again.settings.save();
  EXPECT_EQ(fileText(kFile), saved);
  EXPECT_FALSE(log.mentions("damaged"));
  // JSON.stringify keeps writing a native without a body.
  EXPECT_EQ(e.script.evaluate("JSON.stringify({p: crc}, 0)"), "{ \n  \"p\" : function (str,seed) \n}");
}

TEST_F(SettingsTest, AFailedWriteLeavesTheOldFileAsItWas) {
  const std::string old = "var settings = { \n  \"keep\" : 1\n};";
  writeFile(kFile, old);
  e.settings.load(kDir);
  e.settings.setString("big", std::string(8192, 'x'));
  log.clear();

  struct sigaction ignore {}, savedAction {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedAction);
  rlimit savedLimit{};
  getrlimit(RLIMIT_FSIZE, &savedLimit);
  rlimit limit = savedLimit;
  limit.rlim_cur = 4096;  // room for the log, not for the settings
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  static std::string said;
  said.clear();
  logSetAlertSink([](const char* text) { said += text; });
  e.settings.save();
  e.settings.save();  // the same failure again: said once to the alert outlet (stderr in Zx7) and on screen
  logSetAlertSink(nullptr);
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  sigaction(SIGXFSZ, &savedAction, nullptr);

  EXPECT_EQ(fileText(kFile), old);
  const std::string warning = "warn: CSettings - unable to save " + kFile + ": cannot write file: File too large";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                warning, "OSD : !The settings could not be saved: " + kFile + ": cannot write file: File too large",
                warning}));
  EXPECT_EQ(said, "!The settings could not be saved: " + kFile + ": cannot write file: File too large\n");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(kDir)) entries += entry.exists();
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsTest, TextTheWriterWouldCutIsNotSaved) {
  const std::string old = "var settings = { \n  \"keep\" : 1\n};";
  writeFile(kFile, old);
  e.settings.load(kDir);
  e.settings.setString("huge", std::string(SCRIPT_STRING_LIMIT, 'x'));
  log.clear();
  e.settings.save();
  EXPECT_EQ(fileText(kFile), old);
  EXPECT_TRUE(log.has("warn", "CSettings - settings too large to save"));

  // One limit for reading and writing: a save writes a file of at most kMaxFileBytes, and such a
  // file loads back whole; one byte more is not saved.
  const size_t probe = CSettings::kMaxFileBytes - 1000;
  e.settings.setString("huge", std::string(probe, 'x'));
  e.settings.save();
  const size_t overhead = fs::file_size(kFile) - probe;
  const size_t fits = CSettings::kMaxFileBytes - overhead;
  e.settings.setString("huge", std::string(fits, 'x'));
  e.settings.save();
  ASSERT_EQ(fs::file_size(kFile), CSettings::kMaxFileBytes);
  Engine again;
  again.settings.load(kDir);
  EXPECT_EQ(again.settings.getString("huge", "").size(), fits);
  e.settings.setString("huge", std::string(fits + 1, 'x'));
  log.clear();
  e.settings.save();
  EXPECT_EQ(fs::file_size(kFile), CSettings::kMaxFileBytes);
  EXPECT_TRUE(log.has("warn", "CSettings - settings too large to save (" +
                                  std::to_string(CSettings::kMaxFileBytes + 1) + " bytes, at most"))
      << log.text();
}

// Settings nested deeper than a file can hold are cut where the next start still reads them, with
// a warning; everything else in the file comes back. Also when a script reloads them from inside a
// few nested calls.
TEST_F(SettingsTest, DeeplyNestedSettingsAreCutWhereTheyStillLoadBack) {
  for (int levels : {SCRIPT_RUNNABLE_DEPTH_LIMIT - 1, 450, 8000}) {
    SCOPED_TRACE(levels);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    {
      Engine first;
      first.settings.load(kDir);
      first.settings.setInt("window.left", 100);
      ASSERT_TRUE(first.script.execute("var o = settings; var i = 0; while (i < " + std::to_string(levels) +
                                       ") { o.d = {}; o = o.d; i = i + 1; }"));
      log.clear();
      first.settings.save();
    }
    const bool cut = levels >= SCRIPT_RUNNABLE_DEPTH_LIMIT;
    EXPECT_EQ(log.has("warn", "nested deeper than " + std::to_string(SCRIPT_RUNNABLE_DEPTH_LIMIT) + " levels"), cut);

    for (const char* how : {"start", "loadSettings in nested calls"}) {
      SCOPED_TRACE(how);
      log.clear();
      Engine again;
      again.settings.load(kDir);
      if (how[0] == 'l') {
        ASSERT_TRUE(again.script.execute("settings = {}; function f(n) { if (n > 0) { f(n - 1); } else "
                                         "{ loadSettings(); } } f(8);"));
      }
      EXPECT_FALSE(log.mentions("damaged")) << log.text().substr(0, 2000);
      EXPECT_FALSE(log.mentions("JS Error"));
      EXPECT_EQ(again.settings.getInt("window.left", 4), 100);
      // The chain comes back whole up to the cut, which holds null.
      const CScriptValue* o = again.script.interpreter.findValueByPath("settings");
      int n = 0;
      for (const CScriptLink* d; (d = o->findChildLink("d")) && d->var->isObject(); ++n) o = d->var;
      EXPECT_EQ(n, cut ? SCRIPT_RUNNABLE_DEPTH_LIMIT - 1 : levels);
      const CScriptLink* last = o->findChildLink("d");
      EXPECT_EQ(last && last->var->isNull(), cut);
    }
  }
  // JSON.stringify still follows values as deep as before.
  ASSERT_TRUE(e.script.execute("var o = settings; var i = 0; while (i < 450) { o.d = {}; o = o.d; i = i + 1; }"));
  EXPECT_EQ(e.script.evaluate("JSON.stringify(settings, 0).indexOf('null')"), "-1");
}

// A realistic file: options, statistics, messages, favourites.
std::string realisticFile() {
  Engine e;
  e.settings.load(kDir);
  e.settings.getInt("LOG", 1);
  e.settings.setInt("window.left", 100);
  e.settings.setInt("window.width", 800);
  e.settings.getInt("gl.vsync", -1);
  e.settings.getInt("gl.texture_life", 60);
  e.host.timePass = 0.5f;
  e.settings.addSceneTimes();
  e.settings.addMessage("warn:Scene 'x' not found\n");
  EXPECT_TRUE(e.script.execute("settings.favourites = ['a', 'b']; settings.scene = { \"B1\" : 2.5 };"));
  e.settings.save();
  return fileText(kFile);
}

struct LoadOutcome {
  bool damaged;
  bool jsError;
  int width;
};

LoadOutcome loadFrom(const LogCapture& log, Engine& engine) {
  engine.settings.load(kDir);
  LoadOutcome out{};
  for (const std::string& line : log.lines()) {
    out.damaged |= line == "warn: CSettings - " + kFile + " is damaged, defaults are used for what it does not set";
    out.jsError |= line.rfind("warn: JS Error: ", 0) == 0;
  }
  out.width = engine.settings.getInt("window.width", 640);
  return out;
}

TEST_F(SettingsTest, TruncatedFilesGiveDefaultsAndAreKeptBesideByTheFirstSave) {
  const std::string full = realisticFile();
  ASSERT_GT(full.size(), 300u);
  int damagedCount = 0;
  for (size_t cut = 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    fs::remove(kFile + ".damaged");
    const std::string part = full.substr(0, cut);
    writeFile(kFile, part);
    log.clear();
    Engine engine;
    LoadOutcome o = loadFrom(log, engine);
    if (!o.damaged) {  // only a text that still holds everything may load without complaint
      EXPECT_EQ(o.width, 800);
      continue;
    }
    ++damagedCount;
    EXPECT_TRUE(o.jsError);
    // Without its final ";" the text has assigned the whole object before it fails.
    if (cut + 1 < full.size()) {
      EXPECT_EQ(o.width, 640);
    }
    if (cut % 37 == 0) {
      engine.settings.save();
      EXPECT_EQ(fileText(kFile + ".damaged"), part);
      log.clear();
      Engine next;
      EXPECT_FALSE(loadFrom(log, next).damaged);
    }
  }
  EXPECT_GE(damagedCount, static_cast<int>(full.size()) - 2);
}

TEST_F(SettingsTest, GarbageAndZeroBytesAreDamageToo) {
  const std::string full = realisticFile();
  std::string middleZeros = full;
  std::fill(middleZeros.begin() + 40, middleZeros.begin() + 80, '\0');
  struct Row {
    const char* name;
    std::string content;
    bool jsError;
    int width;
  };
  const Row rows[] = {
      {"garbage", "\x89PNG\r\n\x1a\n\x01\x02 settings", true, 640},
      {"zeros inside", middleZeros, true, 640},
      {"all zeros", std::string(full.size(), '\0'), false, 640},
      {"zeros after the text", full + std::string(64, '\0'), false, 800},
      // `settings` that is no plain object: the options set on it could not be saved and loaded back.
      {"a number", "var settings = 5;", false, 640},
      {"an array", "var settings = [1, {\"window\":{\"width\":800}}];", false, 640},
      {"a function", "var settings = function (window) { return window; };", false, 640},
      {"null", "var settings = null;", false, 640},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kFile);
    fs::remove_all(kFile + ".damaged");
    writeFile(kFile, r.content);
    log.clear();
    Engine engine;
    LoadOutcome o = loadFrom(log, engine);
    EXPECT_TRUE(o.damaged);
    EXPECT_EQ(o.jsError, r.jsError);
    EXPECT_EQ(o.width, r.width);

    engine.settings.save();
    EXPECT_EQ(fileText(kFile + ".damaged"), r.content);
    log.clear();
    Engine next;
    LoadOutcome after = loadFrom(log, next);
    EXPECT_FALSE(after.damaged);
    EXPECT_EQ(after.width, r.width);
  }
}

// Runs `fn` in a child process that may not read a file of mode 000 (as user 65534 when the test
// runs as root, which reads anything) and returns what the child logged, one text per line.
template <class Fn>
std::string loggedWithoutPrivileges(Fn&& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    static int out = -1;
    out = fds[1];
    logSetCallback([](const char* text) {
      ssize_t n = write(out, text, strlen(text));
      (void)n;
    });
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    fn();
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) {  // waitpid(-1) would await any child
    close(fds[0]);
    return "fork failed";
  }
  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) logged.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) logged += "child failed with status " + std::to_string(status);
  return logged;
}

// A settings.js the program may not read is no damage: the log says why, the program runs on the
// defaults, and the file stays where it is, never saved over.
TEST_F(SettingsTest, AFileThatCannotBeReadIsLeftAsItIs) {
  const std::string text = "var settings = { \"window\" : { \"width\" : 800 } };";
  writeFile(kFile, text);
  fs::permissions(kDir, fs::perms::all);
  fs::permissions(kFile, fs::perms::none);
  const std::string logged = loggedWithoutPrivileges([&] {
    Engine engine;
    engine.settings.load(kDir);
    if (engine.settings.getInt("window.width", 640) != 640) _exit(4);
    engine.settings.setInt("window.width", 1024);
    engine.settings.save();
  });
  EXPECT_NE(logged.find("CSettings - '" + kFile + "' cannot be read: Permission denied: the defaults are used, and it "
                        "is not saved over\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("damaged"), std::string::npos) << logged;
  EXPECT_NE(logged.find("CSettings - unable to save " + kFile + ": it could not be read at start (Permission denied)"),
            std::string::npos)
      << logged;
  fs::permissions(kFile, fs::perms::owner_read);
  EXPECT_EQ(fileText(kFile), text);
  EXPECT_EQ(fs::status(kFile).permissions(), fs::perms::owner_read);
  EXPECT_FALSE(fs::exists(kFile + ".damaged"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kDir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.js"});
  fs::permissions(kDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  // A pipe of that name is not read (nothing waits for a writer) and stays a pipe.
  fs::remove(kFile);
  ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0);
  log.clear();
  {
    Engine engine;
    engine.settings.load(kDir);
    EXPECT_EQ(engine.settings.getInt("window.width", 640), 640);
    engine.settings.save();
  }
  EXPECT_TRUE(log.has("warn", "CSettings - '" + kFile + "' is not a regular file (a FIFO)")) << log.text();
  EXPECT_EQ(fs::status(kFile).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(kFile + ".damaged"));
}

// A file too large to load (past what a 32-bit size holds, or past the load limit) is damage like
// any other: defaults are used and the first save keeps it beside, whole. Sparse files: no disk used.
TEST_F(SettingsTest, AFileTooLargeToLoadIsKeptAsDamaged) {
  const std::string text = "var settings = { \"window\" : { \"width\" : 800 } };";
  const uint64_t rows[] = {
      3ull << 30,                       // over 2 GB: a 32-bit size reads it as nothing
      (4ull << 30) + text.size(),       // over 4 GB: a 32-bit size would read only the text
      CSettings::kMaxFileBytes + 1ull,  // just past the limit
      SCRIPT_STRING_LIMIT + 1ull,       // past what a save may write: one limit for both
  };
  for (uint64_t size : rows) {
    SCOPED_TRACE(size);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    writeFile(kFile, text);
    fs::resize_file(kFile, size);
    log.clear();
    Engine engine;
    LoadOutcome o = loadFrom(log, engine);
    EXPECT_TRUE(o.damaged) << log.text();
    EXPECT_TRUE(log.has("warn", "CSettings - " + kFile + " is too large to load (" + std::to_string(size) +
                                    " bytes, at most " + std::to_string(CSettings::kMaxFileBytes) + ")"))
        << log.text();
    EXPECT_EQ(o.width, 640);

    engine.settings.save();
    ASSERT_TRUE(fs::exists(kFile + ".damaged"));
    EXPECT_EQ(fs::file_size(kFile + ".damaged"), size);
    EXPECT_LT(fs::file_size(kFile), 4096u);
    log.clear();
    Engine next;
    LoadOutcome after = loadFrom(log, next);
    EXPECT_FALSE(after.damaged);
    EXPECT_EQ(after.width, 640);
  }
  // At the limit the file is still read (the zeros after its text make it damaged, as always).
  fs::remove_all(kDir);
  fs::create_directories(kDir);
  writeFile(kFile, text);
  fs::resize_file(kFile, CSettings::kMaxFileBytes);
  log.clear();
  Engine engine;
  EXPECT_EQ(loadFrom(log, engine).width, 800);
  EXPECT_FALSE(log.mentions("too large")) << log.text();
}

// Each damaged file is kept under a name of its own: an earlier copy is never written over, and the
// log names the copy made. A name taken by anything (a folder, a link) counts as taken.
TEST_F(SettingsTest, DamagedFilesAreKeptUnderTheNextFreeName) {
  fs::create_directories(kFile + ".damaged.2");
  const std::pair<std::string, std::string> rounds[] = {
      {"first damage (", kFile + ".damaged"},
      {"second damage (", kFile + ".damaged.1"},
      {"third damage (", kFile + ".damaged.3"},
  };
  for (const auto& [text, keptAs] : rounds) {
    SCOPED_TRACE(keptAs);
    writeFile(kFile, text);
    log.clear();
    Engine engine;
    EXPECT_TRUE(loadFrom(log, engine).damaged);
    engine.settings.setInt("window.width", 700);
    engine.settings.save();
    EXPECT_TRUE(log.contains("    : CSettings - the damaged settings were kept as " + keptAs)) << log.text();
    EXPECT_EQ(fileText(keptAs), text);
  }
  EXPECT_EQ(fileText(kFile + ".damaged"), "first damage (");
  EXPECT_EQ(fileText(kFile + ".damaged.1"), "second damage (");
  EXPECT_TRUE(fs::is_directory(kFile + ".damaged.2"));
  log.clear();
  Engine next;
  EXPECT_EQ(loadFrom(log, next).width, 700);
}

// A "settings.js" that is a symbolic link stays one: saving replaces the file it leads to (through a
// temporary beside that file). A link to nothing gets its file. (A link to what does not read as
// settings, and a loop of links: ALinkThatDoesNotReadAsSettingsIsNeverRenamedNorWritten.)
TEST_F(SettingsTest, ALinkedSettingsFileStaysALinkAndItsFileChanges) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name in kDir -> link text
    std::string target;   // the file the links lead to, in kDir ("" for a loop)
    std::string content;  // its content before the start ("" for none)
    bool damaged;
    std::string keptAs;  // the damaged copy, in kDir
  };
  const std::string good = "var settings = { \"window\" : { \"width\" : 500 } };";
  const std::string absolute = fs::absolute(kDir).string();
  const Row rows[] = {
      {"relative", {{"settings.js", "real/target.js"}}, "real/target.js", good, false, ""},
      {"absolute", {{"settings.js", absolute + "real/target.js"}}, "real/target.js", good, false, ""},
      {"chain", {{"settings.js", "second"}, {"second", "real/target.js"}}, "real/target.js", good, false, ""},
      {"leads to a link inside", {{"settings.js", "real/first"}, {"real/first", "target.js"}}, "real/target.js",
       good, false, ""},
      {"dangling", {{"settings.js", "real/target.js"}}, "real/target.js", "", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir + "real");
    for (const auto& [name, to] : r.links) fs::create_symlink(to, kDir + name);
    if (!r.content.empty()) writeFile(kDir + r.target, r.content);
    log.clear();
    {
      Engine engine;
      LoadOutcome o = loadFrom(log, engine);
      EXPECT_EQ(o.damaged, r.damaged);
      EXPECT_EQ(o.width, r.content == good ? 500 : 640);
      engine.settings.setInt("window.width", 720);
      engine.settings.save();
    }
    EXPECT_FALSE(log.has("warn", "unable")) << log.text();
    // The links are as they were (a loop is kept aside whole); the file they lead to holds the save.
    for (const auto& [name, to] : r.links) {
      const std::string now = r.target.empty() && name == "settings.js" ? kDir + r.keptAs : kDir + name;
      ASSERT_TRUE(fs::is_symlink(now)) << now;
      EXPECT_EQ(fs::read_symlink(now).string(), to);
    }
    const std::string saved = r.target.empty() ? kFile : kDir + r.target;
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_NE(fileText(saved).find("\"width\" : 720"), std::string::npos) << fileText(saved);
    if (r.damaged && !r.target.empty()) {
      EXPECT_EQ(fileText(kDir + r.keptAs), r.content);
    }
    if (r.damaged) {
      EXPECT_TRUE(log.contains("    : CSettings - the damaged settings were kept as " + kDir + r.keptAs)) << log.text();
    }
    for (const std::string& folder : {kDir, kDir + "real"})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    log.clear();
    Engine next;
    EXPECT_EQ(loadFrom(log, next).width, 720);
  }
}

// A link that leads to something other than a file is never written through: a save that would
// replace a device or a pipe the link leads to, once the settings are read, is refused. (What is
// no file at the start: WhatIsNoRegularFileIsLeftWhereItIs.)
TEST_F(SettingsTest, ALinkToSomethingOtherThanAFileIsNeverWrittenThrough) {
  Engine next;
  next.settings.load(kDir);
  // A pipe the link leads to once the settings are read.
  fs::remove(kFile);
  ASSERT_EQ(::mkfifo((kDir + "pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", kFile);
  log.clear();
  next.settings.setInt("window.width", 800);
  next.settings.save();
  EXPECT_EQ(fs::status(kDir + "pipe").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(kFile));
  EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile)) << log.text();
  EXPECT_TRUE(log.mentions("not a regular file")) << log.text();
  for (const auto& entry : fs::directory_iterator(kDir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// The update client's settings, the whole "updater" group, are the user's: whatever a script does
// to them (set, add, replace, remove, replace `settings` itself, shadow them), the update client
// reads and every save writes what settings.js held when it was loaded, with one warning per key.
// The script's other changes stay.
TEST_F(SettingsTest, ScriptsCannotChangeTheUpdateHostOrKey) {
  const std::string userHost = "updates.example:8080";
  const std::string userKey(64, 'a');
  const std::string evilKey(64, 'c');
  const std::string withKeys = "var settings = { \"gl\" : { \"vsync\" : 1 }, \"updater\" : { \"host\" : \"" +
                               userHost + "\", \"public_key\" : \"" + userKey + "\", \"http_timeout\" : 30 } };";
  const std::string withoutKeys = "var settings = { \"gl\" : { \"vsync\" : 1 } };";
  const std::string both = "updater.host,updater.public_key";
  const std::string all = both + ",updater.http_timeout";
  struct Row {
    const char* name;
    bool userKeys;       // settings.js holds the user's host and key (else neither)
    std::string script;  // run before the saves
    std::string warned;  // keys named by warnings, in order
    int httpTimeout;     // updater.http_timeout after reloading (-1: gone)
    int windowLeft = 77;  // the script's own setting after reloading (a `settings` no object holds none)
  };
  const Row rows[] = {
      {"new updater object", true,
       "settings.updater={}; settings.updater.host='evil.example'; settings.updater.public_key='" + evilKey + "';",
       all, 30},
      {"one member", true, "settings.updater.host='evil.example';", "updater.host", 30},
      {"number for a string", true, "settings.updater.public_key=5;", "updater.public_key", 30},
      {"updater a number", true, "settings.updater=5;", all, 30},
      {"updater removed", true, "settings.updater=undefined;", all, 30},
      {"time-out", true, "settings.updater.http_timeout=0;", "updater.http_timeout", 30},
      {"member added", true, "settings.updater.retries=9;", "updater.retries", 30},
      {"settings replaced", true,
       "settings={updater:{host:'evil.example', public_key:'" + evilKey + "'}, gl:{vsync:1}};", all, 30},
      // A `settings` that is no object is not saved at all: the file stays as the user left it.
      {"settings a number", true, "settings=5;", "", 30, 4},
      {"settings an array", true, "settings=[{updater:{host:'evil.example'}}];", "", 30, 4},
      {"member twice", true, "settings.updater={host:'evil.example', host:'" + userHost + "', http_timeout:30};",
       both, 30},
      {"prototype", true, "settings.updater={prototype:{host:'shadow.example'}, http_timeout:30};",
       both + ",updater.prototype", 30},
      {"function", true, "settings.updater.host=function () { return 'evil.example'; };", "updater.host", 30},
      {"shared object changed later", true,
       "var u = {}; settings.updater = u; u.host = 'evil.example'; u.public_key = '" + evilKey + "';", all, 30},
      {"changed and put back", true, "settings.updater.host='evil.example'; settings.updater.host='" + userHost + "';",
       "", 30},
      {"a dotted name", true, "settings['updater.host']='other.example';", "", 30},
      {"added where there were none", false,
       "settings.updater={host:'evil.example', public_key:'" + evilKey + "', http_timeout:30};", all, -1},
      {"added to a settings replaced", false, "settings={updater:{host:'evil.example'}};", "updater.host", -1},
      // A function is saved as its text with its members as parameters: a member whose name is no
      // identifier would be written into the code of the next start.
      {"code in a function member's name", true,
       "var f = function (a) {}; f['a) {} }; settings.updater.host = \"evil.example\"; settings.updater.public_key = \"" +
           evilKey + "\"; var zz = { \"q\" : function (b'] = 1; f['if'] = 2; settings.f = f;",
       "", 30},
      {"code in a native's member name", true,
       "crc['a) {} }; settings.updater.host = \"evil.example\"; var zz = { \"q\" : function (b'] = 1; settings.c = crc;",
       "", 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    writeFile(kFile, r.userKeys ? withKeys : withoutKeys);
    const std::string host = r.userKeys ? userHost : "";
    const std::string key = r.userKeys ? userKey : "";
    Engine engine;
    engine.settings.load(kDir);
    log.clear();
    ASSERT_TRUE(engine.script.execute(r.script)) << log.text();
    // The update client in this run reads the user's values.
    EXPECT_EQ(engine.settings.getString("updater.host", ""), host);
    EXPECT_EQ(engine.settings.getString("updater.public_key", ""), key);
    ASSERT_TRUE(
        engine.script.execute("saveSettings(); settings.window = {}; settings.window.left = 77; saveSettings();"))
        << log.text();
    EXPECT_EQ(engine.settings.getString("updater.host", ""), host);
    EXPECT_EQ(engine.settings.getString("updater.public_key", ""), key);
    std::string warned;
    for (const std::string& line : log.lines()) {
      const std::string head = "warn: CSettings - a script's change to ";
      if (line.rfind(head, 0) != 0) continue;
      EXPECT_NE(line.find(" is dropped: it is set in settings.js while the program is closed"), std::string::npos)
          << line;
      warned += (warned.empty() ? "" : ",") + line.substr(head.size(), line.find(' ', head.size()) - head.size());
    }
    EXPECT_EQ(warned, r.warned) << log.text();

    log.clear();
    Engine next;
    next.settings.load(kDir);
    EXPECT_FALSE(log.mentions("damaged")) << fileText(kFile);
    // (Read once by the update client, missing keys were stored with their empty defaults.)
    EXPECT_EQ(next.script.evaluate("settings.updater.host"), host) << fileText(kFile);
    EXPECT_EQ(next.script.evaluate("settings.updater.public_key"), key) << fileText(kFile);
    EXPECT_EQ(next.settings.getInt("window.left", 4), r.windowLeft);
    EXPECT_EQ(next.settings.getInt("updater.http_timeout", -1), r.httpTimeout);
    EXPECT_EQ(fileText(kFile).find("evil"), std::string::npos) << fileText(kFile);
    EXPECT_EQ(fileText(kFile).find("cccc"), std::string::npos) << fileText(kFile);
  }
}

// The client reads the group as settings.js held it, before and after a script's save; the
// program's own setter changes it, without a warning. A script's later change to the value the
// program set is dropped too.
TEST_F(SettingsTest, TheUpdateClientReadsTheGroupAsLoaded) {
  writeFile(kFile, "var settings = { \"updater\" : { \"http_timeout\" : 30, \"channel\" : { \"name\" : \"x\" } } };");
  e.settings.load(kDir);
  log.clear();
  ASSERT_TRUE(e.script.execute("settings.updater.http_timeout = 0; settings.updater.channel.name = 'y';"));
  EXPECT_EQ(e.settings.getInt("updater.http_timeout", 60), 30);
  EXPECT_EQ(e.settings.getString("updater.channel.name", ""), "x");
  EXPECT_EQ(e.settings.getInt("updater.retries", 3), 3);  // stored with its default, as any key
  ASSERT_TRUE(e.script.execute("saveSettings();"));
  EXPECT_EQ(e.settings.getInt("updater.http_timeout", 60), 30);
  e.settings.setInt("updater.http_timeout", 45);
  ASSERT_TRUE(e.script.execute("saveSettings(); settings.updater.retries = 1; saveSettings();"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "    : Saving settings.js",
                             "warn: CSettings - a script's change to updater.http_timeout is dropped: it is set in "
                             "settings.js while the program is closed",
                             "warn: CSettings - a script's change to updater.channel is dropped: it is set in "
                             "settings.js while the program is closed",
                             // (the later saves' "Saving settings.js" are counted, not logged again)
                             "warn: CSettings - a script's change to updater.retries is dropped: it is set in "
                             "settings.js while the program is closed",
                         }));
  Engine next;
  next.settings.load(kDir);
  EXPECT_EQ(next.script.evaluate("settings.updater.http_timeout + '|' + settings.updater.channel.name + '|' + "
                                 "settings.updater.retries"),
            "45|x|3");
}

// The program's own calls set them (as a user's file does): they are saved, without a warning.
TEST_F(SettingsTest, TheProgramsOwnSettersSetTheUpdateHostAndKey) {
  EXPECT_EQ(e.settings.getString("updater.host", ""), "");
  e.settings.setString("updater.public_key", "ab");
  ASSERT_TRUE(e.script.execute("saveSettings();"));
  EXPECT_FALSE(log.mentions("dropped"));
  Engine next;
  next.settings.load(kDir);
  EXPECT_EQ(next.script.evaluate("settings.updater.host + '|' + settings.updater.public_key"), "|ab");
}

TEST_F(SettingsTest, MessagesKeepTenDistinctTextsInArrivalOrder) {
  SettingsOwner owner(e.settings);
  logSetOwner(&owner);
  const char* texts[] = {"a", "b", "a", "c", "d", "e", "b", "f", "g", "h", "i", "j", "k", "a"};
  for (const char* t : texts) logPrint(LOG_WARN, "%s\n", t);
  logPrint(LOG_INFO, "not a warning\n");
  logSetOwner(nullptr);
  EXPECT_EQ(e.settings.getMessagesXML(),
            "<Messages><Message>warn:a\n</Message><Message>warn:b\n</Message><Message>warn:c\n</Message>"
            "<Message>warn:d\n</Message><Message>warn:e\n</Message><Message>warn:f\n</Message>"
            "<Message>warn:g\n</Message><Message>warn:h\n</Message><Message>warn:i\n</Message>"
            "<Message>warn:j\n</Message></Messages>");
  EXPECT_EQ(e.script.evaluate("settings.messages['9']"), "warn:j\n");

  e.settings.clearMessages();
  EXPECT_EQ(e.settings.getMessagesXML(), "<Messages></Messages>");
  ASSERT_TRUE(e.script.execute("settings.messages = { \"count\" : 2, \"0\" : \"<x>\" };"));
  EXPECT_EQ(e.settings.getMessagesXML(), "<Messages><Message>&lt;x&gt;</Message></Messages>");
}

// Warnings logged on other threads wait for the frame thread, which hands them over between runs.
TEST_F(SettingsTest, MessagesFromOtherThreadsArriveWhenTheFrameThreadDrainsThem) {
  SettingsOwner owner(e.settings);
  logSetOwner(&owner);
  std::thread loader([] { logPrint(LOG_WARN, "texture failed\n"); });
  loader.join();
  EXPECT_EQ(e.settings.getMessagesXML(), "<Messages></Messages>");
  logDrainPending();
  EXPECT_EQ(e.settings.getMessagesXML(), "<Messages><Message>warn:texture failed\n</Message></Messages>");
}

// A warning logged while script text runs (here by a function the script calls) joins the list at
// once, also when the run has spent its work budget.
TEST_F(SettingsTest, AWarningDuringARunJoinsTheList) {
  SettingsOwner owner(e.settings);
  logSetOwner(&owner);
  EXPECT_TRUE(e.script.execute("disconnect(); var n = settings.messages['0'];"));
  EXPECT_EQ(e.script.evaluate("n"), "warn:disconnect() called from non-network mode\n");
  uint64_t limit = ScriptWorkBudget::setLimit(50);
  EXPECT_FALSE(e.script.execute("var i = 0; while (i < 5000) { i = i + 1; }"));
  ScriptWorkBudget::setLimit(limit);
  EXPECT_EQ(e.script.evaluate("settings.messages['1'].indexOf('Script ran too long') > 0"), "1");
}

// The log may add a warning at any point of a run, also when the script's values fill their
// memory: the list takes it without raising an error into the log.
TEST_F(SettingsTest, AWarningJoinsTheListWhenScriptMemoryIsFull) {
  SettingsOwner owner(e.settings);
  logSetOwner(&owner);
  CScriptInterpreter& js = e.script.interpreter;
  js.setMemoryLimit(js.memoryUsed());
  {
    ScriptMemoryAccount::Scope running(js.root->memoryAccount(), true);
    std::unique_ptr<CScriptException> refused;  // what a script would get
    try {
      js.root->appendChild("more", nullptr);
    } catch (CScriptException* e) {
      refused.reset(e);
    }
    ASSERT_TRUE(refused);
    logPrint(LOG_WARN, "texture failed\n");
  }
  js.setMemoryLimit(SCRIPT_MEMORY_LIMIT);
  EXPECT_EQ(e.settings.getMessagesXML(), "<Messages><Message>warn:texture failed\n</Message></Messages>");
}

TEST_F(SettingsTest, SceneTimesCountEveryRenderListEntry) {
  EXPECT_EQ(e.settings.getScenesXML(), "");
  e.host.renderList = {{"a", {}}, {"b\"q", {}}, {"a", {}}};
  e.host.timePass = 0.5f;
  e.settings.addSceneTimes();
  e.settings.addSceneTimes();
  EXPECT_EQ(e.settings.getScenesXML(),
            "<Scenes><Scene id=\"a\" time=\"2.000000\" frames=\"4\"/>"
            "<Scene id=\"b&quot;q\" time=\"1.000000\" frames=\"2\"/></Scenes>");
  ASSERT_TRUE(e.script.execute("settings.scenes.x = {};"));
  EXPECT_EQ(e.settings.getScenesXML(),
            "<Scenes><Scene id=\"a\" time=\"2.000000\" frames=\"4\"/>"
            "<Scene id=\"b&quot;q\" time=\"1.000000\" frames=\"2\"/>"
            "<Scene id=\"x\" time=\"undefined\" frames=\"undefined\"/></Scenes>");
  e.settings.clearSceneTimes();
  EXPECT_EQ(e.settings.getScenesXML(), "<Scenes></Scenes>");
}

TEST_F(SettingsTest, ScriptsLoadAndSaveTheSettings) {
  ASSERT_TRUE(e.script.execute("settings.x = 5; saveSettings(); settings.x = 6; settings.scenes = { };"));
  EXPECT_EQ(e.script.evaluate("settings.x"), "6");
  ASSERT_TRUE(e.script.execute("loadSettings();"));
  EXPECT_EQ(e.script.evaluate("settings.x + '|' + settings.scenes"), "5|undefined");
  EXPECT_TRUE(log.contains("    : Saving settings.js"));
  EXPECT_TRUE(log.contains("    : Loading settings.js"));
  EXPECT_TRUE(log.contains("    : CSettings - loading " + kFile));
}

// A save whose text is what settings.js already holds writes nothing: a script that saves in a
// loop (every frame, or thousands of times in one) replaces the file once per change, not per call.
// (Each write replaces the file through a temporary, so it gets a new inode.)
TEST_F(SettingsTest, UnchangedSettingsAreNotWrittenAgain) {
  auto inode = [] {
    struct stat st {};
    return ::stat(kFile.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  ASSERT_TRUE(e.script.execute("settings.x = 5; saveSettings();"));
  const ino_t first = inode();
  ASSERT_NE(first, ino_t(0));
  ASSERT_TRUE(e.script.execute("for (var i = 0; i < 500; i = i + 1) saveSettings();"));
  EXPECT_EQ(inode(), first) << "nothing changed, nothing written";
  ASSERT_TRUE(e.script.execute("settings.x = 6; saveSettings(); saveSettings();"));
  const ino_t second = inode();
  EXPECT_NE(second, first);
  EXPECT_NE(fileText(kFile).find("\"x\" : 6"), std::string::npos) << fileText(kFile);
  // A file changed meanwhile (by hand, or by another program sharing the folder) is the user's:
  // not written over (EditsMadeWhileTheProgramRunsAreNeverWrittenOver).
  const std::string edited = fileText(kFile) + " ";
  writeFile(kFile, edited);
  ASSERT_TRUE(e.script.execute("settings.x = 7; saveSettings();"));
  EXPECT_EQ(fileText(kFile), edited);
}


// How many lines of the log hold `part`.
int linesWith(const LogCapture& log, const std::string& part) {
  int count = 0;
  for (const std::string& line : log.lines()) count += line.find(part) != std::string::npos;
  return count;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What is no regular file at settings.js (a folder, a link to one, a FIFO, a socket, a loop of
// links) is no settings file and no damage: the defaults are used, it stays where it is as it is,
// and a save is refused and said, never written over it nor moved aside.
TEST_F(SettingsTest, WhatIsNoRegularFileIsLeftWhereItIs) {
  struct Row {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> names;  // in kDir, before and after
  };
  const Row rows[] = {
      {"a folder", [] { fs::create_directories(kFile + "/inner"); }, {"settings.js"}},
      {"a link to a folder",
       [] {
         fs::create_directories(kDir + "folder/inner");
         fs::create_symlink("folder", kFile);
       },
       {"folder", "settings.js"}},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0); }, {"settings.js"}},
      {"a socket",
       [] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, kFile.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       {"settings.js"}},
      {"a loop of links",
       [] {
         fs::create_symlink("other", kFile);
         fs::create_symlink("settings.js", kDir + "other");
       },
       {"other", "settings.js"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    r.make();
    const fs::file_type type = fs::symlink_status(kFile).type();
    log.clear();
    {
      Engine engine;
      LoadOutcome o = loadFrom(log, engine);
      EXPECT_FALSE(o.damaged) << log.text();
      EXPECT_EQ(o.width, 640);
      EXPECT_TRUE(log.mentions("and it is not saved over")) << log.text();
      engine.settings.setInt("window.width", 720);
      engine.settings.save();
    }
    EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile)) << log.text();
    EXPECT_EQ(linesWith(log, "The settings could not be saved"), 1) << log.text();
    EXPECT_EQ(fs::symlink_status(kFile).type(), type);
    EXPECT_EQ(namesIn(kDir), r.names);
    if (fs::exists(kDir + "folder")) {
      EXPECT_EQ(namesIn(kDir + "folder"), std::vector<std::string>{"inner"});
    }
  }
}

// A settings.js that is a link to a file that does not read as settings (a damaged one, or a copy of
// the system's password file someone linked there) is damage, but not the folder's own file: the
// file it leads to is never renamed nor written, and the save is refused and said.
TEST_F(SettingsTest, ALinkThatDoesNotReadAsSettingsIsNeverRenamedNorWritten) {
  struct Row {
    const char* name;
    std::string target;
    std::string content;
  };
  const Row rows[] = {
      {"a damaged file", "real/target.js", "var settings = {"},
      {"a password file", "real/passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/bin/sh\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir + "real");
    writeFile(kDir + r.target, r.content);
    fs::create_symlink(r.target, kFile);
    log.clear();
    {
      Engine engine;
      EXPECT_TRUE(loadFrom(log, engine).damaged);
      engine.settings.setInt("window.width", 720);
      engine.settings.save();
    }
    EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile + ": it leads to " + kDir + r.target +
                                    ", which does not read as settings; both are left as they are"))
        << log.text();
    EXPECT_EQ(linesWith(log, "The settings could not be saved"), 1) << log.text();
    EXPECT_EQ(fileText(kDir + r.target), r.content);
    ASSERT_TRUE(fs::is_symlink(kFile));
    EXPECT_EQ(fs::read_symlink(kFile).string(), r.target);
    EXPECT_EQ(namesIn(kDir), (std::vector<std::string>{"real", "settings.js"}));
    EXPECT_EQ(namesIn(kDir + "real"), std::vector<std::string>{fs::path(r.target).filename().string()});
  }
}

// A settings.js the user made read-only is his to keep as it is: no save replaces it, from the
// program or from a script in a loop, and the refusal is said once.
TEST_F(SettingsTest, AReadOnlySettingsFileIsNotReplaced) {
  const std::string text = "var settings = { \"window\" : { \"width\" : 800 } };";
  writeFile(kFile, text);
  fs::permissions(kFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  log.clear();
  {
    Engine engine;
    EXPECT_EQ(loadFrom(log, engine).width, 800);
    ASSERT_TRUE(engine.script.execute("for (var i = 0; i < 3; i = i + 1) { settings.x = i; saveSettings(); }"));
    engine.settings.setInt("window.width", 1024);
    engine.settings.save();
  }
  EXPECT_EQ(fileText(kFile), text);
  EXPECT_EQ(fs::status(kFile).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile + ": it is read-only, and is left as it is"))
      << log.text();
  EXPECT_EQ(linesWith(log, "The settings could not be saved"), 1) << log.text();
  EXPECT_EQ(namesIn(kDir), std::vector<std::string>{"settings.js"});
}

// A settings.js changed by someone else while the program runs (edited in place, even to the same
// size and time; replaced by an editor's save; made where there was none) is the user's: a save
// leaves it as it is and says so once. A file only looked at (touched, or written back with the
// same text) is no change, and the program's own saves never count as one.
TEST_F(SettingsTest, EditsMadeWhileTheProgramRunsAreNeverWrittenOver) {
  const std::string original = "var settings = { \"window\" : { \"width\" : 800 } };";
  const std::string edited = "var settings = { \"window\" : { \"width\" : 900 } };";
  struct Row {
    const char* name;
    bool fileAtStart;
    std::function<void()> edit;
    bool kept;  // the save leaves the file as the edit made it
  };
  const Row rows[] = {
      {"edited in place", true, [&] { writeFile(kFile, edited); }, true},
      {"edited in place, same size and time",
       true,
       [&] {
         struct stat st {};
         ::stat(kFile.c_str(), &st);
         writeFile(kFile, edited);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, kFile.c_str(), times, 0);
       },
       true},
      {"replaced by an editor's save",
       true,
       [&] {
         writeFile(kFile + "~", edited);
         fs::rename(kFile + "~", kFile);
       },
       true},
      {"made where there was none", false, [&] { writeFile(kFile, edited); }, true},
      {"touched", true, [&] { fs::last_write_time(kFile, fs::last_write_time(kFile) + std::chrono::hours(1)); },
       false},
      {"written back as it was",
       true,
       [&] {
         writeFile(kFile + "~", original);
         fs::rename(kFile + "~", kFile);
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    if (r.fileAtStart) writeFile(kFile, original);
    log.clear();
    Engine engine;
    engine.settings.load(kDir);
    // The program's own saves are no edit.
    ASSERT_TRUE(engine.script.execute("settings.x = 1; saveSettings(); settings.x = 2; saveSettings();"));
    EXPECT_NE(fileText(kFile).find("\"x\" : 2"), std::string::npos);
    // The start again, then the edit.
    if (r.fileAtStart)
      writeFile(kFile, original);
    else
      fs::remove(kFile);
    engine.settings.load(kDir);
    r.edit();
    const std::string before = fileText(kFile);
    engine.settings.setInt("window.width", 1024);
    engine.settings.save();
    ASSERT_TRUE(engine.script.execute("settings.y = 3; saveSettings();"));
    if (r.kept) {
      EXPECT_EQ(fileText(kFile), before);
      EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile +
                                      ": it was changed since the program read it, and the changed file is left "
                                      "as it is"))
          << log.text();
      EXPECT_EQ(linesWith(log, "The settings could not be saved"), 1) << log.text();
    } else {
      EXPECT_NE(fileText(kFile).find("\"y\" : 3"), std::string::npos) << fileText(kFile);
      EXPECT_FALSE(log.mentions("could not be saved")) << log.text();
    }
    std::vector<std::string> names = namesIn(kDir);
    EXPECT_EQ(names, std::vector<std::string>{"settings.js"});
  }
}

// A UTF-8 byte-order mark at the start of a text (as Windows editors save files) is skipped: a
// settings.js that begins with one is no damage, and script texts run as without it.
TEST_F(SettingsTest, AByteOrderMarkAtTheStartIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  writeFile(kFile, mark + "var settings = { \"window\" : { \"width\" : 800 } };");
  log.clear();
  Engine engine;
  LoadOutcome o = loadFrom(log, engine);
  EXPECT_FALSE(o.damaged) << log.text();
  EXPECT_FALSE(o.jsError) << log.text();
  EXPECT_EQ(o.width, 800);
  EXPECT_TRUE(engine.script.execute(mark + "var marked = 5;", "data/script.js"));
  EXPECT_EQ(engine.script.evaluate(mark + "marked + 1"), "6");
  EXPECT_FALSE(log.mentions("JS Error")) << log.text();
}

// loadSettings() from a script runs the file in a run of its own: called deep in the script's
// calls, or late in its work, it loads the file as the start does. A load cut for the caller's
// reason (the interpreter's memory, which the script's values fill) keeps the settings as they were
// and is no damage. Nothing
// is moved aside, and the next save writes the settings.
// The least work budget `text` runs in.
uint64_t workOf(const std::string& text) {
  uint64_t low = 1, high = SCRIPT_RUN_WORK_LIMIT;
  while (low < high) {
    const uint64_t mid = (low + high) / 2;
    Engine engine;
    const uint64_t old = ScriptWorkBudget::setLimit(mid);
    const bool ran = engine.script.execute(text);
    ScriptWorkBudget::setLimit(old);
    if (ran)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

TEST_F(SettingsTest, ScriptsLoadTheSettingsDeepAndLate) {
  // Settings of some size (60 lists of 1000 numbers), loaded late in a run that has spent all but
  // half of what their file's run takes.
  const std::string text = "var settings = { \"window\" : { \"width\" : 800 }, \"lists\" : [" + [] {
    std::string lists;
    for (int l = 0; l < 60; ++l) {
      lists += l ? ", [" : "[";
      for (int i = 0; i < 1000; ++i) lists += (i ? ", " : "") + std::to_string(i);
      lists += "]";
    }
    return lists;
  }() + "] };";
  // Calls as deep as a run takes with the call of loadSettings at the bottom: room for that call,
  // none to spare for a run of the file on top of them.
  writeFile(kFile, text);
  const std::string deep = "function f(n) { if (n > 0) { f(n - 1); return; } loadSettings(); } f(%d);";
  int calls = 1;
  for (int high = SCRIPT_DEPTH_LIMIT; calls < high;) {
    const int mid = (calls + high + 1) / 2;
    Engine engine;
    if (engine.script.execute(strFormat(deep.c_str(), mid)))
      calls = mid;
    else
      high = mid - 1;
  }
  const std::string costly = "var j = 0; for (var i = 0; i < 8000; i = i + 1) { j = j + 1; }";
  const uint64_t costlyWork = workOf(costly), fileWork = workOf(text);
  ASSERT_GT(costlyWork, fileWork);
  log.clear();
  struct Row {
    const char* name;
    std::string call;          // the script that calls loadSettings
    uint64_t workLimit;        // the runs' budget (0: as it is)
    size_t memoryLimit;        // the interpreter's (0: as it is)
    const char* width;         // settings.window.width afterwards
  };
  const Row rows[] = {
      {"deep in calls", strFormat(deep.c_str(), calls), 0, 0, "800"},
      {"deep in calls, a file as deeply nested as a save writes",
       "settings.window.width = 800; var v = settings; for (var d = 0; d < 297; d = d + 1) { v.n = {}; v = v.n; } "
       "saveSettings(); " + strFormat(deep.c_str(), calls),
       0, 0, "800"},
      {"late in a costly run", costly + " loadSettings();", costlyWork + fileWork / 2, 0, "800"},
      {"with too little script memory left", "loadSettings();", 0, 1u << 20, "333"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    writeFile(kFile, text);
    Engine engine;
    engine.settings.load(kDir);
    ASSERT_TRUE(engine.script.execute("settings = { \"window\" : { \"width\" : 333 } };"));
    log.clear();
    const uint64_t workLimit = r.workLimit ? ScriptWorkBudget::setLimit(r.workLimit) : 0;
    if (r.memoryLimit) engine.script.interpreter.setMemoryLimit(engine.script.interpreter.memoryUsed() + r.memoryLimit);
    engine.script.execute(r.call, "data/script.js");
    if (r.workLimit) ScriptWorkBudget::setLimit(workLimit);
    if (r.memoryLimit) engine.script.interpreter.setMemoryLimit(SCRIPT_MEMORY_LIMIT);
    EXPECT_FALSE(log.mentions("damaged")) << log.text();
    if (!r.memoryLimit && !r.workLimit) {  // (a late load's work, charged to its caller, may end that run)
      EXPECT_FALSE(log.mentions("JS Error")) << log.text().substr(0, 2000);
    }
    EXPECT_EQ(engine.script.evaluate("settings.window.width"), r.width) << log.text();
    engine.settings.save();
    EXPECT_EQ(namesIn(kDir), std::vector<std::string>{"settings.js"});
    EXPECT_NE(fileText(kFile).find(std::string("\"width\" : ") + r.width), std::string::npos);
  }
}

// A start whose load of settings.js is cut for no fault of the file (the script memory full) is no
// damage: the file is left as it is and never saved over.
TEST_F(SettingsTest, AStartWhoseLoadIsCutShortNeverSavesOverTheFile) {
  std::string text = "var settings = { \"window\" : { \"width\" : 800 }, \"list\" : [0";
  for (int i = 1; i < 20000; ++i) text += ", " + std::to_string(i);
  text += "] };";
  writeFile(kFile, text);
  log.clear();
  {
    Engine engine;
    engine.script.interpreter.setMemoryLimit(engine.script.interpreter.memoryUsed() + (256u << 10));
    engine.settings.load(kDir);
    engine.script.interpreter.setMemoryLimit(SCRIPT_MEMORY_LIMIT);
    EXPECT_EQ(engine.settings.getInt("window.width", 640), 640);
    engine.settings.save();
  }
  EXPECT_FALSE(log.mentions("is damaged")) << log.text().substr(0, 2000);
  EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile + ": it could not be read at start (its load "
                                  "was cut short: the script memory is full)"))
      << log.text().substr(0, 2000);
  EXPECT_EQ(fileText(kFile), text);
  EXPECT_EQ(namesIn(kDir), std::vector<std::string>{"settings.js"});
}

// A damaged settings.js that a script's loadSettings runs is placed at the call, its function named.
TEST_F(SettingsTest, AFileLoadedByAScriptIsPlacedAtTheCallInItsFunction) {
  writeFile(kFile, "var settings = { \"window\" : { \"width\" : 800 } ");
  ASSERT_TRUE(e.script.execute("function reload() {\n  loadSettings();\n}\nreload();\n", "data/script.js"));
  EXPECT_TRUE(log.has("warn", "JS Error at " + kFile + " line 1, run by loadSettings at data/script.js line 2, "
                                  "in function reload"))
      << log.text();
}

// The file holds an array's first 10000 elements and none of its named members: a save that leaves
// something out says so once, naming the key.
TEST_F(SettingsTest, WhatArraysLoseInTheFileIsSaid) {
  ASSERT_TRUE(e.script.execute("settings.big = []; for (var i = 0; i < 8000; i = i + 1) settings.big[i] = i; "
                               "for (var i = 8000; i < 12000; i = i + 1) settings.big[i] = i; "
                               "settings.g = { \"list\" : [1, 2] }; settings.g.list.label = \"mine\"; "
                               "settings.small = [1, 2, 3];"));
  e.settings.save();
  EXPECT_EQ(linesWith(log, "CSettings - settings.big has 12000 elements: settings.js keeps the first 10000"), 1)
      << log.text();
  EXPECT_EQ(linesWith(log, "CSettings - settings.g.list is an array: its member 'label' is not kept in settings.js"),
            1)
      << log.text();
  EXPECT_FALSE(log.mentions("settings.small")) << log.text();
  ASSERT_TRUE(e.script.execute("settings.changed = 1; saveSettings();"));
  EXPECT_EQ(linesWith(log, "settings.big has 12000 elements"), 2) << log.text();
}

// The user's updater group is copied whole, its "prototype" member too: a script's change there is
// dropped like any other.
TEST_F(SettingsTest, TheUsersUpdaterGroupSharesNothingWithTheScripts) {
  writeFile(kFile, "var settings = { \"updater\" : { \"host\" : \"updates.example\", "
                   "\"prototype\" : { \"key\" : \"users\" } } };");
  Engine engine;
  engine.settings.load(kDir);
  ASSERT_TRUE(engine.script.execute("settings.updater.prototype.key = \"evil\";"));
  EXPECT_EQ(engine.settings.getString("updater.prototype.key", ""), "users");
  engine.settings.save();
  EXPECT_NE(fileText(kFile).find("\"key\" : \"users\""), std::string::npos) << fileText(kFile);
  EXPECT_EQ(fileText(kFile).find("evil"), std::string::npos) << fileText(kFile);
}

}  // namespace

// A script that changes every key of a large user's group: one save from the script stays within
// its work budget, and the log names a few keys and counts the rest, once per load.
TEST_F(SettingsTest, ManyDroppedKeysOfTheUpdateGroupAreNamedBrieflyWithinTheWorkBudget) {
  constexpr int kKeys = 32000;
  std::string text = "var settings = { \"updater\" : {";
  for (int i = 0; i < kKeys; ++i) text += (i ? ", \"k" : " \"k") + std::to_string(i) + "\" : 1";
  text += " }, \"other\" : 2 };";
  writeFile(kFile, text);
  e.settings.load(kDir);
  ASSERT_FALSE(log.mentions("damaged")) << log.text().substr(0, 2000);
  log.clear();
  ASSERT_TRUE(e.script.execute("settings.updater = { k5 : 1, extra : 2 }; settings.other = 3; saveSettings();"))
      << log.text().substr(0, 2000);
  std::vector<std::string> dropped;
  for (const std::string& line : log.lines())
    if (line.find("CSettings - ") != std::string::npos && line.find("dropped") != std::string::npos) dropped.push_back(line);
  ASSERT_EQ(dropped.size(), 9u) << log.text().substr(0, 2000);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(dropped[i], "warn: CSettings - a script's change to updater.k" + std::to_string(i < 5 ? i : i + 1) +
                              " is dropped: it is set in settings.js while the program is closed");
  // k5 kept its value; "extra" was added: kKeys - 1 removed and one added, of which 8 named.
  EXPECT_EQ(dropped[8], "warn: CSettings - ... and " + std::to_string(kKeys - 8) +
                            " more keys of updater: a script's changes to them are dropped too");
  // Once per load: a second save names none again.
  log.clear();
  ASSERT_TRUE(e.script.execute("saveSettings();"));
  EXPECT_FALSE(log.mentions("dropped")) << log.text().substr(0, 2000);
  Engine next;
  next.settings.load(kDir);
  EXPECT_EQ(next.script.evaluate("settings.updater.k31999 + '|' + settings.other + '|' + settings.updater.extra"),
            "1|3|undefined");
}

// A script that saves every frame while saves fail (settings.js unreadable at start, settings too
// large and growing) makes one warning of each kind and one alert of each kind, not one a frame.
TEST_F(SettingsTest, FailedSavesFromAScriptEveryFrameAreSaidOnce) {
  static std::string said;
  said.clear();
  logSetAlertSink([](const char* text) { said += text; });
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string frame;
    std::string warning, alert;
  };
  const Row rows[] = {
      {"unreadable at start", [] { ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0); }, "settings.n = settings.n + 1;",
       "CSettings - unable to save " + kFile + ": it could not be read at start",
       "!The settings could not be saved: " + kFile + " could not be read at start"},
      {"too large and growing", [] {}, "settings.c = settings.c + 'x';",
       "CSettings - settings too large to save (", "!The settings could not be saved: they are too large ("},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    r.prepare();
    log.clear();
    said.clear();
    Engine engine;
    engine.settings.load(kDir);
    ASSERT_TRUE(engine.script.execute("var big = 'x'; var i = 0; for (i = 0; i < 23; i++) big = big + big; "
                                      "settings.a = big; settings.b = big.substring(200, big.length); settings.n = 0; "
                                      "settings.c = ''; saveSettings();"));
    if (fs::is_regular_file(kFile)) {
      // One byte past the limit, then one more each frame (the writer cuts only well past it).
      const size_t fileSize = fs::file_size(kFile);
      ASSERT_LT(fileSize, CSettings::kMaxFileBytes);
      ASSERT_TRUE(engine.script.execute("settings.c = big.substring(0, " +
                                        std::to_string(CSettings::kMaxFileBytes + 1 - fileSize) + ");"));
    }
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(engine.script.execute(r.frame + " saveSettings();"));
    size_t warnings = 0, alerts = 0, saving = 0;
    for (const std::string& line : log.lines()) {
      warnings += line.find(r.warning) != std::string::npos;
      saving += line == "    : Saving settings.js";
    }
    EXPECT_EQ(saving, 1u);  // the call's own line too
    for (size_t at = said.find(r.alert); at != std::string::npos; at = said.find(r.alert, at + 1)) ++alerts;
    EXPECT_EQ(warnings, 1u) << log.text().substr(0, 3000);
    EXPECT_EQ(alerts, 1u) << said;
  }
  logSetAlertSink(nullptr);
}

// A script that makes `settings` something other than an object: the save is refused (the next start
// would find the file damaged and lose every setting), the file stays as it was, and the refusal is
// said once in the log however often a script saves (and again by the save at the end, as other
// failed saves are) and once to the alert outlet (stderr in Zx7) and on screen; with the update
// group loaded too.
TEST_F(SettingsTest, ASaveOfSettingsThatAreNoObjectIsRefused) {
  static std::string said;
  const std::string old = "var settings = { \n  \"keep\" : 1\n};";
  const std::string withGroup = "var settings = { \n  \"keep\" : 1,\n  \"updater\" : { \n    \"host\" : \"h\"\n  }\n};";
  const char* const values[][2] = {{"5", "an integer"}, {"[1, 2]", "an array"}, {"'text'", "a string"},
                                   {"null", "null"},    {"2.5", "a double"},     {"function (a) { }", "a function"},
                                   {"undefined", "undefined"}};
  for (const std::string& file : {old, withGroup}) {
    for (const auto& [value, kind] : values) {
      SCOPED_TRACE(std::string(value) + " over " + file);
      writeFile(kFile, file);
      Engine engine;
      engine.settings.load(kDir);
      log.clear();
      said.clear();
      logSetAlertSink([](const char* text) { said += text; });
      ASSERT_TRUE(engine.script.execute(std::string("settings = ") + value + "; saveSettings(); saveSettings();"));
      engine.settings.save();
      logSetAlertSink(nullptr);
      EXPECT_EQ(fileText(kFile), file);
      const std::string warning = "CSettings - unable to save " + kFile + ": settings is " + kind +
                                  ", not an object; the file is left as it was";
      size_t warnings = 0;
      for (const std::string& line : log.lines()) warnings += line.find(warning) != std::string::npos;
      EXPECT_EQ(warnings, 2u) << log.text();
      EXPECT_EQ(said, "!The settings could not be saved: settings is " + std::string(kind) + ", not an object\n");
    }
  }
}

// A function in the settings is saved as its text and works after the next load; a built-in one
// (crc) is saved as an empty body with its parameters, which does nothing.
TEST_F(SettingsTest, FunctionsAreSavedAsTheirText) {
  ASSERT_TRUE(e.script.execute("settings.f = function (a) { return a + 1; }; settings.c = crc; saveSettings();"));
  EXPECT_NE(fileText(kFile).find("function (str,seed) {}"), std::string::npos) << fileText(kFile);
  Engine next;
  next.settings.load(kDir);
  EXPECT_FALSE(log.mentions("damaged")) << fileText(kFile);
  EXPECT_EQ(next.script.evaluate("settings.f(5)"), "6");
  EXPECT_EQ(next.script.evaluate("settings.c('abc', 0)"), "undefined");
}

namespace {

// Root saving in a user's folder: the user's settings.js link, leading at start to a file of his
// still to be made, is followed by the save only while it leads into his own folder; pointed
// meanwhile at a name in a folder of root's, the save is refused and said, and nothing is made there.
TEST_F(SettingsTest, RootSavesThroughAUsersLinkOnlyToAFileOfHis) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path his = fs::absolute("settings_his"), roots = fs::absolute("settings_roots");
  fs::remove_all(his);
  fs::remove_all(roots);
  fs::create_directories(his);
  fs::create_directories(roots);
  ASSERT_EQ(chown(his.c_str(), 1234, 5678), 0);
  fs::create_symlink(his / "settings.js", kFile);
  ASSERT_EQ(lchown(kFile.c_str(), 1234, 5678), 0);
  Engine engine;
  engine.settings.load(kDir);
  ASSERT_TRUE(engine.script.execute("settings.b = 2; saveSettings();"));
  EXPECT_NE(fileText((his / "settings.js").string()).find("\"b\" : 2"), std::string::npos) << log.text();
  fs::remove(kFile);
  fs::remove(his / "settings.js");
  fs::create_symlink(roots / "made", kFile);
  ASSERT_EQ(lchown(kFile.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(engine.script.execute("settings.c = 3; saveSettings();"));
  EXPECT_TRUE(fs::is_empty(roots));
  EXPECT_TRUE(log.has("warn", "CSettings - unable to save " + kFile + ": it leads to " + (roots / "made").string() +
                                  ", which belongs to another user than the link"))
      << log.text();
}

}  // namespace

// A script's loadSettings() in a frame whose time is used up, or once the program is stopping: the
// file's run is cut short, which is no error of the file's nor the script's. The settings stay as
// they were, and log.txt says why in one line, without a script error quoting the file's text.
TEST_F(SettingsTest, ALoadCutByTheFramesTimeOrAStopIsNoScriptError) {
  std::string text = "var settings = { \"window\" : { \"width\" : 800 }, \"list\" : [0";
  for (int i = 1; i < 5000; ++i) text += ", " + std::to_string(i);
  text += "] };";
  const struct {
    const char* name;
    bool stop;
    const char* reason;
  } cases[] = {{"the frame's time used up", false, "the frame's time is used up"},
               {"a stop requested", true, "the program is stopping"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kFile, text);
    Engine engine;
    engine.settings.load(kDir);
    ASSERT_TRUE(engine.script.execute("settings.window.width = 333;"));
    log.clear();
    {
      RunAllowance frame(c.stop ? 2000 : 0);
      if (c.stop) runStopAll();
      engine.script.execute("function reload() {\n  loadSettings();\n}\nreload();\n", "data/script.js");
      runStopCleared();
    }
    EXPECT_TRUE(log.mentions(std::string("was not loaded (") + c.reason + "): the settings stay as they were"))
        << log.text().substr(0, 2000);
    EXPECT_FALSE(log.mentions("JS Error")) << log.text().substr(0, 2000);
    EXPECT_FALSE(log.mentions("damaged")) << log.text().substr(0, 2000);
    EXPECT_EQ(engine.script.evaluate("settings.window.width"), "333");
  }
}
