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

#include "support/FileSizeLimit.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/SigningKey.h"
#include "ScriptTestHost.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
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

  // A package whose Signature signs `bytes`, without a FileSignature (the reply's name for them is
  // not the key's word).
  std::string unnamedPackage(const std::string& file, const std::string& url, const std::string& bytes,
                             const std::string& extra = "") const {
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", crcCalc(bytes.data(), static_cast<int>(bytes.size()), 0));
    return "<Package><Url>" + url + "</Url><File>" + file + "</File><Size>" + std::to_string(bytes.size()) +
           "</Size><CRC>" + crc + "</CRC><Signature>" + key.sign(bytes) + "</Signature>" + extra + "</Package>";
  }
  // A package as the key holder's server sends it: its archive signed, and its name for it.
  std::string package(const std::string& file, const std::string& url, const std::string& bytes,
                      const std::string& extra = "") const {
    return unnamedPackage(file, url, bytes, fileSignature(file, key.sign(bytes)) + extra);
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
  static std::string list(const std::string& packages, const std::string& rest = "") {
    return "<?xml version=\"1.0\"?><xml><Packages>" + packages + "</Packages>" + rest + "</xml>";
  }

  // The update host: one server that answers the list, made from its own "host:port" (which the
  // packages' Urls name), then the downloads in order.
  static std::unique_ptr<HttpTestServer> updateHost(const std::function<std::string(const std::string& at)>& reply,
                                                    std::vector<ServerScript> downloads = {}) {
    return std::make_unique<HttpTestServer>([&](const std::string& at) {
      std::vector<ServerScript> scripts{ServerScript::replyWith(reply(at))};
      scripts.insert(scripts.end(), downloads.begin(), downloads.end());
      return scripts;
    });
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
  // Kept verbatim in CDATA: line breaks and "<" reach the script as signed.
  std::string script = "installedBy = 'reply';\nif (1 < 2)\n  installedBy = installedBy + '<ok>';";
  auto server = updateHost(
      [&](const std::string& at) {
        return list(package("new.lumarch", "http://" + at + "/files/new.lumarch", newArchive,
                            replaces("new.lumarch", "old*.lumarch")),
                    oldPackages({"gone.lumarch", "absent.lumarch"}, &key) +
                        "<Software><Version>1.68</Version><JavaScript><![CDATA[" + script +
                        "]]></JavaScript><JavaScriptSignature>" + key.sign(script) +
                        "</JavaScriptSignature></Software><Messages><Message>Hello &amp; welcome</Message>"
                        "<Message/></Messages>");
      },
      {ServerScript::replyWith(newArchive)});
  writeFile(base + "gone.lumarch", archive({{"data/gone.txt", "x"}}));
  start(server->host());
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
  EXPECT_EQ(server->request(1).rfind("POST /files/new.lumarch HTTP/1.0\r\n", 0), 0u);
  EXPECT_TRUE(server->finish());
}

// Each bad download leaves the disk as it was: an older copy stays, a missing file stays missing.
TEST_F(UpdaterTest, BadDownloadsChangeNothingOnDisk) {
  SigningKey stranger;
  std::string half = newArchive.substr(0, newArchive.size() / 2);
  // Bytes of the archive's size whose Size and CRC the reply gives, under the archive's genuine
  // signature (replayed): only the signature check refuses them.
  std::string junk(newArchive.size(), 'j');
  char junkCrc[16];
  std::snprintf(junkCrc, sizeof junkCrc, "0x%08X", crcCalc(junk.data(), static_cast<int>(junk.size()), 0));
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
      {"junk under a replayed signature",
       "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(junk.size()) + "\r\n\r\n" + junk,
       "<Size>" + std::to_string(junk.size()) + "</Size><CRC>" + junkCrc + "</CRC>", "",
       "does not carry a valid signature"},
      // No name can be signed for it: refused before the fetch.
      {"malformed signature", "", "none", "00zz", "not downloaded: its FileSignature is missing or not valid"},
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
    auto listFor = [&](const std::string& where) {
      std::string entry = unnamedPackage("new.lumarch", "http://" + where + "/new.lumarch", newArchive);
      if (c.sizeAndCrc == "none") {
        entry.replace(entry.find("<Size>"), entry.find("<Signature>") - entry.find("<Size>"), "");
      } else if (c.sizeAndCrc != "keep") {
        std::string tag = c.sizeAndCrc.substr(0, c.sizeAndCrc.find('>') + 1);
        std::string close = "</" + tag.substr(1);
        size_t at = entry.find(tag);
        entry.replace(at, entry.find(close) + close.size() - at, c.sizeAndCrc);
      }
      size_t at = entry.find("<Signature>") + 11;
      if (!c.signature.empty()) entry.replace(at, entry.find("</Signature>") - at, c.signature);
      // Signed for its name, whatever its Signature.
      entry.insert(entry.find("</Package>"),
                   fileSignature("new.lumarch", entry.substr(at, entry.find("</Signature>") - at)));
      return list(entry);
    };
    auto server = updateHost(listFor, {ServerScript::reply(reply)});
    if (!updater) start(server->host());
    host.settings.setString("updater.host", server->host());
    int hooksBefore = hookRuns();
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(log.mentions(c.logged)) << log.text();
    const bool fetched = c.signature != "00zz";
    if (fetched) {
      EXPECT_TRUE(server->finish());
    }
    if (oldCopy) {
      EXPECT_TRUE(log.mentions("CUpdater: Package 'new.lumarch' already exists but is the wrong size ("));
      EXPECT_EQ(readFile(base + "new.lumarch"), oldArchive1);
    } else {
      EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    }
    EXPECT_TRUE(strayTemporaries().empty());
    EXPECT_FALSE(log.mentions("Files downloaded successfully"));
    EXPECT_TRUE(host.queued.empty());
    EXPECT_EQ(updater->http.getBody().capacity(), 0u) << "the download's buffer is given back";
    EXPECT_EQ(hookRuns(), hooksBefore + 1);
    EXPECT_EQ(server->connectionsServed(), fetched ? 2 : 1) << "the list and the download";
    fs::remove(base + "new.lumarch");
  }
}

