// End to end: the real Zx7 started in an empty folder whose settings name a loopback update server
// and a signing key generated here. Without archives the start-up scripts are missing, "onInit();"
// fails and the update client starts: it posts its request, fetches the signed demo archive,
// writes and mounts it, loads its scene lists, runs the reply's signed script, and that script
// ends the program once the scenes are loaded. Deletions go only where the key says: the signed
// old package list retires a mounted archive, the unsigned "Replaces" of the package touches none
// of the user's. Every wait is bounded; the servers stop themselves.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Http.h"
#include "foundation/Strings.h"
#include "lumpackWriter.h"
#include "support/HttpTestServer.h"
#include "support/SigningKey.h"
#include "Zx7Run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpTestServer;
using testsupport::ServerScript;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Zx7Updater, AnEmptyFolderFetchesTheSignedDemoArchiveAndLoadsItsScenes) {
  ASSERT_GE(sodium_init(), 0);
  const SigningKey key;
  const std::string demo = readText(VIRELUMA_DEMO_ARCHIVE);
  ASSERT_FALSE(demo.empty());

  const fs::path dir = fs::absolute("zx7_updater");
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Archives without start-up scripts: the user's own, and one the server retires.
  for (const char* name : {"beta", "gamma"}) {
    LumpackArchive a;
    LumpackMember m;
    m.name = std::string("data/") + name + ".txt";
    m.data.assign(m.name.begin(), m.name.end());
    a.members.push_back(m);
    const LumpackBytes bytes = lumpackBuild(a);
    std::ofstream(dir / (std::string(name) + ".lumarch"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  testsupport::ServerOptions options;
  options.deadline = std::chrono::seconds(60);
  const std::string script =
      "var updaterDone = 0;\n"
      "function onUpdaterDownloaded() { updaterDone = 1; }\n"
      "function onScenesLoaded() { if (updaterDone == 1) exit(); }\n";
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", crcCalc(demo.data(), static_cast<int>(demo.size()), 0));
  // The update host serves the list, then the archive it names (signed, and signed for its name).
  auto listAt = [&](const std::string& host) {
    return "<?xml version=\"1.0\"?><xml><Packages><Package><Url>http://" + host +
           "/content/demo.lumarch</Url><File>demo.lumarch</File><Size>" + std::to_string(demo.size()) +
           "</Size><CRC>" + crc + "</CRC><Signature>" + key.sign(demo) + "</Signature><FileSignature>" +
           key.sign("Vireluma File\ndemo.lumarch\n" + key.sign(demo) + "\n") +
           "</FileSignature><Replaces>*</Replaces></Package></Packages>"
           "<OldPackages><Signature>" +
           key.sign("Vireluma OldPackages\ngamma.lumarch\n") +
           "</Signature><OldPackage><File>gamma.lumarch</File></OldPackage></OldPackages>"
           "<Software><JavaScript><![CDATA[" +
           script + "]]></JavaScript><JavaScriptSignature>" + key.sign(script) +
           "</JavaScriptSignature></Software></xml>";
  };
  HttpTestServer server(
      [&](const std::string& host) {
        return std::vector<ServerScript>{ServerScript::replyWith(listAt(host)), ServerScript::replyWith(demo)};
      },
      options);
  std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                        " \"updater\" : { \"host\" : \"" + server.host() + "\", \"public_key\" : \"" +
                                            key.publicHex() + "\" } };";

  Zx7Run run(dir, "# no PCM at all\n");  // no capture device: the synthetic beat
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(60), 0) << run.output() << readText(dir / "log.txt");
  const std::string log = readText(dir / "log.txt");
  EXPECT_EQ(readText(dir / "demo.lumarch"), demo);
  EXPECT_TRUE(fs::exists(dir / "beta.lumarch")) << "the user's archive stays";
  EXPECT_FALSE(fs::exists(dir / "gamma.lumarch")) << "retired by the signed list";
  for (const char* line : {"Unable to initialise JavaScript", "CUpdater: Restarted.",
                           "CUpdater: Download Package: 'http://", "Downloading file demo.lumarch",
                           "Files downloaded successfully", "loadFromXML 'scenes/demo.xml'",
                           "loadFromXML 'scenes/ui.xml'",
                           "CUpdater: Package 'demo.lumarch' replaces nothing: its ReplacesSignature is missing or not valid",
                           "ARCHIVE: deleting gamma.lumarch"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The only script errors are the missing start-up script's: "onInit();" and "getUpdaterInfo()".
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("JS Error") == std::string::npos) continue;
    // Each with the line naming where it arose: the engine's own text.
    if (line.find("JS Error at (script text) line 1") != std::string::npos) continue;
    EXPECT_TRUE(line.find(" in onInit();") != std::string::npos || line.find(" in getUpdaterInfo()") != std::string::npos)
        << line;
  }

  // The request described this installation: the stand-alone program on a real GL context, two
  // archives.
  const std::string request = server.request(0);
  EXPECT_EQ(request.rfind("POST /update/update.php HTTP/1.0\r\n", 0), 0u);
  // The error of "getUpdaterInfo()" is already among the messages sent.
  for (const char* part : {"<Plugin>STANDALONE</Plugin>", "<JavaScript></JavaScript>", "\">beta.lumarch</Lumarch>",
                           "\">gamma.lumarch</Lumarch></Lumarchs>",
                           "Expecting &apos;getUpdaterInfo&apos; to be a function"})
    EXPECT_NE(request.find(CHttp::urlEncode(part)), std::string::npos) << part;
  EXPECT_EQ(request.find(CHttp::urlEncode("<Vendor></Vendor>")), std::string::npos) << "the GL vendor is named";
  EXPECT_EQ(server.request(1).rfind("POST /content/demo.lumarch HTTP/1.0\r\n", 0), 0u);
  EXPECT_TRUE(server.finish());
}

}  // namespace
