// The engine's shutdown with a scene whose "V kill()" loads and inserts a copy of itself, so that
// the unloading's rounds end with one initialised: that one is freed before the scene VM ends
// (before, the visualiser's destructor killed it on a program the VM's end had destroyed: a crash).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Scene.h"
#include "core/SoundInFake.h"
#include "core/Script.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"
#include "support/LogCapture.h"
#include "tools/vmasm/VMAsm.h"

namespace {

namespace fs = std::filesystem;

TEST(EngineShutdown, ScenesAKillKeepsLoadingGoBeforeTheVm) {
  LogCapture log;
  const fs::path dir = fs::absolute("shutdown_base");
  fs::remove_all(dir);
  fs::create_directories(dir / "scenes");
  const std::string list = "<SceneList><Scene id='K'><Filename>K.bin</Filename></Scene></SceneList>";
  // Its kill loads a copy of itself under a new id and inserts it, which initialises it at once.
  const std::string text = ".native js \"V jsExec(*I)\"\n.string again \"again()\"\n.func \"V init()\"\n    RETURN\n"
                           ".func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    LITERAL again\n    NATIVE js\n    RETURN\n";
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(text, &error);
  ASSERT_FALSE(words.empty()) << error;
  std::ofstream(dir / "scenes" / "K.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  SndIn_Fake sound(140.0f);
  CGLWin_win window;
  {
    CVisMain vis(dir.string() + "/", &window, &sound, 0);
    vfileGetFileSystem()->addFile("scenes/K.bin");
    vis.scriptObject->execute("var n = 0; function again() { n = n + 1; loadScenes(\"<SceneList><Scene id='K\" + n +"
                              " \"'><Filename>K.bin</Filename></Scene></SceneList>\"); renderSceneInsert('K' + n, -1); }");
    vis.loadScenesFromJS(list);
    vis.insertRenderScene("K", -1);
    ASSERT_TRUE(vis.findScene("K") && vis.findScene("K")->isInitialised());
  }
  const std::string said = log.text();
  EXPECT_NE(said.find("unloadAll: scenes kept loading scenes while being killed"), std::string::npos) << said;
  EXPECT_NE(said.find("Shutdown: 1 scene that scene kills kept loading freed without their V kill()"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("VMs still unfreed"), std::string::npos) << said;
}

}  // namespace