// A signed download the disk will not take (here a file-size limit, as a full disk does) is named
// with the system's reason, and nothing of it stays behind.
TEST_F(UpdaterTest, ADownloadThatCannotBeWrittenSaysWhy) {
  // Bytes that do not pack small, so the archive outgrows the limit while log.txt stays well within it.
  std::string noise(1 << 20, '\0');
  uint32_t seed = 12345;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string big = archive({{"scenes/big.xml", "<Scenes/>"}, {"data/noise.bin", noise}});
  auto server = updateHost(
      [&](const std::string& at) { return list(package("new.lumarch", "http://" + at + "/new.lumarch", big)); },
      {ServerScript::replyWith(big)});
  start(server->host());
  {
    FileSizeLimit limit(256 << 10);
    ASSERT_TRUE(limit.active);
    ASSERT_TRUE(runToIdle());
  }
  const std::string path = base + "new.lumarch";
  EXPECT_TRUE(log.has("warn", "Cannot write to file '" + path + "'")) << log.text();
  EXPECT_TRUE(log.has("warn", "'" + path + "' not written: cannot write file: File too large")) << log.text();
  // On screen too, so the "Downloading file" line is not the last word.
  EXPECT_TRUE(log.has("OSD ", "!The download new.lumarch could not be saved (cannot write file: File too large)"))
      << log.text();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(strayTemporaries().empty());
  EXPECT_FALSE(log.mentions("Files downloaded successfully"));
  EXPECT_TRUE(host.queued.empty());
  EXPECT_TRUE(server->finish());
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
      // Everything signed by the other key, the name too: refused on the name, before the fetch.
      {"foreign key", true, "good", "good",
       "Package 'new.lumarch' not downloaded: its FileSignature is missing or not valid"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SigningKey other;
    const SigningKey& signer = std::string(c.what) == "foreign key" ? other : key;
    std::string software = "<Software><JavaScript>" + script + "</JavaScript>";
    if (!c.scriptSignature.empty())
      software += "<JavaScriptSignature>" + signer.sign(script) + "</JavaScriptSignature>";
    software += "</Software>";
    auto server = updateHost(
        [&](const std::string& at) {
          std::string entry = unnamedPackage("new.lumarch", "http://" + at + "/new.lumarch", newArchive);
          size_t from = entry.find("<Signature>");
          entry.erase(from, entry.find("</Package>") - from);
          if (!c.packageSignature.empty()) {
            std::string signature = signer.sign(newArchive);
            entry.insert(from, "<Signature>" + signature + "</Signature>" +
                                   fileSignature("new.lumarch", signature, &signer));
          }
          return list(entry, software);
        },
        {ServerScript::replyWith(newArchive)});
    nextCase();
    host.settings.setString("updater.public_key", "");
    start(server->host(), c.withKey);
    ASSERT_TRUE(host.script.execute("var ranScript = 0;"));
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(host.script.evaluate("ranScript"), "0");
    EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    EXPECT_TRUE(log.mentions(c.logged)) << log.text();
    EXPECT_FALSE(log.mentions("Download Package")) << "nothing is fetched that could not be installed";
    EXPECT_EQ(server->connectionsServed(), 1) << "the list only";
    if (std::string(c.what) == "foreign key") {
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
  auto server = updateHost(
      [&](const std::string& where) {
        std::string at = "http://" + where + "/";
        std::string badCrc = package("new.lumarch", at + "new.lumarch", newArchive);
        badCrc.replace(badCrc.find("<CRC>") + 5, 10, "0x00000001");
        return list(package("secure.lumarch", "https://" + where + "/secure.lumarch", newArchive) + badCrc +
                    package("broken.lumarch", at + "broken.lumarch", notArchive) +
                    package("second.lumarch", at + "second.lumarch", second));
      },
      {ServerScript::replyWith(newArchive), ServerScript::replyWith(notArchive), ServerScript::replyWith(second)});
  start(server->host());
  ASSERT_TRUE(runToIdle());
  EXPECT_TRUE(log.has("!!! ", "CUpdater: Package 'secure.lumarch' not downloaded: its Url 'https://" + server->host() +
                                  "/secure.lumarch' is not on the update server (updater.host)"))
      << log.text();
  EXPECT_TRUE(log.mentions("Downloaded archive new.lumarch doesn't have correct CRC (0x"));
  EXPECT_TRUE(log.mentions("CUpdater: No archive broken.lumarch found!!!"));
  EXPECT_TRUE(log.mentions("CUpdater: Removed broken.lumarch, which could not be mounted"));
  EXPECT_FALSE(fs::exists(base + "secure.lumarch"));
  EXPECT_FALSE(fs::exists(base + "new.lumarch"));
  EXPECT_FALSE(fs::exists(base + "broken.lumarch"));
  EXPECT_EQ(readFile(base + "second.lumarch"), second);
  EXPECT_EQ(host.queued, std::vector<std::string>({"scenes/second.xml"}));
  EXPECT_TRUE(log.mentions(":Files downloaded successfully"));
  EXPECT_TRUE(server->finish());
}

TEST_F(UpdaterTest, SlowDripIsReceivedOverManyFrames) {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newArchive.size()) + "\r\n\r\n";
  size_t third = newArchive.size() / 3;
  auto server = updateHost(
      [&](const std::string& at) { return list(package("new.lumarch", "http://" + at + "/n", newArchive)); },
      {ServerScript()
           .readRequest()
           .send(head + newArchive.substr(0, third))
           .gate()
           .send(newArchive.substr(third, third))
           .gate()
           .send(newArchive.substr(2 * third))});
  start(server->host());
  updater->restart();
  auto frame = [&] { updater->update(); };
  for (size_t sent : {head.size() + third, head.size() + 2 * third}) {
    ASSERT_TRUE(testsupport::pumpUntil(frame, [&] { return updater->http.getBytesReceived() >= sent; }));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(updater->state, UPDATER_GET_FILE_WAIT);
    EXPECT_FALSE(fs::exists(base + "new.lumarch"));
    server->proceed();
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
  auto server = updateHost(
      [&](const std::string& at) {
        std::string url = "http://" + at + "/big";
        return list(package("big.lumarch", url, bigArchive, replaces("big.lumarch", "old1.lumarch")) +
                    package("damaged.lumarch", url, bigArchive));
      },
      {ServerScript::replyWith(bigArchive)});
  start(server->host());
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
  EXPECT_TRUE(server->finish());
  EXPECT_EQ(server->connectionsServed(), 2) << "the list and one download";
}

// The update host's name goes to a resolver that answers only when the test says: no frame waits
// for it, at the request nor at the download, and a client destroyed meanwhile does not wait either.
TEST_F(UpdaterTest, ASlowLookupOfTheUpdateHostHoldsNoFrame) {
  HeldHostResolver resolver(kLoopbackAddress);
  FakeClock clock(1000);
  std::string named;
  auto server = updateHost(
      [&](const std::string& at) {
        named = "updates.slow" + at.substr(at.find(':'));
        return list(package("new.lumarch", "http://" + named + "/new.lumarch", newArchive));
      },
      {ServerScript::replyWith(newArchive)});
  start(named);
  updater->restart();
  updater->update();  // the request is posted
  updater->update();  // the client starts the lookup
  ASSERT_TRUE(resolver.waitStarted(1));
  EXPECT_EQ(updater->state, UPDATER_GET_LIST_WAIT);
  EXPECT_EQ(resolver.finished(), 0) << "the frame returned while the lookup waits";
  for (int i = 0; i < 4; ++i) {
    clock.advance(1000);
    updater->update();
    EXPECT_EQ(updater->state, UPDATER_GET_LIST_WAIT);
  }
  resolver.release();
  ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; }));
  EXPECT_EQ(readFile(base + "new.lumarch"), newArchive);
  EXPECT_EQ(resolver.started(), 2) << "the list and the download each looked the host up";
  EXPECT_TRUE(server->finish());
}

