/*
 * Implements CGLWin's event ring and the free helpers that place windows and name keys. pushEvent
 * writes at writeIndex and popEvent reads at readIndex, both wrapping at kRingSize, so the ring
 * holds at most 255 unread events. glwinFitToScreen sends each axis through fitAxis when the
 * screen is known, and otherwise only bounds the values.
 */
#include "graphics/GLWin.h"

#include <algorithm>

void CGLWin::pushEvent(const CGLWinEvent& event) {
  int next = (writeIndex + 1) % kRingSize;
  // When the ring is full, the new event is the one dropped; unread events are kept.
  if (next == readIndex) return;  // full: one slot always stays free to tell full from empty
  events[writeIndex] = event;
  writeIndex = next;
}

CGLWinEvent CGLWin::popEvent() {
  if (readIndex == writeIndex) return CGLWinEvent();
  CGLWinEvent event = events[readIndex];
  readIndex = (readIndex + 1) % kRingSize;
  return event;
}

void CGLWin::limitToDrawSize(int& w, int& h) const {
  // A limit of 0 means none is known, so that side is left as it is.
  if (maxDrawWidth > 0) w = std::min(w, maxDrawWidth);
  if (maxDrawHeight > 0) h = std::min(h, maxDrawHeight);
}

int glwinLimitPosition(int64_t position) {
  return static_cast<int>(std::clamp<int64_t>(position, -kGLWinPositionLimit, kGLWinPositionLimit));
}

namespace {

// One axis of glwinFitToScreen: the size in [16, screen size], the start so that `kept` pixels of
// the window lie between first and first + extent.
void fitAxis(int64_t start, int64_t size, int64_t first, int64_t extent, int& outStart, int& outSize) {
  // The upper bound is at least 16, so clamp's bounds stay ordered. For example, a size of 5000 on
  // a 1920-wide screen gives 1920, and a size of 10 gives 16.
  const int64_t s = std::clamp<int64_t>(size, kGLWinScriptSizeMin, std::max<int64_t>(extent, kGLWinScriptSizeMin));
  const int64_t kept = std::min<int64_t>(s, kGLWinKeptOnScreen);
  outSize = static_cast<int>(s);
  // For first 0, extent 1920, s 800 and kept 64: lowest is -736 and highest is 1856, so a start of
  // -1000 becomes -736, leaving the window's rightmost 64 pixels on screen.
  const int64_t lowest = first - s + kept;
  const int64_t highest = std::max(lowest, first + extent - kept);  // a screen below 16 pixels
  outStart = static_cast<int>(std::clamp<int64_t>(start, lowest, highest));
}

}  // namespace

GLWinRect glwinFitToScreen(int64_t x, int64_t y, int64_t width, int64_t height, const GLWinRect& screen) {
  GLWinRect out;
  if (screen.width <= 0 || screen.height <= 0) {
    out.x = glwinLimitPosition(x);
    out.y = glwinLimitPosition(y);
    out.width = static_cast<int>(std::clamp<int64_t>(width, kGLWinScriptSizeMin, kGLWinScriptSizeMax));
    out.height = static_cast<int>(std::clamp<int64_t>(height, kGLWinScriptSizeMin, kGLWinScriptSizeMax));
    return out;
  }
  fitAxis(x, width, screen.x, screen.width, out.x, out.width);
  fitAxis(y, height, screen.y, screen.height, out.y, out.height);
  return out;
}

std::string glwinKeyName(int code) {
  switch (code) {
    case 27: return "escape";
    case 33: return "pageup";
    case 34: return "pagedown";
    case 35: return "end";
    case 36: return "home";
    case 37: return "left";
    case 38: return "up";
    case 39: return "right";
    case 40: return "down";
    default: break;
  }
  // 112 gives "F1" and 123 gives "F12". Because this test comes before the character case, codes
  // 112..123 never yield their characters.
  if (code >= 112 && code <= 123) return "F" + std::to_string(code - 111);
  if (code >= 32 && code <= 127) return std::string(1, static_cast<char>(code));
  return "";
}
