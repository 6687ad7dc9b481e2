// The update client against the loopback HTTP server: the request as sent, installation of signed
// packages, every way a list or a download can go wrong, names that try to leave the base folder,
// deletions only on the key's word, files replaced only under names it signed, and the checksum of
// archives on disk and long lists spread over frames. Every run is bounded in frames, and the
// servers give up by themselves after their deadline.
#include "core/Updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/SigningKey.h"
#include "ScriptTestHost.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "lumpackWriter.h"
#include "platform/Clock.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpTestServer;
using testsupport::RefusedPort;
using testsupport::ServerScript;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A content archive whose members are (name, text) pairs.
std::string archive(const std::vector<std::pair<std::string, std::string>>& members) {
  LumpackArchive a;
  for (const auto& [name, text] : members) {
    LumpackMember m;
    m.name = name;
    m.data.assign(text.begin(), text.end());
    a.members.push_back(std::move(m));
  }
  LumpackBytes bytes = lumpackBuild(a);
  return std::string(bytes.begin(), bytes.end());
}

// The visualiser as the update client sees it: a real script object and settings, a fake GL
// context, and a record of what the client asked for. deleteArchive unmounts and deletes at once.
class UpdaterHost : public IUpdaterHost {
public:
  UpdaterHost() : script(&scriptHost), settings(&script, &scriptHost) {}

  CSettings* getSettingsObject() const override { return const_cast<CSettings*>(&settings); }
  std::string evaluateScript(const std::string& code) override { return script.evaluate(code); }
  bool executeScript(const std::string& code) override { return script.execute(code); }
  void logToDisplay(const std::string& text) override { display.push_back(text); }
  std::string getPluginType() const override { return "STANDALONE"; }
  const char* getGLString(unsigned name) override {
    auto it = gl.find(name);
    return it == gl.end() ? nullptr : it->second.c_str();
  }
  void queueXMLFiles(const std::vector<std::string>& names) override {
    queued.insert(queued.end(), names.begin(), names.end());
  }
  void deleteArchive(const std::string& name) override {
    deleted.push_back(name);
    std::string path = vfileGetFileSystem()->getBaseDir() + name;
    vfileGetFileSystem()->removeArchive(path);
    std::remove(path.c_str());
  }

  bool displayed(const std::string& text) const {
    return std::find(display.begin(), display.end(), text) != display.end();
  }

  scripttest::RecordingHost scriptHost;
  CScript script;
  CSettings settings;
  std::map<unsigned, std::string> gl;
  std::vector<std::string> display, queued, deleted;
};

const char kHook[] = "var hookRuns = 0; function onUpdaterDownloaded() { hookRuns = hookRuns + 1; }";

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    vfileResetForTests();
    fs::remove_all("upd");
    fs::create_directories("upd/base");
    base = fs::absolute("upd/base").string() + "/";
    outside = fs::absolute("upd").string() + "/";
    writeFile(outside + "sentinel.lumarch", "outside the base folder");
    oldArchive1 = archive({{"data/old1.txt", "one"}});
    writeFile(base + "old1.lumarch", oldArchive1);
    writeFile(base + "old-2.lumarch", archive({{"data/old2.txt", "two"}}));
    writeFile(base + "older.zip", "not an archive of ours");
    writeFile(base + "settings.js", "var settings = {};");
    writeFile(base + "log.txt", "log");
    newArchive = archive({{"scenes/new.xml", "<Scenes/>"}, {"data/new.txt", "fresh"}});
    ASSERT_TRUE(host.script.execute(kHook));
  }
  void TearDown() override {
    updater.reset();
    vfileResetForTests();
  }
  // The next case of a table: no client, no mounted archive, nothing logged or recorded.
  void nextCase() {
    updater.reset();
    vfileResetForTests();
    log.clear();
    host.deleted.clear();
    host.queued.clear();
  }

  // Mounts the base folder and makes the client (once the test has laid out its files).
  void start(const std::string& serverHost, bool withKey = true) {
    vfileInit(base);
    host.settings.setString("updater.host", serverHost);
    if (withKey) host.settings.setString("updater.public_key", key.publicHex());
    updater = std::make_unique<CUpdater>(&host);
  }

  // One update run from restart to idle; false when it did not end within the frames.
  bool runToIdle(int maxFrames = 4000) {
    updater->restart();
    return testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; },
                                  maxFrames);
  }

  std::string package(const std::string& file, const std::string& url, const std::string& bytes,
                      const std::string& extra = "") const {
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", crcCalc(bytes.data(), static_cast<int>(bytes.size()), 0));
    return "<Package><Url>" + url + "</Url><File>" + file + "</File><Size>" + std::to_string(bytes.size()) +
           "</Size><CRC>" + crc + "</CRC><Signature>" + key.sign(bytes) + "</Signature>" + extra + "</Package>";
  }

  // "OldPackages" naming these files, signed by `signer` over "Vireluma OldPackages\n" and each
  // name followed by "\n" (unsigned without one).
  static std::string oldPackages(const std::vector<std::string>& names, const SigningKey* signer) {
    std::string signedText = "Vireluma OldPackages\n", items;
    for (const std::string& name : names) {
      signedText += name + "\n";
      items += "<OldPackage><File>" + name + "</File></OldPackage>";
    }
    std::string signature = signer ? "<Signature>" + signer->sign(signedText) + "</Signature>" : "";
    return "<OldPackages>" + signature + items + "</OldPackages>";
  }

  // A package's "Replaces" with its signature over "Vireluma Replaces\n", file, "\n", pattern, "\n".
  std::string replaces(const std::string& file, const std::string& pattern, const std::string& signedFile = "",
                       const std::string& signedPattern = "") const {
    std::string text = "Vireluma Replaces\n" + (signedFile.empty() ? file : signedFile) + "\n" +
                       (signedPattern.empty() ? pattern : signedPattern) + "\n";
    return "<Replaces>" + pattern + "</Replaces><ReplacesSignature>" + key.sign(text) + "</ReplacesSignature>";
  }

  // A package's "FileSignature": the key's signature over "Vireluma File\n", the file name, "\n",
  // the package's Signature as lower-case hex digits, "\n".
  std::string fileSignature(const std::string& file, const std::string& signatureHex,
                            const SigningKey* signer = nullptr) const {
    std::string lower = signatureHex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "<FileSignature>" + (signer ? *signer : key).sign("Vireluma File\n" + file + "\n" + lower + "\n") +
           "</FileSignature>";
  }
  // package() that may write over the file of its name: signed for that name.
  std::string replacingPackage(const std::string& file, const std::string& url, const std::string& bytes,
                               const std::string& extra = "") const {
    return package(file, url, bytes, fileSignature(file, key.sign(bytes)) + extra);
  }

  static std::string list(const std::string& packages, const std::string& rest = "") {
    return "<?xml version=\"1.0\"?><xml><Packages>" + packages + "</Packages>" + rest + "</xml>";
  }

  int hookRuns() { return std::atoi(host.script.evaluate("hookRuns").c_str()); }

  // Files of the base folder that a failed download could have left behind.
  std::vector<std::string> strayTemporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }

  LogCapture log;
  SigningKey key;
  UpdaterHost host;
  std::unique_ptr<CUpdater> updater;
  std::string base, outside, oldArchive1, newArchive;
};

