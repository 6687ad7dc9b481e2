// Two copies of the real library in one process, as two players' libraries (or a player that loads
// one module twice) share the one window-system library: each module's engine window keeps its own
// class and its own library's procedure while the other starts and stops.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "WinampPlayer.h"
#include "platform/win/WinMessages.h"

namespace {

namespace fs = std::filesystem;

struct LoadedModule {
  void* library = nullptr;
  winampModule* module = nullptr;
};

LoadedModule load(const fs::path& path) {
  LoadedModule m;
  m.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.library) return m;
  auto getHeader = reinterpret_cast<winampHeader* (*)()>(dlsym(m.library, "winampVisGetHeader"));
  if (getHeader) m.module = getHeader()->getModule(0);
  return m;
}

bool fullScreen(HWND engine) { return (PluginTestHost::style(engine) & ~WS_VISIBLE) == 0x86000000u; }

TEST(WinampTwoLibraries, EachEngineWindowKeepsItsOwnLibrarysProcedure) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "the module's tests need an X server: run them under xvfb-run";
  const fs::path xdg = fs::absolute("two-libraries-xdg");
  fs::remove_all(xdg);
  fs::create_directories(xdg / "Vireluma");
  ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);
  // A second copy of the library under another name is loaded as a library of its own.
  const fs::path copy = fs::absolute("vis_Vireluma_second.so");
  fs::copy_file(VIS_VIRELUMA_PATH, copy, fs::copy_options::overwrite_existing);

  {
    PluginTestHost host;
    WinampPlayer player(host);
    LoadedModule first = load(VIS_VIRELUMA_PATH), second = load(copy);
    ASSERT_NE(first.module, nullptr) << dlerror();
    ASSERT_NE(second.module, nullptr) << dlerror();
    ASSERT_NE(first.module, second.module) << "two libraries, not one loaded twice";

    auto start = [&](LoadedModule& m) {
      player.fill(*m.module);
      EXPECT_EQ(m.module->init(m.module), 0);
      return HWND{static_cast<uint64_t>(player.lastParam(kWinampRequestVisWindow))};
    };
    auto frame = [&] {
      host.pump();
      host.clock.advance(17);
      for (LoadedModule* m : {&first, &second}) m->module->render(m->module);
    };
    const HWND firstEngine = start(first);
    const HWND secondEngine = start(second);
    ASSERT_TRUE(winIsWindow(firstEngine));
    ASSERT_TRUE(winIsWindow(secondEngine));
    ASSERT_NE(firstEngine, secondEngine);
    frame();

    // "f" typed into the second engine's window toggles the second engine, not the first.
    winPostMessage(secondEngine, WM_CHAR, 'f', 1);
    frame();
    EXPECT_TRUE(fullScreen(secondEngine));
    EXPECT_FALSE(fullScreen(firstEngine));
    winPostMessage(secondEngine, WM_COMMAND, 40389, 0);  // back into its embed window
    frame();
    EXPECT_FALSE(fullScreen(secondEngine));

    // The first stops and starts again; the second's window still reaches its own procedure.
    first.module->quit(first.module);
    EXPECT_FALSE(winIsWindow(firstEngine));
    winPostMessage(secondEngine, WM_CHAR, 'f', 1);
    frame();
    EXPECT_TRUE(fullScreen(secondEngine));
    const HWND firstAgain = start(first);
    ASSERT_TRUE(winIsWindow(firstAgain));
    frame();
    winPostMessage(firstAgain, WM_CHAR, 'f', 1);
    frame();
    EXPECT_TRUE(fullScreen(firstAgain));

    // The second stops; the first still opens again.
    second.module->quit(second.module);
    first.module->quit(first.module);
    EXPECT_TRUE(winIsWindow(start(first)));
    first.module->quit(first.module);
    EXPECT_EQ(dlclose(second.library), 0);
    EXPECT_EQ(dlclose(first.library), 0);
  }
  std::ifstream in(xdg / "Vireluma" / "log.txt");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find("RegisterClass failed"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("Could Not Unregister Class"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("Window Creation Error"), std::string::npos) << log.str();
  fs::remove(copy);
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
