// Fuzzes the update client on what the server sends: the input is the list reply and a download
// body (UpdaterFuzzInput.h). A whole run goes from restart to idle with every request answered in
// place of the network: the client's HTTP request is taken over as soon as it is prepared, before
// anything is looked up or sent, and handed back finished with status 200 and the canned body. The
// base folder holds two archives of ours and a stranger's file, restored for every input; the
// client trusts a fixed key, so signed seeds reach installation, the downloaded script and the
// deletions. Every request must go to the update host. Signature checks and writes run on the
// client's workers, which the loop waits for.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FuzzScratch.h"
#include "UpdaterFuzzInput.h"
#include "core/Script.h"
#include "core/ScriptTestHost.h"
#include "core/Settings.h"
#include "core/Updater.h"
#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
#include "script/ScriptValue.h"

namespace {

class Host : public IUpdaterHost {
public:
  explicit Host(const std::string& key) : script(&scriptHost), settings(&script, &scriptHost) {
    settings.setString("updater.host", "127.0.0.1:9");
    settings.setString("updater.public_key", key);
    script.execute("function onUpdaterDownloaded() { hookRuns = 1; }");
  }
  CSettings* getSettingsObject() const override { return const_cast<CSettings*>(&settings); }
  std::string evaluateScript(const std::string& code) override { return script.evaluate(code); }
  bool executeScript(const std::string& code) override {
    // A text the key signs for another purpose (a deletion, a file name, an archive) is never run.
    for (const char* prefix : {"Vireluma OldPackages\n", "Vireluma Replaces\n", "Vireluma File\n", "KWZ7"})
      if (code.rfind(prefix, 0) == 0) {
        std::fprintf(stderr, "updater_fuzz: ran a script that starts with '%s'\n", prefix);
        std::abort();
      }
    return script.execute(code);
  }
  void logToDisplay(const std::string& text) override {
    // The client's own display lines are white, and the server's texts show as they read: none
    // takes a style colour.
    const COSDMessage shown = osdMakeMessage(text);
    if (shown.red != 1.0f || shown.green != 1.0f || shown.blue != 1.0f) {
      std::fprintf(stderr, "updater_fuzz: a coloured display line '%s'\n", text.c_str());
      std::abort();
    }
  }
  std::string getPluginType() const override { return "STANDALONE"; }
  const char* getGLString(unsigned) override { return "fuzz"; }
  void queueXMLFiles(const std::vector<std::string>&) override {}
  void deleteArchive(const std::string& name) override {
    // The client must only name plain archives of the base folder.
    if (!isPlainArchiveName(name)) {
      std::fprintf(stderr, "updater_fuzz: asked to delete '%s'\n", name.c_str());
      std::abort();
    }
    const std::string path = vfileGetFileSystem()->getBaseDir() + name;
    vfileGetFileSystem()->removeArchive(path);
    std::remove(path.c_str());
  }

  scripttest::RecordingHost scriptHost;
  CScript script;
  CSettings settings;
};

struct World {
  std::string base;
  std::string key;
  World() {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    updaterfuzz::keyPair(pk, sk);
    key = updaterfuzz::hex(pk, sizeof pk);
    base = fuzzScratchFolder("updater_fuzz");
  }
};

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptWorkBudget::setLimit(1u << 16);  // as for script_fuzz
  static World* world = new World();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string list = input.substr(0, split);
  const std::string download = split == std::string::npos ? std::string() : input.substr(split + 1);

  std::filesystem::remove_all(world->base);
  std::filesystem::create_directories(world->base);
  writeFile(world->base + "old1.lumarch", "not really an archive");
  writeFile(world->base + "old-2.lumarch", "");
  writeFile(world->base + "notes.txt", "a stranger's file");
  vfileInit(world->base);
  {
    Host host(world->key);
    CUpdater updater(&host);
    updater.hashBytesPerStep = 7;  // several frames for the checksums of archives on disk
    updater.restart();
    int answered = 0;
    for (int frame = 0; frame < 400 && updater.getState() != UPDATER_IDLE; ++frame) {
      // A signature check or write on its worker ends in its own time; its waits are no frames of
      // the bound.
      while (updater.isWaitingForWorker()) {
        std::this_thread::yield();
        updater.update();
      }
      updater.update();
      if (updater.http.state == REQ_CONNECT) {
        // Every request goes to the update host: the name and port it would connect to.
        std::string name;
        int port = 0;
        if (!CHttp::splitHost(updater.http.host, updater.http.port, name, port) || name != "127.0.0.1" || port != 9) {
          std::fprintf(stderr, "updater_fuzz: a request to '%s'\n", updater.http.host.c_str());
          std::abort();
        }
        const std::string& body = answered++ == 0 ? list : download;
        updater.http.state = REQ_DONE;
        updater.http.setBodyForTests(body.data(), body.size());
        updater.http.statusCode = 200;
        updater.http.complete = true;
      }
    }
    if (updater.getState() != UPDATER_IDLE) {
      std::fprintf(stderr, "updater_fuzz: the run did not end (state %d)\n", updater.getState());
      std::abort();
    }
  }
  vfileResetForTests();
  return 0;
}