TEST(UpdaterNames, PlainArchiveNamesOnly) {
  struct Case {
    const char* name;
    bool archive, plain;
  } cases[] = {
      {"new.lumarch", true, true},          {"a&b <1>.lumarch", true, true}, {"..lumarch", true, true},
      {".lumarch", true, false},            {"../x.lumarch", true, false},   {"a/b.lumarch", true, false},
      {"a\\b.lumarch", true, false},        {"/tmp/x.lumarch", true, false}, {"c:x.lumarch", true, false},
      {"x.lumarch\n", false, false},        {"a\tb.lumarch", true, false},   {"settings.js", false, false},
      {"new.LUMARCH", false, false},        {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isArchiveFile(c.name), c.archive) << c.name;
    EXPECT_EQ(isPlainArchiveName(c.name), c.plain) << c.name;
  }
}

TEST_F(UpdaterTest, RequestCarriesTheInstallationEscapedAndMessagesStayUntilAReply) {
  writeFile(base + "a&b.lumarch", "abc");
  host.gl = {{0x1F00, "V&Co"}, {0x1F01, "R<1>"}, {0x1F02, "4.5"}};  // no extension string
  ASSERT_TRUE(host.script.execute("function getUpdaterInfo() { return 'ram=\"512\" & more'; }"));
  ASSERT_TRUE(host.script.execute("settings.scenes = {}; settings.scenes.spin = {time: 2, frames: 3};"));
  host.settings.addMessage("warn:first & <last>");
  HttpTestServer server({ServerScript().readRequest().waitForClose(), ServerScript::replyWith(list(""))},
                        {std::chrono::seconds(20)});
  start(server.host());

  // The first run ends without a reply (the server never answers): the messages are kept.
  FakeClock clock(1000);
  host.settings.setInt("updater.http_timeout", 1);
  updater->restart();
  ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); },
                                     [&] { return server.request(0).size() == updater->http.request.size(); }));
  std::string xml =
      "<xml><Version>1.67</Version><OS>WINDOWS</OS><JavaScript>ram=&quot;512&quot; &amp; more</JavaScript>"
      "<Plugin>STANDALONE</Plugin><Hardware>    <Vendor>V&amp;Co</Vendor>    <Renderer>R&lt;1&gt;</Renderer>"
      "    <Version>4.5</Version>    <Extensions></Extensions></Hardware><Lumarchs>"
      "<Lumarch size=\"3\">a&amp;b.lumarch</Lumarch><Lumarch size=\"" +
      std::to_string(readFile(base + "old-2.lumarch").size()) + "\">old-2.lumarch</Lumarch><Lumarch size=\"" +
      std::to_string(oldArchive1.size()) +
      "\">old1.lumarch</Lumarch></Lumarchs><Scenes><Scene id=\"spin\" time=\"2\" frames=\"3\"/></Scenes>"
      "<Messages><Message>warn:first &amp; &lt;last&gt;</Message></Messages></xml>";
  std::string body = "upload=" + CHttp::urlEncode(xml);
  std::string expected = "POST /update/update.php HTTP/1.0\r\nHost: " + server.host() +
                         "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
  EXPECT_EQ(server.request(0), expected);
  EXPECT_EQ(updater->http.timeout, 1000);
  clock.advance(1001);
  ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; }));
  EXPECT_TRUE(log.mentions("Connection Timed out in RECEIVE"));
  EXPECT_TRUE(log.mentions("CUpdater: No <xml> tag found in update list"));
  EXPECT_TRUE(host.displayed("Unable to connect to server..."));
  EXPECT_EQ(host.settings.getMessagesXML(), "<Messages><Message>warn:first &amp; &lt;last&gt;</Message></Messages>");
  EXPECT_NE(host.settings.getScenesXML(), "<Scenes></Scenes>");
  EXPECT_EQ(hookRuns(), 1) << "the hook runs after a failed run too";
  EXPECT_FALSE(log.mentions("Files downloaded successfully"));

  // The second run gets an answer: statistics and messages have reached the server.
  ASSERT_TRUE(runToIdle());
  EXPECT_NE(server.request(1).find(CHttp::urlEncode("<Message>warn:first")), std::string::npos);
  EXPECT_EQ(host.settings.getMessagesXML(), "<Messages></Messages>");
  EXPECT_EQ(host.settings.getScenesXML(), "<Scenes></Scenes>");
  EXPECT_EQ(hookRuns(), 2);
  EXPECT_TRUE(server.finish());
}

