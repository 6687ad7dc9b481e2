// The little drawing the plug-ins need from the window system: a device-independent bitmap in a
// memory device context, copied into a window's device context (a host's window included).
// Bitmaps are 24 bits per pixel, blue-green-red, rows padded to 4 bytes, bottom row first.
#pragma once
#include "platform/win/WinTypes.h"

// A memory device context; its handles never collide with windows' ones. 0 on failure.
HDC winCreateCompatibleDC(HDC reference);
bool winDeleteDC(HDC memoryDC);
// A width x height bitmap (height > 0: bottom-up rows) of 24 bits per pixel; *bits points at its
// zeroed pixels, owned by the bitmap. 0 (and *bits null) for other depths, sizes of 0 or below, or
// more than 64 MiB of pixels.
HBITMAP winCreateDIBSection(HDC reference, int width, int height, int bitsPerPixel, void** bits);
// Selects a bitmap into a memory device context; returns the one selected before (0 for none).
HBITMAP winSelectObject(HDC memoryDC, HBITMAP bitmap);
// Deletes a bitmap that no memory context has selected.
bool winDeleteObject(HBITMAP bitmap);
// Copies width x height pixels from (srcX, srcY) of a memory context's bitmap (top-left origin)
// to (x, y) of a window's context, or of another memory context's bitmap (a host drawing off
// screen). SRCCOPY only; the copy is clipped to the source bitmap and to a target bitmap.
bool winBitBlt(HDC target, int x, int y, int width, int height, HDC source, int srcX, int srcY,
               DWORD rop);
