/*
 * Implements the test engine. testPluginEngineFactory builds a TestPluginEngine and calls start,
 * which mounts the base folder's virtual file system, opens and makes current the window,
 * initialises GL and builds the render-target pool. Each doFrame then drains window events,
 * measures elapsed ticks, takes sound blocks, draws a gradient quad, updates the pool and swaps. A
 * single process-wide TestEngineControl, reset by TestEngineScope, counts engines built and
 * destroyed, keeps the last base folder and the current engine, and tells start and doFrame where
 * to log the error.
 */
#include "support/PluginTestEngine.h"

#include <GL/glew.h>

#include <filesystem>

#include "core/SoundIn.h"
#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWinProc.h"
#include "graphics/GLWin_win.h"
#include "graphics/glib.h"
#include "platform/Clock.h"
#include "platform/win/WinMessages.h"
#include "plugin/BaseDir.h"

TestEngineControl& testEngineControl() {
  static TestEngineControl control;
  return control;
}

TestEngineScope::TestEngineScope(int deliverable) {
  glwinResetForTests();
  glibResetForTests();
  winResetThreadForTests();
  glwinSetDeliverable(static_cast<GLWinDeliverable>(deliverable));
  pluginSetEngineFactory(&testPluginEngineFactory);
  // Resets failAt, the counts and current, so each test starts from zero built and zero destroyed
  // engines.
  testEngineControl() = TestEngineControl{};
  std::filesystem::create_directories("default");
  setDefaultBaseDirForTests(std::filesystem::absolute("default").string());
}

TestEngineScope::~TestEngineScope() {
  pluginSetEngineFactory(nullptr);
  setDefaultBaseDirForTests("");
  glwinSetDeliverable(GLWIN_STANDALONE);
  glwinResetForTests();
}

TestPluginEngine::TestPluginEngine(CGLWin_win& w, SndIn& s) : window(w), sound(s) {
  ++testEngineControl().built;
  testEngineControl().current = this;
}

TestPluginEngine::~TestPluginEngine() {
  // The pool's GL objects are released while the window's context is current, before window.kill
  // below takes that context away.
  if (pool) {
    window.makeCurrent();
    pool.reset();
  }
  window.kill();
  // fileSystemUp is set only once vfileInit has run, so an engine that failed before start mounted
  // anything does not shut the file system down.
  if (fileSystemUp) vfileShutdown();
  ++testEngineControl().destroyed;
  // A newer engine may already be current; only this engine's own entry is cleared.
  if (testEngineControl().current == this) testEngineControl().current = nullptr;
}

void TestPluginEngine::start(const std::string& baseDir) {
  TestEngineControl& control = testEngineControl();
  control.lastBaseDir = baseDir;
  vfileInit(baseDir);
  fileSystemUp = true;
  if (control.failAt == 1) logPrint(LOG_ERROR, "test engine: fatal error before the window\n");
  if (!window.create()) logPrint(LOG_ERROR, "Unable to create OpenGL window\n");
  window.makeCurrent();
  glibInit();
  pool = std::make_unique<CFrameBufferObjects>(*this);
  if (control.failAt == 2) logPrint(LOG_ERROR, "test engine: fatal error after the window\n");
}

int TestPluginEngine::getRenderWidth() const { return window.width; }
int TestPluginEngine::getRenderHeight() const { return window.height; }

int TestPluginEngine::getInt(const std::string& key, int defaultValue) {
  auto it = settings.find(key);
  // An unknown key is stored with its default, so getInt("x", 3) then getInt("x", 5) returns 3
  // both times.
  if (it == settings.end()) it = settings.emplace(key, defaultValue).first;
  return it->second;
}

float TestPluginEngine::secondsSinceLastFrame() const {
  return static_cast<float>(sysTickCount() - lastFrameTick) * 0.001f;
}

void TestPluginEngine::doFrame() {
  if (testEngineControl().fatalInFrame) logPrint(LOG_ERROR, "test engine: fatal error in a frame\n");
  window.makeCurrent();
  window.pumpMessages();
  for (CGLWinEvent e = window.popEvent(); e.type != EVENT_NONE; e = window.popEvent()) {
    if (e.type == EVENT_QUIT) quitRequested = true;
    if (e.type == EVENT_RESIZE) {
      window.width = e.x;
      window.height = e.y;
    }
  }
  uint32_t now = sysTickCount();
  // The signed cast keeps a wrapped counter sensible: last 0xFFFFFFFB and now 5 give 10 ticks,
  // 0.010; the first frame, with lastFrameTick 0, gets 0.
  timePass = lastFrameTick ? static_cast<float>(static_cast<int32_t>(now - lastFrameTick)) * 0.001f : 0.0f;
  lastFrameTick = now;
  // One block per frame, or every queued block while processAllBlocks is set.
  for (std::unique_ptr<SndBlock> b = sound.pop(); b; b = processAllBlocks ? sound.pop() : nullptr) {
    ++blocksTaken;
    bool silent = true;
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i) silent = silent && b->left[i] == 0 && b->right[i] == 0;
    silentBlocks += silent;
  }
  if (pool && !pool->boundBuffers.empty()) ++framesIntoTarget;

  glViewport(0, 0, getRenderWidth(), getRenderHeight());
  for (GLenum mode : {GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_TEXTURE_2D);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Blue bottom-left, magenta bottom-right, white top-right, cyan top-left: red rises to the right
  // and green to the top.
  glBegin(GL_QUADS);
  glColor3f(0, 0, 1);
  glVertex2f(-1, -1);
  glColor3f(1, 0, 1);
  glVertex2f(1, -1);
  glColor3f(1, 1, 1);
  glVertex2f(1, 1);
  glColor3f(0, 1, 1);
  glVertex2f(-1, 1);
  glEnd();
  glColor3f(1, 1, 1);
  // The pool receives the frame's step in whole milliseconds.
  if (pool) pool->update(static_cast<int>(timePass * 1000));
  window.swapBuffers();
  ++frames;
}

std::unique_ptr<IPluginEngine> testPluginEngineFactory(const std::string& baseDir, CGLWin_win& window,
                                                       SndIn& sound) {
  auto engine = std::make_unique<TestPluginEngine>(window, sound);
  engine->start(baseDir);  // a fatal error deletes the part-built engine on its way out
  return engine;
}