TEST_F(UpdaterTest, BetaPathAndAnEmptyMessageList) {
  HttpTestServer server({ServerScript::replyWith(list(""))});
  start(server.host());
  host.settings.setInt("BETA", 1);
  ASSERT_TRUE(runToIdle());
  std::string request = server.request(0);
  EXPECT_EQ(request.rfind("POST /updatebeta/update.php HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(request.find(CHttp::urlEncode("</Lumarchs><Messages></Messages></xml>")), std::string::npos)
      << "no statistics, no messages";
}

TEST_F(UpdaterTest, WithoutAServerTheClientStaysIdle) {
  start("");
  host.settings.addMessage("warn:kept");
  ASSERT_TRUE(runToIdle(3));
  EXPECT_TRUE(log.mentions("CUpdater: No update server is set (updater.host), nothing to do"));
  EXPECT_FALSE(updater->http.isBusy());
  EXPECT_EQ(hookRuns(), 0);
  EXPECT_EQ(host.settings.getMessagesXML(), "<Messages><Message>warn:kept</Message></Messages>");
}

TEST_F(UpdaterTest, SignedPackageIsInstalledMountedAndReplacesItsPredecessors) {
  HttpTestServer files({ServerScript::replyWith(newArchive)});
  std::string url = "http://" + files.host() + "/files/new.lumarch";
  // Kept verbatim in CDATA: line breaks and "<" reach the script as signed.
  std::string script = "installedBy = 'reply';\nif (1 < 2)\n  installedBy = installedBy + '<ok>';";
  HttpTestServer server({ServerScript::replyWith(list(
      package("new.lumarch", url, newArchive, replaces("new.lumarch", "old*.lumarch")),
      oldPackages({"gone.lumarch", "absent.lumarch"}, &key) +
          "<Software><Version>1.68</Version><JavaScript><![CDATA[" + script +
          "]]></JavaScript><JavaScriptSignature>" + key.sign(script) +
          "</JavaScriptSignature></Software><Messages><Message>Hello &amp; welcome</Message><Message/></Messages>"))});
  writeFile(base + "gone.lumarch", archive({{"data/gone.txt", "x"}}));
  start(server.host());
  ASSERT_TRUE(runToIdle());

  EXPECT_EQ(readFile(base + "new.lumarch"), newArchive);
  EXPECT_TRUE(vfileExists("data/new.txt")) << "mounted";
  EXPECT_EQ(host.queued, std::vector<std::string>({"scenes/new.xml"}));
  EXPECT_EQ(host.deleted, std::vector<std::string>({"old-2.lumarch", "old1.lumarch", "gone.lumarch"}));
  for (const char* kept : {"new.lumarch", "older.zip", "settings.js", "log.txt"})
    EXPECT_TRUE(fs::exists(base + kept)) << kept;
  EXPECT_FALSE(fs::exists(base + "old1.lumarch"));
  EXPECT_EQ(host.script.evaluate("installedBy"), "reply<ok>");
  EXPECT_TRUE(host.displayed("A new version (1.68) of Vireluma is available from vireluma.org!"));
  EXPECT_TRUE(host.displayed("Hello & welcome"));
  EXPECT_TRUE(log.mentions(":Downloading file new.lumarch"));
  EXPECT_TRUE(log.mentions(":Files downloaded successfully"));
  EXPECT_EQ(hookRuns(), 1);
  EXPECT_TRUE(strayTemporaries().empty());
  EXPECT_EQ(files.request(0).rfind("POST /files/new.lumarch HTTP/1.0\r\n", 0), 0u);
  EXPECT_TRUE(files.finish());
  EXPECT_TRUE(server.finish());
}

// Each bad download leaves the disk as it was: an older copy stays, a missing file stays missing.
TEST_F(UpdaterTest, BadDownloadsChangeNothingOnDisk) {
  SigningKey stranger;
  std::string half = newArchive.substr(0, newArchive.size() / 2);
  struct Case {
    const char* what;
    std::string reply;           // the whole HTTP reply of the file server
    std::string sizeAndCrc;      // replaces the package's own Size and CRC when not "keep"
    std::string signature;       // "" keeps the right one
    std::string logged;
  } cases[] = {
      {"wrong size", "", "<Size>" + std::to_string(newArchive.size() + 1) + "</Size>", "", "isn't the right size"},
      {"wrong CRC", "", "<CRC>0x12345678</CRC>", "", "doesn't have correct CRC"},
      {"truncated body",
       "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newArchive.size()) + "\r\n\r\n" + half, "none", "",
       "did not arrive whole"},
      {"404 page", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "none", "", "HTTP status 404"},
      {"no header block", newArchive, "none", "", "HTTP status 0"},
      {"bad signature", "", "keep", stranger.sign(newArchive), "does not carry a valid signature"},
      {"malformed signature", "", "none", "00zz", "does not carry a valid signature"},
      // A body far past its Size is cut at Size plus the header allowance, not kept whole.
      {"body past its size",
       "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newArchive.size() + (1 << 20)) + "\r\n\r\n" +
           newArchive + std::string(1 << 20, 'x'),
       "keep", "", "reply larger than " + std::to_string(newArchive.size() + CUpdater::kHeaderAllowance) + " bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    bool oldCopy = c.sizeAndCrc != "none";
    if (oldCopy) writeFile(base + "new.lumarch", oldArchive1);  // an older version with other bytes
    std::string reply = c.reply.empty() ? "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newArchive.size()) +
                                              "\r\n\r\n" + newArchive
                                        : c.reply;
    HttpTestServer files({ServerScript::reply(reply)});
    std::string entry = package("new.lumarch", "http://" + files.host() + "/new.lumarch", newArchive);
    if (c.sizeAndCrc == "none") {
      entry.replace(entry.find("<Size>"), entry.find("<Signature>") - entry.find("<Size>"), "");
    } else if (c.sizeAndCrc != "keep") {
      std::string tag = c.sizeAndCrc.substr(0, c.sizeAndCrc.find('>') + 1);
      std::string close = "</" + tag.substr(1);
      size_t at = entry.find(tag);
      entry.replace(at, entry.find(close) + close.size() - at, c.sizeAndCrc);
    }
    if (!c.signature.empty()) {
      size_t at = entry.find("<Signature>") + 11;
      entry.replace(at, entry.find("</Signature>") - at, c.signature);
    }
    if (oldCopy) {  // signed for the name of the copy it replaces
      size_t at = entry.find("<Signature>") + 11;
      entry.insert(entry.find("</Package>"),
                   fileSignature("new.lumarch", entry.substr(at, entry.find("</Signature>") - at)));
    }
    HttpTestServer server({ServerScript::replyWith(list(entry))});
    if (!updater) start(server.host());
    host.settings.setString("updater.host", server.host());
    int hooksBefore = hookRuns();
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(log.mentions(c.logged)) << log.text();
    EXPECT_TRUE(files.finish());
    if (oldCopy) {
      EXPECT_TRUE(log.mentions("CUpdater: Package 'new.lumarch' already exists but is the wrong size ("));
      EXPECT_EQ(readFile(base + "new.lumarch"), oldArchive1);
    } else {
      EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    }
    EXPECT_TRUE(strayTemporaries().empty());
    EXPECT_FALSE(log.mentions("Files downloaded successfully"));
    EXPECT_TRUE(host.queued.empty());
    EXPECT_EQ(hookRuns(), hooksBefore + 1);
    EXPECT_EQ(files.connectionsServed(), 1);
    fs::remove(base + "new.lumarch");
  }
}

TEST_F(UpdaterTest, UnusableListsEndTheRunWithoutPackages) {
  RefusedPort refused;
  struct Case {
    const char* what;
    std::vector<ServerScript> scripts;
  } cases[] = {
      {"malformed", {ServerScript::replyWith("<xml><Packages><Package><File>a.lumarch</File>")}},
      {"no xml element", {ServerScript::replyWith("<html><body>Welcome</body></html>")}},
      {"empty body", {ServerScript::replyWith("")}},
      {"nested past any parser's stack",
       {ServerScript::replyWith("<xml><Packages>" + [] {
          std::string deep;
          for (int i = 0; i < 500000; ++i) deep += "<a>";
          return deep;
        }())}},
      // Read past its end by a reader handed it as it stands (valgrind shows it).
      {"ending inside a UTF-8 sequence",
       {ServerScript::replyWith("<?xml version=\"1.0\"?><xml><Messages><Message>abc\xF0")}},
      {"closed at once", {ServerScript().readRequest()}},
      // A good list behind more than the list's cap of padding is cut and so unusable.
      {"past the list cap",
       {ServerScript::replyWith(list("", "<Messages><Message>" + std::string(CUpdater::kListBodyCap, 'x') +
                                             "</Message></Messages>"))}},
      {"refused port", {}},
  };
  start("unset");
  host.settings.addMessage("warn:kept");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    host.display.clear();
    HttpTestServer server(std::move(c.scripts));
    host.settings.setString("updater.host",
                            std::string(c.what) == "refused port" ? "127.0.0.1:" + std::to_string(refused.port())
                                                                  : server.host());
    int hooksBefore = hookRuns();
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(log.mentions("CUpdater: No <xml> tag found in update list"));
    EXPECT_TRUE(host.displayed("Unable to connect to server..."));
    EXPECT_EQ(hookRuns(), hooksBefore + 1);
    EXPECT_FALSE(log.mentions("Files downloaded successfully"));
    EXPECT_FALSE(fs::exists(base + "a.lumarch"));
    EXPECT_EQ(host.settings.getMessagesXML(), "<Messages><Message>warn:kept</Message></Messages>");
  }
}

// What no server sends is refused before the reply is parsed, with one line: attributes (only the
// XML declaration has any), nesting past the parser's stack, and more elements or nodes than the
// fullest list of old packages the list's cap holds (each entry two elements and a text). That
// fullest list is read.
TEST_F(UpdaterTest, RepliesNoServerSendsAreRefusedUnread) {
  const size_t entries = CUpdater::kListBodyCap / std::strlen("<OldPackage><File>.lumarch</File></OldPackage>");
  auto repeat = [](const std::string& part, size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  std::string attributes;
  for (int i = 0; i < 100; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  const struct Case {
    const char* what;
    std::string reply;
    std::string refusal;  // empty: read
  } cases[] = {
      {"attributes on the root", "<?xml version=\"1.0\"?><xml" + attributes + "/>",
       "CUpdater: The update list has attributes on an element; not read"},
      {"an attribute inside", list("<Package id=\"1\"><File>a.lumarch</File></Package>"),
       "CUpdater: The update list has attributes on an element; not read"},
      {"an instruction hiding nesting", "<?x>" + repeat("<a>", 60000),
       "CUpdater: The update list nests deeper than 64 elements; not read"},
      {"one element too many", "<xml>" + repeat("<a/>", 2 * entries) + "</xml>",
       "CUpdater: The update list holds more than " + std::to_string(2 * entries) + " elements; not read"},
      {"one node too many", "<xml>" + repeat("<!---->", 3 * entries) + "</xml>",
       "CUpdater: The update list holds more than " + std::to_string(3 * entries) + " nodes; not read"},
      {"the fullest list of old packages",
       "<xml><OldPackages>" + repeat("<OldPackage><File>.lumarch</File></OldPackage>", entries - 1) +
           "</OldPackages></xml>",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    HttpTestServer server({ServerScript::replyWith(c.reply)});
    start(server.host());
    updater->entriesPerStep = SIZE_MAX;
    ASSERT_TRUE(runToIdle());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return strEndsWith(l, "; not read"); }),
              c.refusal.empty() ? 0 : 1);
    if (c.refusal.empty()) {
      EXPECT_FALSE(log.mentions("CUpdater: No <xml> tag found in update list"));
      EXPECT_TRUE(log.mentions("CUpdater: Old packages not deleted (" + std::to_string(entries - 1) + " files"));
    } else {
      EXPECT_TRUE(log.mentions(c.refusal)) << log.text().substr(0, 2000);
      EXPECT_TRUE(log.mentions("CUpdater: No <xml> tag found in update list"));
    }
  }
}

TEST_F(UpdaterTest, HostileNamesTouchNothingOutsideThePlainArchives) {
  writeFile(base + "keep.lumarch", newArchive);
  fs::create_directory(base + "folder.lumarch");
  fs::create_symlink(outside + "sentinel.lumarch", base + "link.lumarch");
  std::string absolute = outside + "sentinel.lumarch";
  std::string packages;
  for (const std::string& name : {std::string("../sentinel.lumarch"), absolute, std::string("a\\b.lumarch"),
                                  std::string("a/b.lumarch"), std::string("c:x.lumarch"), std::string("settings.js")})
    packages += package(name, "http://127.0.0.1:9/x.lumarch", "evil");
  packages += package("future.lumarch", "http://127.0.0.1:9/x.lumarch", "evil", "<Version>1.68</Version>");
  packages += package("keep.lumarch", "http://127.0.0.1:9/keep.lumarch", newArchive, replaces("keep.lumarch", "*"));
  std::string old = oldPackages({"../sentinel.lumarch", absolute, "settings.js", "log.txt", "folder.lumarch",
                                 "link.lumarch", "a/../old1.lumarch"},
                                &key);
  HttpTestServer server({ServerScript::replyWith(list(packages, old))});
  start(server.host());
  ASSERT_TRUE(runToIdle());

  EXPECT_EQ(readFile(outside + "sentinel.lumarch"), "outside the base folder");
  for (const char* kept : {"keep.lumarch", "older.zip", "settings.js", "log.txt", "link.lumarch"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(base + kept))) << kept;
  EXPECT_TRUE(fs::is_directory(base + "folder.lumarch"));
  EXPECT_EQ(readFile(base + "keep.lumarch"), newArchive);
  EXPECT_EQ(host.deleted, std::vector<std::string>({"old-2.lumarch", "old1.lumarch"})) << "only plain archives";
  EXPECT_TRUE(log.mentions("Update file instructed us to download non-archive file '../sentinel.lumarch'"));
  EXPECT_TRUE(log.mentions("Update file instructed us to download non-archive file 'a\\b.lumarch'"));
  EXPECT_TRUE(log.mentions("Version 1.68 too high"));
  EXPECT_TRUE(log.mentions("CUpdater: Update file instructed us to delete non-lumarch file 'log.txt'"));
  EXPECT_TRUE(log.mentions("CUpdater: Update file instructed us to delete 'folder.lumarch', which is not a regular file"));
  EXPECT_TRUE(log.mentions("CUpdater: Update file instructed us to delete 'link.lumarch', which is not a regular file"));
  EXPECT_TRUE(log.mentions("CUpdater: Package 'keep.lumarch' already exists"));
  EXPECT_FALSE(log.mentions("Download Package"));
  EXPECT_TRUE(strayTemporaries().empty());
}

TEST_F(UpdaterTest, DownloadedCodeNeedsAKeyAndASignature) {
  std::string script = "ranScript = 1;";
  struct Case {
    const char* what;
    bool withKey;
    std::string packageSignature;  // "" drops the element, "good" keeps the right one
    std::string scriptSignature;
    const char* logged;
  } cases[] = {
      {"no key", false, "good", "good", "not installed: no public key is set (updater.public_key)"},
      {"no signature", true, "", "", "not installed: the update list gives no signature for it"},
      {"foreign key", true, "good", "good", "Package 'new.lumarch' not installed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SigningKey other;
    const SigningKey& signer = std::string(c.what) == "foreign key" ? other : key;
    std::string entry = package("new.lumarch", "http://127.0.0.1:9/new.lumarch", newArchive);
    size_t at = entry.find("<Signature>");
    entry.erase(at, entry.find("</Package>") - at);
    if (!c.packageSignature.empty()) entry.insert(at, "<Signature>" + signer.sign(newArchive) + "</Signature>");
    std::string software = "<Software><JavaScript>" + script + "</JavaScript>";
    if (!c.scriptSignature.empty())
      software += "<JavaScriptSignature>" + signer.sign(script) + "</JavaScriptSignature>";
    software += "</Software>";
    HttpTestServer files({ServerScript::replyWith(newArchive)});
    entry.replace(entry.find("http://127.0.0.1:9"), 18, "http://" + files.host());
    HttpTestServer server({ServerScript::replyWith(list(entry, software))});
    nextCase();
    host.settings.setString("updater.public_key", "");
    start(server.host(), c.withKey);
    ASSERT_TRUE(host.script.execute("var ranScript = 0;"));
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(host.script.evaluate("ranScript"), "0");
    EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    if (std::string(c.what) != "foreign key") {
      EXPECT_TRUE(log.mentions(c.logged)) << log.text();
      EXPECT_FALSE(log.mentions("Download Package")) << "nothing is fetched that could not be installed";
      EXPECT_EQ(files.connectionsServed(), 0);
    } else {
      EXPECT_TRUE(log.mentions("does not carry a valid signature"));
      EXPECT_TRUE(log.mentions("The update list's script was not run: its signature is missing or not valid"));
    }
  }
}

TEST_F(UpdaterTest, MalformedKeyTrustsNothing) {
  HttpTestServer server({ServerScript::replyWith(list("", "<Software><JavaScript>ranScript = 1;</JavaScript>"
                                                          "<JavaScriptSignature>00</JavaScriptSignature></Software>"))});
  start(server.host(), false);
  host.settings.setString("updater.public_key", "abc");
  ASSERT_TRUE(host.script.execute("var ranScript = 0;"));
  ASSERT_TRUE(runToIdle());
  EXPECT_TRUE(log.mentions("updater.public_key is not 64 hexadecimal digits"));
  EXPECT_EQ(host.script.evaluate("ranScript"), "0");
}

TEST_F(UpdaterTest, FailedPackagesDoNotStopTheOthers) {
  std::string second = archive({{"scenes/second.xml", "<Scenes/>"}});
  std::string notArchive = "signed, sized and checksummed, but no archive";
  HttpTestServer files({ServerScript::replyWith(newArchive), ServerScript::replyWith(notArchive),
                        ServerScript::replyWith(second)});
  std::string at = "http://" + files.host() + "/";
  std::string badCrc = package("new.lumarch", at + "new.lumarch", newArchive);
  badCrc.replace(badCrc.find("<CRC>") + 5, 10, "0x00000001");
  HttpTestServer server({ServerScript::replyWith(
      list(package("secure.lumarch", "https://example.invalid/secure.lumarch", newArchive) + badCrc +
           package("broken.lumarch", at + "broken.lumarch", notArchive) +
           package("second.lumarch", at + "second.lumarch", second)))});
  start(server.host());
  ASSERT_TRUE(runToIdle());
  EXPECT_TRUE(log.mentions("Package 'secure.lumarch' cannot be fetched from 'https://example.invalid/secure.lumarch'"));
  EXPECT_TRUE(log.mentions("Downloaded archive new.lumarch doesn't have correct CRC (0x"));
  EXPECT_TRUE(log.mentions("CUpdater: No archive broken.lumarch found!!!"));
  EXPECT_TRUE(log.mentions("CUpdater: Removed broken.lumarch, which could not be mounted"));
  EXPECT_FALSE(fs::exists(base + "secure.lumarch"));
  EXPECT_FALSE(fs::exists(base + "new.lumarch"));
  EXPECT_FALSE(fs::exists(base + "broken.lumarch"));
  EXPECT_EQ(readFile(base + "second.lumarch"), second);
  EXPECT_EQ(host.queued, std::vector<std::string>({"scenes/second.xml"}));
  EXPECT_TRUE(log.mentions(":Files downloaded successfully"));
  EXPECT_TRUE(files.finish());
}

TEST_F(UpdaterTest, SlowDripIsReceivedOverManyFrames) {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newArchive.size()) + "\r\n\r\n";
  size_t third = newArchive.size() / 3;
  HttpTestServer files({ServerScript()
                            .readRequest()
                            .send(head + newArchive.substr(0, third))
                            .gate()
                            .send(newArchive.substr(third, third))
                            .gate()
                            .send(newArchive.substr(2 * third))});
  HttpTestServer server({ServerScript::replyWith(list(package("new.lumarch", "http://" + files.host() + "/n", newArchive)))});
  start(server.host());
  updater->restart();
  auto frame = [&] { updater->update(); };
  for (size_t sent : {head.size() + third, head.size() + 2 * third}) {
    ASSERT_TRUE(testsupport::pumpUntil(frame, [&] { return updater->http.getBytesReceived() >= sent; }));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(updater->state, UPDATER_GET_FILE_WAIT);
    EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    files.proceed();
  }
  ASSERT_TRUE(testsupport::pumpUntil(frame, [&] { return updater->state == UPDATER_IDLE; }));
  EXPECT_EQ(readFile(base + "new.lumarch"), newArchive);
}

TEST_F(UpdaterTest, ArchivesOnDiskAreChecksummedASlicePerFrame) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "member text " + std::to_string(i) + "\n";
  std::string bigArchive = archive({{"data/big.txt", big}});
  writeFile(base + "big.lumarch", bigArchive);
  std::string damaged = bigArchive;
  damaged[damaged.size() - 1] ^= 1;
  writeFile(base + "damaged.lumarch", damaged);
  HttpTestServer files({ServerScript::replyWith(bigArchive)});
  std::string url = "http://" + files.host() + "/big";
  HttpTestServer server({ServerScript::replyWith(
      list(package("big.lumarch", url, bigArchive, replaces("big.lumarch", "old1.lumarch")) +
           replacingPackage("damaged.lumarch", url, bigArchive)))});
  start(server.host());
  updater->hashBytesPerStep = 64 << 10;
  updater->restart();
  int scanFrames = 0;
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        updater->update();
        scanFrames += updater->state == UPDATER_SCAN;
      },
      [&] { return updater->state == UPDATER_IDLE; }));
  // Two files of about 300 kB at 64 kB a frame.
  EXPECT_GE(scanFrames, static_cast<int>(2 * bigArchive.size() / (64 << 10)));
  EXPECT_TRUE(log.mentions("CUpdater: Package 'big.lumarch' already exists\n"));
  EXPECT_TRUE(log.mentions("CUpdater: Package 'damaged.lumarch' already exists but has the wrong CRC (0x"));
  EXPECT_EQ(host.deleted, std::vector<std::string>({"old1.lumarch"}));
  EXPECT_EQ(readFile(base + "damaged.lumarch"), bigArchive) << "downloaded again";
  EXPECT_TRUE(files.finish());
  EXPECT_EQ(files.connectionsServed(), 1);
}

