// OpenGL on our windows through GLX. A window's GLX configuration is chosen from its pixel format
// when the window is made (winCreateWindow); winChoosePixelFormat and winSetPixelFormat then only
// confirm it, in the order the Windows calls come. Contexts are compatibility-profile contexts
// (fixed-function matrices, client arrays, GL_QUADS).
#pragma once
#include "platform/win/WinTypes.h"

// A window's device context: the window itself. 0 for a handle that is not a live window.
HDC winGetDC(HWND hwnd);
bool winReleaseDC(HWND hwnd, HDC hdc);

// The 1-based number of the GLX configuration that best fits the descriptor, 0 when none does.
int winChoosePixelFormat(HDC hdc, const WinPixelFormat& format);
// True when the window was made with that configuration (an X window's visual is fixed).
bool winSetPixelFormat(HDC hdc, int format);

// Creates a context for the window's configuration; X errors are trapped. 0 on failure.
HGLRC winCreateContext(HDC hdc);
bool winDeleteContext(HGLRC context);
// Makes the context current on the calling thread for the window; (0, 0) releases the current one.
bool winMakeCurrent(HDC hdc, HGLRC context);
HGLRC winGetCurrentContext();
bool winSwapBuffers(HDC hdc);

// The GLX extension string of the display, or null without a display.
const char* winGetGLXExtensions();
// Sets the swap interval of the current drawable: 0 off, n > 0 every n-th retrace, negative
// adaptive (late frames swap at once). Returns false when it cannot be set.
using WinSwapIntervalProc = bool (*)(int interval);
// The swap-interval entry point of the display's swap-control extension (GLX_EXT_swap_control,
// else GLX_MESA_swap_control, else GLX_SGI_swap_control), or null when it has none.
WinSwapIntervalProc winGetSwapIntervalProc();
