// Message boxes, display modes and monitors of our window-system layer.
#pragma once
#include <string>

#include "platform/win/WinTypes.h"

// A message box never waits for a person here: it writes one line to stderr and returns the
// answer of the installed hook, or without a hook IDYES for MB_YESNO boxes and IDOK otherwise.
using WinMessageBoxHook = int (*)(const char* text, const char* caption, UINT type, void* user);
int winMessageBox(HWND owner, const char* text, const char* caption, UINT type);
void winSetMessageBoxHook(WinMessageBoxHook hook, void* user);

struct WinDisplayMode {
  int x = 0, y = 0;                       // position on the virtual screen
  int width = 0, height = 0;              // pixels
  int bitsPerPixel = 0;
  DWORD fields = 0;                       // which of the above a change request sets (DM_*)
};
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;

// Display modes are never switched: a request for a mode reports DISP_CHANGE_FAILED; a request to
// go back to the stored mode (null) succeeds, since nothing was changed.
long winChangeDisplaySettings(const WinDisplayMode* mode, DWORD flags);

struct WinDisplayDevice {
  std::string name;
  DWORD flags = 0;
};
// One device per X screen, side by side from the left in screen order. False past the last one
// or without a display.
bool winEnumDisplayDevices(DWORD index, WinDisplayDevice* device);
// ENUM_CURRENT_SETTINGS or ENUM_REGISTRY_SETTINGS of a device by name (the two are the same here).
bool winEnumDisplaySettings(const std::string& device, DWORD which, WinDisplayMode* mode);
// The bounding rectangle of every screen; all zero without a display.
WinRect winGetVirtualScreen();