TEST_F(UpdaterTest, RestartWhileBusyOnlyWarns) {
  HttpTestServer server({ServerScript().readRequest().gate().send("HTTP/1.0 200 OK\r\n\r\n" + list(""))});
  start(server.host());
  updater->restart();
  EXPECT_TRUE(log.mentions("CUpdater: Restarted."));
  updater->update();
  ASSERT_EQ(updater->state, UPDATER_GET_LIST_WAIT);
  updater->restart();
  EXPECT_TRUE(log.mentions("CUpdater: Restart requested but not finished yet. Waiting..."));
  EXPECT_EQ(updater->state, UPDATER_GET_LIST_WAIT);
  server.proceed();
  ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; }));
  EXPECT_EQ(hookRuns(), 1);
  EXPECT_TRUE(server.finish());
  EXPECT_EQ(server.connectionsServed(), 1);
}

// No file goes unless the update key says so: the old package list is signed as a whole, a
// package's Replaces by its own signature over its file and pattern, and a package already on disk
// counts as installed for its Replaces only when its bytes there carry the archive signature.
TEST_F(UpdaterTest, DeletionsActOnlyOnTheWordOfTheUpdateKey) {
  SigningKey stranger;
  const std::string mine = archive({{"data/mine.txt", "the user's own"}});
  const std::string ftp = "ftp://127.0.0.1/new.lumarch";  // never fetched
  const std::vector<std::string> noneDeleted;
  const std::vector<std::string> olds = {"old-2.lumarch", "old1.lumarch"};
  // The list signed without the prefix: what a signature over bare names would be.
  std::string bare = oldPackages({"beta.lumarch"}, nullptr);
  bare.insert(bare.find("<OldPackage>"), "<Signature>" + key.sign("beta.lumarch\n") + "</Signature>");
  // A signed one-name list with a second name slipped in.
  std::string grown = oldPackages({"beta.lumarch"}, &key);
  grown.insert(grown.find("</OldPackages>"), "<OldPackage><File>old1.lumarch</File></OldPackage>");
  struct Case {
    const char* what;
    std::string onDisk;  // bytes of new.lumarch in the base folder; "" for none
    std::string packages, rest;
    bool withKey;
    std::vector<std::string> deleted;
    const char* tag;
    std::string logged;
  } cases[] = {
      {"unsigned old packages", "", "", oldPackages({"beta.lumarch"}, nullptr), true, noneDeleted, "!!! ",
       "CUpdater: Old packages not deleted (1 files, the first 'beta.lumarch'): the list's signature is missing or "
       "not valid"},
      {"old packages signed by another key", "", "", oldPackages({"beta.lumarch"}, &stranger), true, noneDeleted,
       "!!! ", "the list's signature is missing or not valid"},
      {"old packages signed without the prefix", "", "", bare, true, noneDeleted, "!!! ",
       "the list's signature is missing or not valid"},
      {"a name added to a signed list", "", "", grown, true, noneDeleted, "!!! ",
       "Old packages not deleted (2 files, the first 'beta.lumarch')"},
      {"signed old packages without a key", "", "", oldPackages({"beta.lumarch"}, &key), false, noneDeleted, "!!! ",
       "CUpdater: Old packages not deleted (1 files, the first 'beta.lumarch'): no public key is set "
       "(updater.public_key)"},
      {"signed old packages", "", "", oldPackages({"beta.lumarch"}, &key), true, {"beta.lumarch"}, "    ",
       "CUpdater: Queueing 'beta.lumarch' for deletion"},
      {"on disk, Replaces unsigned", newArchive,
       package("new.lumarch", ftp, newArchive, "<Replaces>old*.lumarch</Replaces>"), "", true, noneDeleted, "!!! ",
       "CUpdater: Package 'new.lumarch' replaces nothing: its ReplacesSignature is missing or not valid"},
      {"on disk, Replaces signed for another pattern", newArchive,
       package("new.lumarch", ftp, newArchive, replaces("new.lumarch", "*", "", "old*.lumarch")), "", true,
       noneDeleted, "!!! ", "Package 'new.lumarch' replaces nothing: its ReplacesSignature"},
      {"on disk, Replaces signed for another file", newArchive,
       package("new.lumarch", ftp, newArchive, replaces("new.lumarch", "old*.lumarch", "other.lumarch")), "", true,
       noneDeleted, "!!! ", "Package 'new.lumarch' replaces nothing: its ReplacesSignature"},
      {"on disk, Replaces signed", newArchive,
       package("new.lumarch", ftp, newArchive, replaces("new.lumarch", "old*.lumarch")), "", true, olds, "    ",
       "Queueing old1.lumarch for deletion"},
      {"on disk, Replaces signed, no key", newArchive,
       package("new.lumarch", ftp, newArchive, replaces("new.lumarch", "old*.lumarch")), "", false, noneDeleted,
       "!!! ", "CUpdater: Package 'new.lumarch' replaces nothing: no public key is set (updater.public_key)"},
      // Size and checksum of the user's file are known to anyone who saw the request; the
      // signature of the real package is not theirs.
      {"on disk, another archive under the package's name", mine,
       [&] {
         std::string entry = package("new.lumarch", ftp, mine, replaces("new.lumarch", "old*.lumarch"));
         size_t at = entry.find("<Signature>") + 11;
         return entry.replace(at, entry.find("</Signature>") - at, key.sign(newArchive));
       }(),
       "", true, noneDeleted, "!!! ", "CUpdater: Package 'new.lumarch' already exists but does not carry a valid signature"},
      {"downloaded, Replaces * unsigned", "", "", "", true, noneDeleted, "!!! ",
       "CUpdater: Package 'new.lumarch' replaces nothing: its ReplacesSignature is missing or not valid"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    writeFile(base + "beta.lumarch", mine);
    writeFile(base + "old1.lumarch", oldArchive1);
    writeFile(base + "old-2.lumarch", archive({{"data/old2.txt", "two"}}));
    fs::remove(base + "new.lumarch");
    if (!c.onDisk.empty()) writeFile(base + "new.lumarch", c.onDisk);
    HttpTestServer files({ServerScript::replyWith(newArchive)});
    std::string packages = c.packages;
    if (std::string(c.what) == "downloaded, Replaces * unsigned")
      packages = package("new.lumarch", "http://" + files.host() + "/new.lumarch", newArchive,
                         "<Replaces>*</Replaces><ReplacesSignature>00</ReplacesSignature>");
    HttpTestServer server({ServerScript::replyWith(list(packages, c.rest))});
    host.settings.setString("updater.public_key", "");
    start(server.host(), c.withKey);
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(host.deleted, c.deleted);
    EXPECT_TRUE(log.has(c.tag, c.logged)) << log.text();
    for (const char* name : {"beta.lumarch", "old1.lumarch", "old-2.lumarch"}) {
      bool gone = std::find(c.deleted.begin(), c.deleted.end(), name) != c.deleted.end();
      EXPECT_EQ(fs::exists(base + name), !gone) << name;
    }
  }
  EXPECT_TRUE(fs::exists(base + "new.lumarch")) << "the last case installs its package";
}

// Every refused deletion names its file and says why; a folder or a link named like an archive is
// "not a regular file", whether the old package list or a Replaces pattern names it.
TEST_F(UpdaterTest, RefusedDeletionsSayWhy) {
  writeFile(base + "keep.lumarch", newArchive);
  fs::create_directory(base + "folder.lumarch");
  fs::create_symlink(outside + "sentinel.lumarch", base + "link.lumarch");
  fs::create_symlink(base + "keep.lumarch", base + "inner-link.lumarch");
  HttpTestServer server({ServerScript::replyWith(
      list(package("keep.lumarch", "ftp://127.0.0.1/keep.lumarch", newArchive, replaces("keep.lumarch", "*")),
           oldPackages({"folder.lumarch", "link.lumarch", "inner-link.lumarch", "log.txt"}, &key)))});
  start(server.host());
  ASSERT_TRUE(runToIdle());
  for (const char* name : {"folder.lumarch", "link.lumarch", "inner-link.lumarch"}) {
    std::string line = std::string("warn: CUpdater: Update file instructed us to delete '") + name +
                       "', which is not a regular file";
    std::vector<std::string> lines = log.lines();
    // Once for the old package list, once for the Replaces pattern.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << line << "\n" << log.text();
    EXPECT_TRUE(fs::exists(fs::symlink_status(base + name))) << name;
  }
  EXPECT_TRUE(log.contains("warn: CUpdater: Update file instructed us to delete non-lumarch file 'log.txt'"));
  EXPECT_FALSE(log.mentions("non-lumarch file 'folder.lumarch'"));
  EXPECT_EQ(host.deleted, std::vector<std::string>({"old-2.lumarch", "old1.lumarch"}));
  EXPECT_EQ(readFile(outside + "sentinel.lumarch"), "outside the base folder");
}

// A reply of thousands of entries is worked through a bounded number per frame: packages, old
// package names and what a package on disk replaces while scanning, the deletions while installing.
TEST_F(UpdaterTest, LongListsAreWorkedThroughABoundedNumberPerFrame) {
  const size_t kOld = 3000, kReplaced = 1000, kPackages = 600, kPerStep = 100;
  std::vector<std::string> names;
  for (size_t i = 0; i < kOld; ++i) {
    names.push_back("gone" + std::to_string(i) + ".lumarch");
    writeFile(base + names.back(), "");
  }
  for (size_t i = 0; i < kReplaced; ++i) writeFile(base + "rep" + std::to_string(i) + ".lumarch", "");
  writeFile(base + "r.lumarch", newArchive);
  std::string packages = package("r.lumarch", "ftp://127.0.0.1/r", newArchive, replaces("r.lumarch", "rep*.lumarch"));
  for (size_t i = 0; i < kPackages; ++i)
    packages += package("p" + std::to_string(i) + ".lumarch", "ftp://127.0.0.1/p", "bytes");
  HttpTestServer server({ServerScript::replyWith(list(packages, oldPackages(names, &key)))});
  start(server.host());
  updater->entriesPerStep = kPerStep;
  updater->restart();
  size_t scanSteps = 0, installSteps = 0, mostQueued = 0, mostDeleted = 0;
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        int before = updater->state;
        size_t queued = updater->entries.size() + updater->deletionList.size(), deleted = host.deleted.size();
        updater->update();
        if (before == UPDATER_SCAN) {
          ++scanSteps;
          mostQueued = std::max(mostQueued, updater->entries.size() + updater->deletionList.size() - queued);
        }
        installSteps += before == UPDATER_INSTALL;
        mostDeleted = std::max(mostDeleted, host.deleted.size() - deleted);
      },
      [&] { return updater->state == UPDATER_IDLE; }, 20000));
  EXPECT_EQ(host.deleted.size(), kOld + kReplaced);
  EXPECT_LE(mostQueued, kPerStep);
  EXPECT_LE(mostDeleted, kPerStep);
  EXPECT_GE(scanSteps, (kPackages + kReplaced + 2 * kOld) / kPerStep) << "each old package is read, then checked";
  EXPECT_GE(installSteps, kOld / kPerStep);
  EXPECT_TRUE(log.mentions("Package 'p599.lumarch' cannot be fetched"));
  EXPECT_FALSE(fs::exists(base + "gone2999.lumarch"));
  EXPECT_FALSE(fs::exists(base + "rep999.lumarch"));
}