TEST_F(UpdaterTest, DestroyingTheClientDuringALookupDoesNotWaitForIt) {
  HeldHostResolver resolver(kLoopbackAddress);
  start("updates.silent:80");
  updater->restart();
  updater->update();
  updater->update();
  ASSERT_TRUE(resolver.waitStarted(1));
  updater.reset();
  EXPECT_EQ(resolver.finished(), 0) << "the destructor did not wait for the resolver";
}  // the resolver goes: its lookup fails, and the worker frees what it shares with the lookup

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
    auto server = updateHost(
        [&](const std::string& at) {
          if (std::string(c.what) != "downloaded, Replaces * unsigned") return list(c.packages, c.rest);
          return list(package("new.lumarch", "http://" + at + "/new.lumarch", newArchive,
                              "<Replaces>*</Replaces><ReplacesSignature>00</ReplacesSignature>"),
                      c.rest);
        },
        {ServerScript::replyWith(newArchive)});
    host.settings.setString("updater.public_key", "");
    start(server->host(), c.withKey);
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
  EXPECT_TRUE(log.mentions("Package 'p599.lumarch' not downloaded: its Url 'ftp://127.0.0.1/p' is not on the update"));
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
    auto server = updateHost(
        [&](const std::string& at) {
          return list(package("new.lumarch", "http://" + at + "/new.lumarch", newArchive,
                              "<Replaces>old*.lumarch</Replaces><ReplacesSignature>" + key.sign("old*.lumarch") +
                                  "</ReplacesSignature>"));
        },
        {ServerScript::replyWith(newArchive)});
    start(server->host());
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

