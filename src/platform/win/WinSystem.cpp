/*
 * Answers message-box, display-mode and monitor queries without any desktop to ask. Message boxes
 * log one line to stderr and take their answer from a hook set by winSetMessageBoxHook and guarded
 * by its own mutex. Monitors are the X screens laid side by side: screenRect places screen i after
 * the widths of the screens before it. winEnumDisplayDevices, winEnumDisplaySettings and
 * winGetVirtualScreen all read screens through screenRect under the layer's lock.
 */
#include "platform/win/WinSystem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/win/WinX11.h"

namespace {

struct Hook {
  WinMessageBoxHook fn = nullptr;
  void* user = nullptr;
};
std::mutex g_hookLock;
Hook g_hook;

const char* const kDevicePrefix = "\\\\.\\DISPLAY";

// The rectangle of screen `index` on the virtual screen, or false when there is no such screen.
bool screenRect(int index, WinDisplayMode* mode) {
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  Display* dpy = winx::display();
  if (!dpy || index < 0 || index >= ScreenCount(dpy)) return false;
  int x = 0;
  // Example: with screens 1920 and 1280 wide, screen 1 starts at x = 1920; y stays 0 for every
  // screen.
  for (int i = 0; i < index; ++i) x += DisplayWidth(dpy, i);
  mode->x = x;
  mode->y = 0;
  mode->width = DisplayWidth(dpy, index);
  mode->height = DisplayHeight(dpy, index);
  // A depth of 24 is reported as 32 bits per pixel; other depths are reported as they are.
  mode->bitsPerPixel = DefaultDepth(dpy, index) == 24 ? 32 : DefaultDepth(dpy, index);
  mode->fields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
  return true;
}

}  // namespace

int winMessageBox(HWND, const char* text, const char* caption, UINT type) {
  std::fprintf(stderr, "message box \"%s\": %s\n", caption ? caption : "", text ? text : "");
  Hook hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    // The hook is copied and then called outside the lock, so a hook may call winSetMessageBoxHook
    // itself without deadlocking.
    hook = g_hook;
  }
  if (hook.fn) return hook.fn(text ? text : "", caption ? caption : "", type, hook.user);
  // The low four bits of type select the button set.
  return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}

void winSetMessageBoxHook(WinMessageBoxHook hook, void* user) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_hook = Hook{hook, user};
}

long winChangeDisplaySettings(const WinDisplayMode* mode, DWORD) {
  return mode ? DISP_CHANGE_FAILED : DISP_CHANGE_SUCCESSFUL;
}

bool winEnumDisplayDevices(DWORD index, WinDisplayDevice* device) {
  WinDisplayMode mode;
  if (!device || index > 64 || !screenRect(static_cast<int>(index), &mode)) return false;
  // Names count from 1, so index 0 is DISPLAY1.
  device->name = kDevicePrefix + std::to_string(index + 1);
  device->flags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (index == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return true;
}

bool winEnumDisplaySettings(const std::string& device, DWORD which, WinDisplayMode* mode) {
  if (!mode || (which != ENUM_CURRENT_SETTINGS && which != ENUM_REGISTRY_SETTINGS)) return false;
  std::string prefix = kDevicePrefix;
  if (device.compare(0, prefix.size(), prefix) != 0) return false;
  std::string digits = device.substr(prefix.size());
  // Only one or two digits are accepted; "DISPLAY0" gives screen -1, which screenRect rejects.
  if (digits.empty() || digits.size() > 2 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return screenRect(std::stoi(digits) - 1, mode);
}

WinRect winGetVirtualScreen() {
  WinRect all;
  WinDisplayMode mode;
  // Stops at the first index screenRect refuses; with no display the rectangle stays all zero.
  for (int i = 0; screenRect(i, &mode); ++i) {
    WinRect r{mode.x, mode.y, mode.x + mode.width, mode.y + mode.height};
    if (i == 0) {
      all = r;
    } else {
      all.left = std::min(all.left, r.left);
      all.top = std::min(all.top, r.top);
      all.right = std::max(all.right, r.right);
      all.bottom = std::max(all.bottom, r.bottom);
    }
  }
  return all;
}