// A signed Replaces deletes only names its pattern describes: the text before "*" and the text after
// it may not share characters of a name (a*a.lumarch names aa.lumarch and axa.lumarch, never
// a.lumarch).
TEST_F(UpdaterTest, ReplacesDeletesOnlyNamesItsPatternDescribes) {
  struct Case {
    const char* pattern;
    std::vector<std::string> deleted;  // sorted
  } cases[] = {
      {"a*a.lumarch", {"aa.lumarch", "axa.lumarch"}},
      {"ab*bc.lumarch", {"abbc.lumarch"}},
      {"a.lumarch*.lumarch", {}},
      {"*", {"a.lumarch", "aa.lumarch", "abbc.lumarch", "abc.lumarch", "axa.lumarch"}},
  };
  const std::vector<std::string> names = {"a.lumarch", "aa.lumarch", "axa.lumarch", "abc.lumarch", "abbc.lumarch"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    nextCase();
    fs::remove_all(base);
    fs::create_directories(base);
    for (const std::string& name : names) writeFile(base + name, "");
    writeFile(base + "r.lumarch", newArchive);
    HttpTestServer server({ServerScript::replyWith(
        list(package("r.lumarch", "ftp://127.0.0.1/r", newArchive, replaces("r.lumarch", c.pattern))))});
    start(server.host());
    ASSERT_TRUE(runToIdle());
    std::vector<std::string> deleted = host.deleted;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted) << log.text();
  }
}

