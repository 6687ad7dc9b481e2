// The visualiser as the update client sees it in the benchmarks: a real script object and
// settings, no GL context; deleting an archive removes the file.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "core/ScriptTestHost.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "core/Updater.h"
#include "foundation/fileSystem.h"

class BenchHost : public IUpdaterHost {
public:
  BenchHost() : script(&scriptHost), settings(&script, &scriptHost) {}
  CSettings* getSettingsObject() const override { return const_cast<CSettings*>(&settings); }
  std::string evaluateScript(const std::string& code) override { return script.evaluate(code); }
  bool executeScript(const std::string& code) override { return script.execute(code); }
  void logToDisplay(const std::string&) override {}
  std::string getPluginType() const override { return "STANDALONE"; }
  const char* getGLString(unsigned) override { return nullptr; }
  void queueXMLFiles(const std::vector<std::string>&) override {}
  void deleteArchive(const std::string& name) override {
    std::remove((vfileGetFileSystem()->getBaseDir() + name).c_str());
  }
  scripttest::RecordingHost scriptHost;
  CScript script;
  CSettings settings;
};