// A download is written under a name only when the key has signed that name for the package's
// archive (its FileSignature); otherwise anyone answering in the server's place could serve any
// archive the key ever signed, or a signed script, under the name of the user's own file, or one
// signed archive under any number of new names.
TEST_F(UpdaterTest, ADownloadIsWrittenOnlyUnderANameTheKeySigned) {
  SigningKey stranger;
  const std::string mine = archive({{"data/mine.txt", "the user's own"}});
  const std::string script = "ranScript = 1;";  // signed by the key, as a reply's JavaScript
  const std::string refusedOver =
      "CUpdater: Package 'mine.lumarch' not downloaded: it would replace the file of that name, and its "
      "FileSignature is missing or not valid";
  const std::string refusedNew =
      "CUpdater: Package 'mine.lumarch' not downloaded: its FileSignature is missing or not valid";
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
    bool written;         // mine.lumarch holds `served` afterwards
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
      {"a new file without FileSignature", kNothing, newArchive, "", "", false},
      // One signed archive under a second name: the name signed for the first one does not carry.
      {"a new file, FileSignature for another name", kNothing, newArchive,
       fileSignature("copy-1.lumarch", key.sign(newArchive)), "", false},
      {"signed script as a new file", kNothing, script, "", key.sign(script), false},
      {"a new file with a valid FileSignature", kNothing, newArchive,
       fileSignature("mine.lumarch", key.sign(newArchive)), "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    fs::remove(base + "mine.lumarch");
    if (c.onDisk == kFile) writeFile(base + "mine.lumarch", mine);
    if (c.onDisk == kDanglingLink) fs::create_symlink(outside + "nothing.lumarch", base + "mine.lumarch");
    auto server = updateHost(
        [&](const std::string& at) {
          std::string entry = unnamedPackage("mine.lumarch", "http://" + at + "/x.lumarch", c.served, c.extra);
          if (!c.signature.empty()) {
            size_t from = entry.find("<Signature>") + 11;
            entry.replace(from, entry.find("</Signature>") - from, c.signature);
          }
          return list(entry);
        },
        {ServerScript::replyWith(c.served)});
    start(server->host());
    ASSERT_TRUE(runToIdle());
    if (c.written) {
      EXPECT_EQ(readFile(base + "mine.lumarch"), c.served);
      EXPECT_EQ(host.queued, std::vector<std::string>({"scenes/new.xml"}));
      EXPECT_FALSE(log.mentions("FileSignature")) << log.text();
      EXPECT_TRUE(server->finish());
    } else {
      EXPECT_TRUE(log.has("!!! ", c.onDisk == kNothing ? refusedNew : refusedOver)) << log.text();
      EXPECT_EQ(server->connectionsServed(), 1) << "refused before the download";
      EXPECT_FALSE(log.mentions("Download Package"));
      EXPECT_TRUE(host.queued.empty());
      if (c.onDisk == kFile)
        EXPECT_EQ(readFile(base + "mine.lumarch"), mine);
      else if (c.onDisk == kDanglingLink)
        EXPECT_TRUE(fs::is_symlink(base + "mine.lumarch"));
      else
        EXPECT_FALSE(fs::exists(fs::symlink_status(base + "mine.lumarch")));
    }
    EXPECT_FALSE(log.mentions("could not be mounted"));
    EXPECT_TRUE(strayTemporaries().empty());
  }
}

// A file that appears under the package's name while its download runs: a package signed for that
// name is written over it (the key gave the name); one without is not fetched at all, so whatever
// appears meanwhile stays. Nothing is removed when the signed bytes served there do not mount.
TEST_F(UpdaterTest, AFileThatAppearsDuringTheDownloadIsReplacedOnlyWithAFileSignature) {
  const std::string mine = archive({{"data/mine.txt", "the user's own"}});
  const std::string script = "ranScript = 1;";
  struct Case {
    const char* what;
    std::string served;
    bool signName;
  } cases[] = {
      {"no FileSignature", newArchive, false},
      {"signed script, no FileSignature", script, false},
      {"valid FileSignature", newArchive, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    fs::remove(base + "mine.lumarch");
    std::vector<ServerScript> downloads;
    if (c.signName)
      downloads.push_back(ServerScript().readRequest().gate().send(
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.served.size()) + "\r\n\r\n" + c.served));
    auto server = updateHost(
        [&](const std::string& at) {
          std::string url = "http://" + at + "/x.lumarch";
          return list(c.signName ? package("mine.lumarch", url, c.served)
                                 : unnamedPackage("mine.lumarch", url, c.served));
        },
        downloads);
    start(server->host());
    updater->restart();
    ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] {
      return updater->state == UPDATER_GET_FILE_WAIT || updater->state == UPDATER_IDLE;
    }));
    writeFile(base + "mine.lumarch", mine);
    server->proceed();
    ASSERT_TRUE(testsupport::pumpUntil([&] { updater->update(); }, [&] { return updater->state == UPDATER_IDLE; }));
    EXPECT_TRUE(server->finish());
    EXPECT_EQ(server->connectionsServed(), c.signName ? 2 : 1);
    EXPECT_EQ(readFile(base + "mine.lumarch"), c.signName ? c.served : mine);
    EXPECT_EQ(log.has("!!! ",
                      "CUpdater: Package 'mine.lumarch' not downloaded: its FileSignature is missing or not valid"),
              !c.signName)
        << log.text();
    EXPECT_FALSE(log.mentions("could not be mounted"));
    EXPECT_TRUE(strayTemporaries().empty());
  }
}