// A refused Replaces is named once, also for a damaged copy on disk that is downloaded again (the
// scan weighs it, and the installation must not weigh it a second time).
TEST_F(UpdaterTest, ARefusedReplacesIsLoggedOnce) {
  std::string damaged = newArchive;
  damaged.back() ^= 0x55;  // same size, another checksum
  for (const std::string& onDisk : {damaged, std::string()}) {
    SCOPED_TRACE(onDisk.empty() ? "not on disk" : "damaged copy on disk");
    nextCase();
    fs::remove(base + "new.lumarch");
    if (!onDisk.empty()) writeFile(base + "new.lumarch", onDisk);
    HttpTestServer files({ServerScript::replyWith(newArchive)});
    HttpTestServer server({ServerScript::replyWith(list(replacingPackage(
        "new.lumarch", "http://" + files.host() + "/new.lumarch", newArchive,
        "<Replaces>old*.lumarch</Replaces><ReplacesSignature>" + key.sign("old*.lumarch") + "</ReplacesSignature>")))});
    start(server.host());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(readFile(base + "new.lumarch"), newArchive);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "!!! : CUpdater: Package 'new.lumarch' replaces nothing: its ReplacesSignature is missing or "
                         "not valid"),
              1)
        << log.text();
    EXPECT_TRUE(host.deleted.empty());
  }
}

