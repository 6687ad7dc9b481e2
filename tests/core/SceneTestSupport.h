// Shared fixture for the scene and scene-native tests: a VM manager with the full native table
// (plus "V tick(I)" on a FakeClock), a virtual file system over a scratch folder, a visualiser with
// the real script interpreter and an in-memory graphics layer that keeps the tables the natives
// check against (vertex buffers with their lock state, cache textures and their users, the
// render-texture stack, shaders), and scenes made from vmasm text.
#pragma once
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/SceneNatives.h"
#include "core/Script.h"
#include "TableGraphics.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "platform/Clock.h"
#include "script/ScriptException.h"
#include "script/ScriptInterpreter.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

// The script interpreter as the visualiser's script object; `hook` runs for the text "hook()".
class InterpreterScript : public ISceneScript {
public:
  CScriptInterpreter interpreter;
  std::function<void()> hook;
  // Called with every text execute runs (a frame's hooks), before it runs.
  std::function<void(const std::string&)> onExecute;

  std::string evaluate(const std::string& code) override {
    if (code == "hook()" && hook) {
      hook();
      return "";
    }
    try {
      return interpreter.evaluate(code);
    } catch (CScriptException* e) {
      logPrint(LOG_WARN, "JS Error: %s in %s\n", e->message.c_str(), code.c_str());
      delete e;
      ++errors;
      return "";
    }
  }
  bool readPickSettings(ScenePickSettings& out) override { return readScenePickSettings(interpreter.root, out); }
  unsigned errorCount() const override { return errors; }
  std::vector<std::string> undefinedNames(const std::string& expression) const override {
    return scriptUndefinedNames(interpreter, expression);
  }
  unsigned errors = 0;
  bool execute(const std::string& code) override {
    if (onExecute) onExecute(code);
    if (code == "hook()" && hook) {
      hook();
      return true;
    }
    try {
      interpreter.execute(code);
      return true;
    } catch (CScriptException* e) {
      logPrint(LOG_WARN, "JS Error: %s in %s\n", e->message.c_str(), code.c_str());
      delete e;
      ++errors;
      return false;
    }
  }
};

class SceneFixture : public ::testing::Test {
protected:
  static inline FakeClock* clock_ = nullptr;
  static void tick(VMState* s) { clock_->advance(static_cast<uint32_t>(*s->stackTop--)); }
  // "V mark(I)": programs record where they came by in `marks`.
  static inline std::vector<int>* marks_ = nullptr;
  static void mark(VMState* s) { marks_->push_back(*s->stackTop--); }

  void SetUp() override {
    base = std::filesystem::absolute("scene_base").string() + "/";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "scenes");
    std::filesystem::create_directories(base + "data");
    vfileInit(base);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    vmsAddNative("V tick(I)", tick, true);
    vmsAddNative("V mark(I)", mark, true);
    marks_ = &marks;
    clock = std::make_unique<FakeClock>(1000);
    clock_ = clock.get();
    vis.graphics = &gfx;
    vis.textures = &gfx;
    vis.script = &script;
  }
  void TearDown() override {
    vis.renderJobs.clear();
    vis.renderList.clear();
    vis.loadedScenes.clear();
    vmsResetForTests();
    vfileShutdown();
    clock_ = nullptr;
    marks_ = nullptr;
  }

  // Writes a loose file under the base directory and registers it.
  void writeFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(base + name).parent_path());
    std::ofstream(base + name, std::ios::binary) << bytes;
    vfileGetFileSystem()->addFile(name);
  }

  // A loaded scene `id` running the vmasm program `text`, with extra XML inside its Scene element.
  CScene* addScene(const std::string& id, const std::string& text, const std::string& extraXml = "") {
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(text, &error);
    EXPECT_FALSE(words.empty()) << error;
    writeFile("scenes/" + id + ".bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    TiXmlDocument doc;
    const std::string xml = "<Scene id=\"" + id + "\"><Filename>" + id + ".bin</Filename>" + extraXml + "</Scene>";
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    vis.loadedScenes.push_back(std::make_unique<CScene>(&vis, "scenes/", "test.xml", doc.RootElement()));
    return vis.loadedScenes.back().get();
  }

  bool logged(const std::string& text) const { return log.text().find(text) != std::string::npos; }
  int count(const std::string& text) const {
    const std::string all = log.text();
    int n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  static int32_t fbits(float f) { return std::bit_cast<int32_t>(f); }
  static float asFloat(int32_t w) { return std::bit_cast<float>(w); }

  LogCapture log;
  std::string base;
  std::unique_ptr<FakeClock> clock;
  std::vector<int> marks;  // what "V mark(I)" recorded
  TableGraphics gfx;
  InterpreterScript script;
  CVisMain vis;
};