// Texts of the reply reach log.txt with their control characters escaped, so that a name can never
// start a line that looks like the engine's own.
TEST(UpdaterNames, LoggedTextsHaveTheirControlCharactersEscaped) {
  struct Case {
    std::string text, logged;
  } cases[] = {
      {"plain.lumarch", "plain.lumarch"},
      {"a\nwarn: b", "a\\nwarn: b"},
      {"\r\t", "\\r\\t"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
      {"\x7f", "\\x7f"},
      {"a\\b.lumarch", "a\\b.lumarch"},  // a backslash is no control character
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      // Line breaks of Unicode, and the C1 controls, as UTF-8.
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xC2\x9F", "a\\u0085b\\u2028c\\u2029d\\u009f"},
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay
      {"\xFF\xC2", "\xFF\xC2"},  // bytes that are no UTF-8 stay as they are
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.logged) << c.logged;
}

// A package's Url is on the update host when the HTTP client would connect to the same name and port.
TEST(UpdaterNames, UrlsOnTheUpdateHost) {
  struct Case {
    const char* host;
    const char* url;
    bool on;
  } cases[] = {
      {"updates.example", "http://updates.example/a.lumarch", true},
      {"updates.example", "http://UPDATES.Example/files/a.lumarch?v=2", true},
      {"updates.example", "http://updates.example:80/a.lumarch", true},
      {"updates.example", "http://updates.example", true},
      {"updates.example:80", "http://updates.example/a.lumarch", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/a.lumarch", true},
      {"127.0.0.1:8080", "http://127.0.0.1:08080/a.lumarch", true},  // the port the client connects to
      // Another port, or another name (even of the same machine).
      {"updates.example", "http://updates.example:8080/a.lumarch", false},
      {"127.0.0.1:8080", "http://127.0.0.1/a.lumarch", false},
      {"127.0.0.1:8080", "http://127.0.0.1:80/a.lumarch", false},
      {"127.0.0.1:8080", "http://localhost:8080/a.lumarch", false},
      {"updates.example", "http://updates.example./a.lumarch", false},
      {"updates.example", "http://updates.example.evil.example/a.lumarch", false},
      {"updates.example", "http://evil.example/updates.example/a.lumarch", false},
      {"updates.example", "http://user@updates.example/a.lumarch", false},
      {"updates.example", "http://updates.example@evil.example/a.lumarch", false},
      {"updates.example", "http://updates.example?/a.lumarch", false},
      {"updates.example", "http://updates.example:/a.lumarch", false},
      {"updates.example", "http://updates.example:65616/a.lumarch", false},
      {"updates.example", "http://:80/a.lumarch", false},
      // Another scheme, or no host at all.
      {"updates.example", "https://updates.example/a.lumarch", false},
      {"updates.example", "HTTP://updates.example/a.lumarch", false},
      {"updates.example", "ftp://updates.example/a.lumarch", false},
      {"updates.example", "/a.lumarch", false},
      {"updates.example", "a.lumarch", false},
      {"updates.example", "//updates.example/a.lumarch", false},
      {"updates.example", "", false},
      // Blanks and control characters are no part of a URL (they would reach the request line).
      {"updates.example", "http://updates.example/a b.lumarch", false},
      {"updates.example", "http://updates.example/a\r\nX-Injected: 1", false},
      {"updates.example", "http://updates.example/a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(urlOnUpdateHost(c.url, c.host), c.on) << c.host << " " << c.url;
}

TEST_F(UpdaterTest, RepliedTextsCannotForgeLogLines) {
  auto server = updateHost([&](const std::string& at) {
    std::string url = "http://" + at + "/n&#13;&#10;    : forged 3";
    return list(
        "<Package><Url>http://" + at + "/a</Url><File><![CDATA[x\n!!! : forged 1.lumarch]]></File></Package>"
        "<Package><Url>http://" + at + "/b</Url><File>y&#10;warn: forged 2.lumarch</File></Package>" +
            package("new.lumarch", "ftp://elsewhere&#10;!!! : forged 4/", newArchive) +
            package("n.lumarch", url, newArchive) +
            "<Package><Url>http://" + at + "/c</Url><File>v.lumarch</File><Version>9&#10;    : forged 5</Version>"
            "</Package>",
        oldPackages({"z&#1;&#10;!!! : forged 6.lumarch"}, nullptr));
  });
  start(server->host());
  ASSERT_TRUE(runToIdle());
  std::istringstream in(log.text());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Every line is the log's own: "%8d " and a level tag.
    ASSERT_GT(line.size(), 14u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.begin() + 8, [](char c) { return c == ' ' || std::isdigit(c); }))
        << line;
    EXPECT_EQ(line.substr(8, 1) + line.substr(13, 2), " : ") << line;
  }
  EXPECT_GT(lines, 5);
  const std::vector<std::string> escaped = {
      "Package x\\n!!! : forged 1.lumarch",
      "non-archive file 'x\\n!!! : forged 1.lumarch'",
      "Package y\\nwarn: forged 2.lumarch",
      "'http://" + server->host() + "/n\\r\\n : forged 3'",  // white space outside CDATA condensed
      "'ftp://elsewhere\\n!!! : forged 4/'",
      "Version 9\\n : forged 5 too high",
      "the first 'z\\x01\\n!!! : forged 6.lumarch'"};
  for (const std::string& text : escaped)
    EXPECT_TRUE(log.mentions(text)) << text << "\n" << log.text();
}

// A package the reply lists again (the same File) is weighed once: the later entries are ignored
// with one line for the name, however often it comes back. An entry refused for itself (a version
// too new) does not take the name.
TEST_F(UpdaterTest, APackageListedAgainIsHandledOnce) {
  const int kRepeats = 40;
  // On disk with bytes that do not carry the package's signature, and a signed Replaces: each
  // entry would read and check the archive once more.
  writeFile(base + "big.lumarch", oldArchive1);
  std::string onDisk = unnamedPackage("big.lumarch", "ftp://127.0.0.1/big", oldArchive1,
                                      replaces("big.lumarch", "old-*.lumarch"));
  size_t at = onDisk.find("<Signature>") + 11;
  onDisk.replace(at, onDisk.find("</Signature>") - at, key.sign(newArchive));
  auto server = updateHost(
      [&](const std::string& where) {
        std::string url = "http://" + where + "/new.lumarch";
        std::string packages = package("new.lumarch", url, newArchive, "<Version>9.0</Version>");
        for (int i = 0; i < kRepeats; ++i) packages += package("new.lumarch", url, newArchive) + onDisk;
        return list(packages);
      },
      {ServerScript::replyWith(newArchive)});
  start(server->host());
  ASSERT_TRUE(runToIdle());
  EXPECT_TRUE(server->finish());
  EXPECT_EQ(server->connectionsServed(), 2) << "the list and one download";
  EXPECT_EQ(readFile(base + "new.lumarch"), newArchive);
  const std::vector<std::string> lines = log.lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("warn: CUpdater: Package 'new.lumarch' is listed more than once; its later entries are ignored"), 1)
      << log.text();
  EXPECT_EQ(count("warn: CUpdater: Package 'big.lumarch' is listed more than once; its later entries are ignored"), 1);
  EXPECT_EQ(count("!!! : CUpdater: Package 'big.lumarch' already exists but does not carry a valid signature"), 1);
  EXPECT_EQ(count("    : Package big.lumarch"), 1);
  EXPECT_EQ(count("    : Version 9.0 too high"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Download Package: ") != std::string::npos; }),
            1);
  EXPECT_TRUE(host.deleted.empty());
}

// Packages come from the update host only: a Url naming any other host or port (or none) is refused
// with one line and never fetched, so a reply cannot make the client post to other machines or
// ports of the user's network.
TEST_F(UpdaterTest, PackagesAreFetchedFromTheUpdateHostOnly) {
  HttpTestServer elsewhere({ServerScript::replyWith(newArchive)});
  // The update host under another name of the same machine.
  auto renamed = [](const std::string& at) { return "localhost" + at.substr(at.find(':')); };
  const std::string other = archive({{"data/other.txt", "x"}});
  auto server = updateHost(
      [&](const std::string& at) {
        return list(package("a.lumarch", "http://" + elsewhere.host() + "/a.lumarch", newArchive) +
                    package("b.lumarch", "http://" + elsewhere.host("localhost") + "/b.lumarch", newArchive) +
                    package("c.lumarch", "http://" + renamed(at) + "/c.lumarch", newArchive) +
                    package("d.lumarch", "/d.lumarch", newArchive) +
                    package("e.lumarch", "http://" + at + "/e.lumarch", other));
      },
      {ServerScript::replyWith(other)});
  start(server->host());
  ASSERT_TRUE(runToIdle());
  EXPECT_EQ(elsewhere.connectionsServed(), 0);
  EXPECT_TRUE(server->finish());
  EXPECT_EQ(server->connectionsServed(), 2);
  EXPECT_EQ(readFile(base + "e.lumarch"), other);
  const std::string urls[] = {"http://" + elsewhere.host() + "/a.lumarch",
                              "http://" + elsewhere.host("localhost") + "/b.lumarch",
                              "http://" + renamed(server->host()) + "/c.lumarch", "/d.lumarch"};
  const char* files[] = {"a.lumarch", "b.lumarch", "c.lumarch", "d.lumarch"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(log.has("!!! ", std::string("CUpdater: Package '") + files[i] + "' not downloaded: its Url '" +
                                    urls[i] + "' is not on the update server (updater.host)"))
        << files[i] << "\n"
        << log.text();
    EXPECT_FALSE(fs::exists(base + files[i])) << files[i];
  }
}

// The reply's texts are signed as the reader decodes them (docs/updates.md): a server that signs
// what the page says is checked right, and the other mode's decoding is refused.
TEST_F(UpdaterTest, ReplyTextsAreSignedAsThePageDecodesThem) {
  const std::string utf8Mode = "<?xml version=\"1.0\"?>";
  struct Case {
    const char* what;
    std::string head;    // what comes before <xml>
    std::string text;    // the JavaScript element's text as sent
    std::string signed_;  // what the page says is signed
    std::string other;   // a reading the client must refuse
  } cases[] = {
      {"declaration without encoding", utf8Mode, "x = '&#233;';", "x = '\xC3\xA9';", "x = '\xE9';"},
      {"encoding UTF8", "<?xml version=\"1.0\" encoding=\"UTF8\"?>", "x = '&#233;';", "x = '\xC3\xA9';",
       "x = '\xE9';"},
      {"encoding utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>", "x = '&#303;';", "x = '\xC4\xAF';", "x = '/';"},
      {"byte order mark", "\xEF\xBB\xBF", "x = '&#233;';", "x = '\xC3\xA9';", "x = '\xE9';"},
      {"no declaration", "", "x = '&#233;&#303;';", "x = '\xE9/';", "x = '\xC3\xA9\xC4\xAF';"},
      {"encoding ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "x = '&#233;';", "x = '\xE9';",
       "x = '\xC3\xA9';"},
      {"UTF-8 mode drops a leading U+FEFF", utf8Mode, " \xEF\xBB\xBF" "x = 1;", "x = 1;", "\xEF\xBB\xBF" "x = 1;"},
      {"and U+FFFE", utf8Mode, "\xEF\xBF\xBE" "x = 1;", "x = 1;", "\xEF\xBF\xBE" "x = 1;"},
      {"but not inside", utf8Mode, "x = 1;\xEF\xBB\xBF", "x = 1;\xEF\xBB\xBF", "x = 1;"},
      {"single-byte mode keeps it", "", "\xEF\xBB\xBF" "x = 1;", "\xEF\xBB\xBF" "x = 1;", "x = 1;"},
      {"a reference to 0 ends the text", utf8Mode, "x = 1;&#0;y = 2;", "x = 1;", "x = 1;y = 2;"},
      {"single-byte &#256; is 0", "", "x = 1;&#256;y = 2;", "x = 1;", "x = 1;\xC4\x80y = 2;"},
      {"an unknown entity loses its &", utf8Mode, "x = 'a&foo;b';", "x = 'afoo;b';", "x = 'a&foo;b';"},
      {"entity names are in lower case", "", "x = 'a&Amp;b';", "x = 'aAmp;b';", "x = 'a&b';"},
      {"a lone &", "", "x = 'a&b';", "x = 'ab';", "x = 'a&b';"},
  };
  for (Case& c : cases) {
    for (bool signedAsThePageSays : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (signedAsThePageSays ? "" : ", other reading"));
      nextCase();
      const std::string reply = c.head + "<xml><Software><JavaScript>" + c.text +
                                "</JavaScript><JavaScriptSignature>" +
                                key.sign(signedAsThePageSays ? c.signed_ : c.other) +
                                "</JavaScriptSignature></Software></xml>";
      HttpTestServer server({ServerScript::replyWith(reply)});
      start(server.host());
      ASSERT_TRUE(runToIdle());
      ASSERT_FALSE(log.mentions("No <xml> tag found")) << log.text();
      EXPECT_EQ(log.mentions("The update list's script was not run: its signature is missing or not valid"),
                !signedAsThePageSays)
          << log.text();
    }
  }
}

// Size and CRC are read as strtoul with base 0 reads them: a leading 0 is octal.
TEST_F(UpdaterTest, SizeIsReadAsStrtoulWithBaseZero) {
  writeFile(base + "eight.lumarch", "12345678");
  struct Case {
    const char* size;
    bool matches;  // 8 bytes
  } cases[] = {{"8", true},
               {"010", true},
               {"0x8", true},
               {" +8 bytes", true},
               {"10", false},
               {"08", true},  // reads 0, as "0x" does: no size given
               {"0x", true},
               {"-4294967288", true},  // modulo 2^32
               {"4294967304", false}};  // 4294967295
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    nextCase();
    HttpTestServer server({ServerScript::replyWith(list(
        "<Package><Url>ftp://x/</Url><File>eight.lumarch</File><Size>" + std::string(c.size) + "</Size></Package>"))});
    start(server.host());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(log.mentions("CUpdater: Package 'eight.lumarch' already exists\n"), c.matches) << log.text();
    EXPECT_EQ(log.mentions("CUpdater: Package 'eight.lumarch' already exists but is the wrong size"), !c.matches);
  }
}

