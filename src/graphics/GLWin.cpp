#include "graphics/GLWin.h"

void CGLWin::pushEvent(const CGLWinEvent& event) {
  int next = (writeIndex + 1) % kRingSize;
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
  if (code >= 112 && code <= 123) return "F" + std::to_string(code - 111);
  if (code >= 32 && code <= 127) return std::string(1, static_cast<char>(code));
  return "";
}