// A download writes over a file of the base folder only when the key has signed that name for the
// package's archive (its FileSignature); otherwise anyone answering in the server's place could
// serve any archive the key ever signed, or a signed script, under the name of the user's own. A
// name that is not there yet only gets created.
TEST_F(UpdaterTest, ADownloadReplacesAFileOnlyWhenTheKeySignedItsName) {
  SigningKey stranger;
  const std::string mine = archive({{"data/mine.txt", "the user's own"}});
  const std::string script = "ranScript = 1;";  // signed by the key, as a reply's JavaScript
  const std::string refused =
      "CUpdater: Package 'mine.lumarch' not downloaded: it would replace the file of that name, and its "
      "FileSignature is missing or not valid";
  const std::string upper = [&] {
    std::string text = key.sign(newArchive);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  enum OnDisk { kFile, kDanglingLink, kNothing };
  struct Case {
    const char* what;
    OnDisk onDisk;        // what mine.lumarch is before the run
    std::string served;   // the download's body
    std::string extra;    // added to the package; "" for none
    std::string signature;  // replaces the package's Signature when not empty
    bool replaced;        // mine.lumarch holds `served` afterwards
  } cases[] = {
      {"no FileSignature", kFile, newArchive, "", "", false},
      {"FileSignature for another name", kFile, newArchive, fileSignature("other.lumarch", key.sign(newArchive)), "",
       false},
      {"FileSignature over another Signature", kFile, newArchive,
       fileSignature("mine.lumarch", key.sign(oldArchive1)), "", false},
      {"FileSignature by another key", kFile, newArchive,
       fileSignature("mine.lumarch", key.sign(newArchive), &stranger), "", false},
      {"FileSignature not hex", kFile, newArchive, "<FileSignature>00zz</FileSignature>", "", false},
      {"Signature not hex", kFile, newArchive, fileSignature("mine.lumarch", key.sign(newArchive)), "00zz", false},
      {"a dangling link without FileSignature", kDanglingLink, newArchive, "", "", false},
      {"signed script served as an archive", kFile, script, "", key.sign(script), false},
      {"valid FileSignature", kFile, newArchive, fileSignature("mine.lumarch", key.sign(newArchive)), "", true},
      {"valid FileSignature, Signature in upper case", kFile, newArchive,
       fileSignature("mine.lumarch", key.sign(newArchive)), upper, true},
      {"a new file without FileSignature", kNothing, newArchive, "", "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    fs::remove(base + "mine.lumarch");
    if (c.onDisk == kFile) writeFile(base + "mine.lumarch", mine);
    if (c.onDisk == kDanglingLink) fs::create_symlink(outside + "nothing.lumarch", base + "mine.lumarch");
    HttpTestServer files({ServerScript::replyWith(c.served)});
    std::string entry = package("mine.lumarch", "http://" + files.host() + "/x.lumarch", c.served, c.extra);
    if (!c.signature.empty()) {
      size_t at = entry.find("<Signature>") + 11;
      entry.replace(at, entry.find("</Signature>") - at, c.signature);
    }
    HttpTestServer server({ServerScript::replyWith(list(entry))});
    start(server.host());
    ASSERT_TRUE(runToIdle());
    if (c.replaced) {
      EXPECT_EQ(readFile(base + "mine.lumarch"), c.served);
      EXPECT_EQ(host.queued, std::vector<std::string>({"scenes/new.xml"}));
      EXPECT_FALSE(log.mentions("FileSignature")) << log.text();
      EXPECT_TRUE(files.finish());
    } else {
      EXPECT_TRUE(log.has("!!! ", refused)) << log.text();
      EXPECT_EQ(files.connectionsServed(), 0) << "refused before the download";
      EXPECT_FALSE(log.mentions("Download Package"));
      EXPECT_TRUE(host.queued.empty());
      if (c.onDisk == kFile)
        EXPECT_EQ(readFile(base + "mine.lumarch"), mine);
      else
        EXPECT_TRUE(fs::is_symlink(base + "mine.lumarch"));
    }
    EXPECT_FALSE(log.mentions("could not be mounted"));
    EXPECT_TRUE(strayTemporaries().empty());
  }
}

// A file that appears under the package's name while its download runs is no more replaced without
// a FileSignature than one that was there from the start; nor is it removed when the signed bytes
// served in its place do not mount.
TEST_F(UpdaterTest, AFileThatAppearsDuringTheDownloadIsReplacedOnlyWithAFileSignature) {
  const std::string mine = archive({{"data/mine.txt", "the user's own"}});
  const std::string script = "ranScript = 1;";
  struct Case {
    const char* what;
    std::string served;
    bool signName;
    bool replaced;
  } cases[] = {
      {"no FileSignature", newArchive, false, false},
      {"signed script, no FileSignature", script, false, false},
      {"valid FileSignature", newArchive, true, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    fs::remove(base + "mine.lumarch");
    HttpTestServer files({ServerScript().readRequest().gate().send(
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.served.size()) + "\r\n\r\n" + c.served)});
    std::string url = "http://" + files.host() + "/x.lumarch";
    HttpTestServer server({ServerScript::replyWith(list(c.signName ? replacingPackage("mine.lumarch", url, c.served)
                                                                   : package("mine.lumarch", url, c.served)))});
    start(server.host());
    updater->restart();
    ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); },
                                       [&] { return updater->state == UPDATER_GET_FILE_WAIT; }));
    writeFile(base + "mine.lumarch", mine);
    files.proceed();
    ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; }));
    EXPECT_TRUE(files.finish());
    EXPECT_EQ(readFile(base + "mine.lumarch"), c.replaced ? c.served : mine);
    EXPECT_EQ(log.has("!!! ",
                      "CUpdater: Package 'mine.lumarch' not downloaded: it would replace the file of that name, and "
                      "its FileSignature is missing or not valid"),
              !c.replaced)
        << log.text();
    EXPECT_FALSE(log.mentions("could not be mounted"));
    EXPECT_TRUE(strayTemporaries().empty());
  }
}

}  // namespace