// A time-out below one second counts as one second: a setting of 0 (or less, or no number) would
// end every check before it reached the server. Above, the setting's seconds, within an int.
TEST_F(UpdaterTest, TheTimeOutIsAtLeastOneSecond) {
  RefusedPort refused;
  const struct {
    const char* setting;
    int milliseconds;
  } cases[] = {{"0", 1000}, {"-5", 1000}, {"none", 1000}, {"1", 1000}, {"2", 2000}, {"60", 60000},
               {"3000000", INT_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    writeFile(base + "settings.js", std::string("var settings = { \"updater\" : { \"http_timeout\" : \"") + c.setting +
                                        "\" } };");
    host.settings.load(base);
    nextCase();
    start("127.0.0.1:" + std::to_string(refused.port()));
    updater->restart();
    updater->update();
    ASSERT_EQ(updater->state, UPDATER_GET_LIST_WAIT);
    EXPECT_EQ(updater->http.timeout, c.milliseconds);
  }
}

// The whole "updater" group is the user's: a script that sets the time-out to 0 and saves leaves
// the client with what settings.js held, the check reaches the server, and the file keeps its value.
TEST_F(UpdaterTest, AScriptCannotChangeTheTimeOut) {
  HttpTestServer server({ServerScript::replyWith(list(""))});
  writeFile(base + "settings.js", "var settings = { \"updater\" : { \"host\" : \"" + server.host() +
                                      "\", \"public_key\" : \"" + key.publicHex() + "\", \"http_timeout\" : 30 } };");
  host.settings.load(base);
  host.scriptHost.settings = &host.settings;
  vfileInit(base);
  updater = std::make_unique<CUpdater>(&host);
  ASSERT_TRUE(host.script.execute("settings.updater.http_timeout = 0; saveSettings();"));
  EXPECT_NE(readFile(base + "settings.js").find("\"http_timeout\" : 30"), std::string::npos)
      << readFile(base + "settings.js");
  ASSERT_TRUE(runToIdle());
  EXPECT_EQ(updater->http.timeout, 30000);
  EXPECT_FALSE(log.mentions("No <xml> tag found")) << log.text();
  EXPECT_TRUE(log.has("warn", "CSettings - a script's change to updater.http_timeout is dropped")) << log.text();
  EXPECT_TRUE(server.finish());
}

// The key signs fixed-prefix texts for the deletions and the file names (and archives, which start
// "KWZ7"): a signature of one of those, replayed as the reply's script with its own text, never
// reaches the interpreter. Refused before its signature is checked, like one that fails it.
TEST_F(UpdaterTest, TextsSignedForAnotherPurposeAreNotRunAsTheScript) {
  const std::string archiveSignature = key.sign(newArchive);
  const std::string texts[] = {
      "Vireluma File\nnew.lumarch\n" + archiveSignature + "\n",
      "Vireluma Replaces\nnew.lumarch\nold*.lumarch\n",
      "Vireluma OldPackages\nold1.lumarch\n",
      "KWZ7 = 1; ranScript = 1;",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    nextCase();
    HttpTestServer server({ServerScript::replyWith(list("", "<Software><JavaScript><![CDATA[" + text +
                                                                "]]></JavaScript><JavaScriptSignature>" +
                                                                key.sign(text) + "</JavaScriptSignature></Software>"))});
    start(server.host());
    ASSERT_TRUE(host.script.execute("var ranScript = 0; function getUpdaterInfo() { return ''; }"));
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(log.has("!!!", "CUpdater: The update list's script was not run: it starts like a text the key signs "
                               "for another purpose"))
        << log.text();
    EXPECT_FALSE(log.mentions("JS Error")) << log.text();
    EXPECT_FALSE(log.mentions("its signature is missing or not valid")) << log.text();
    EXPECT_EQ(host.script.evaluate("ranScript"), "0");
  }
  // A script that only mentions a prefix later on still runs.
  nextCase();
  const std::string script = "ranScript = 'Vireluma File\\n';";
  HttpTestServer server({ServerScript::replyWith(list("", "<Software><JavaScript><![CDATA[" + script +
                                                              "]]></JavaScript><JavaScriptSignature>" +
                                                              key.sign(script) + "</JavaScriptSignature></Software>"))});
  start(server.host());
  ASSERT_TRUE(runToIdle());
  EXPECT_EQ(host.script.evaluate("ranScript"), "Vireluma File\n");
}

// The server's messages are shown as they read, in the display's plain white: leading style marks
// stay text, so none looks like the client's own lines (":Files downloaded successfully" is blue).
// The new-version notice names the server's version only when it reads as one.
TEST_F(UpdaterTest, ServerTextsCannotPassForTheClientsOwn) {
  const std::string messages[] = {":Files downloaded successfully", "!?:^&*#x", "#grey", "Hello & welcome", "a:b", "?"};
  std::string reply;
  for (const std::string& m : messages) reply += "<Message><![CDATA[" + m + "]]></Message>";
  HttpTestServer server({ServerScript::replyWith(list("", "<Messages>" + reply + "</Messages>"))});
  start(server.host());
  ASSERT_TRUE(runToIdle());
  ASSERT_EQ(host.display.size(), std::size(messages));
  for (size_t i = 0; i < host.display.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    const COSDMessage shown = osdMakeMessage(host.display[i]);
    EXPECT_TRUE(shown.text == messages[i] || shown.text == " " + messages[i]) << "every mark shown: " << shown.text;
    EXPECT_EQ(shown.red + shown.green + shown.blue, 3.0f) << "white";
  }
  EXPECT_TRUE(host.displayed("Hello & welcome")) << "a text without marks is shown unchanged";

  const struct {
    const char* version;
    bool shown;
    bool warned = !shown;  // newer than the client's, but no version
  } versions[] = {
      {"1.68", true},           {"2", true},        {"1.68.1", true},        {"0012.5", true},
      {"123456789.123456", true},  // sixteen characters
      {"1234567890.123456", false}, {"9 now at evil.example", false}, {"1.68!", false},
      {"9e9", false},           {"2,0", false},     {".9", false, false},    {"1.67", false, false},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.version);
    nextCase();
    host.display.clear();
    HttpTestServer versionServer(
        {ServerScript::replyWith(list("", std::string("<Software><Version>") + v.version + "</Version></Software>"))});
    start(versionServer.host());
    ASSERT_TRUE(runToIdle());
    const std::string notice =
        std::string("A new version (") + v.version + ") of Vireluma is available from vireluma.org!";
    EXPECT_EQ(host.displayed(notice), v.shown);
    EXPECT_EQ(host.display.size(), v.shown ? 1u : 0u);
    EXPECT_EQ(log.has("warn", "CUpdater: The update list's software version '" + std::string(v.version) +
                                  "' is not shown: it does not read as a version"),
              v.warned);
  }
}

// A content script that points the client at another server and key, before the client's first
// run: the client still asks the user's server (from settings.js) and trusts only the user's key.
TEST_F(UpdaterTest, AScriptCannotPointTheClientElsewhereNorMakeItTrustAnotherKey) {
  SigningKey other;
  RefusedPort elsewhere;
  const std::string code = "ranBy = 'the other key';";
  HttpTestServer server({ServerScript::replyWith(list("", "<Software><JavaScript>" + code +
                                                              "</JavaScript><JavaScriptSignature>" + other.sign(code) +
                                                              "</JavaScriptSignature></Software>"))});
  writeFile(base + "settings.js", "var settings = { \"updater\" : { \"host\" : \"" + server.host() +
                                      "\", \"public_key\" : \"" + key.publicHex() + "\" } };");
  host.settings.load(base);
  ASSERT_TRUE(host.script.execute("var ranBy = 'nobody'; settings.updater = {host: '127.0.0.1:" +
                                  std::to_string(elsewhere.port()) + "', public_key: '" + other.publicHex() + "'};"));
  vfileInit(base);
  updater = std::make_unique<CUpdater>(&host);
  ASSERT_TRUE(runToIdle());
  EXPECT_EQ(server.request(0).rfind("POST /update/update.php HTTP/1.0\r\nHost: " + server.host() + "\r\n", 0), 0u)
      << log.text();
  EXPECT_TRUE(log.mentions("The update list's script was not run: its signature is missing or not valid"))
      << log.text();
  EXPECT_EQ(host.script.evaluate("ranBy"), "nobody");
  EXPECT_TRUE(server.finish());
}

}  // namespace
