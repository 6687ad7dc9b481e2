// The product logo: 256 x 256 RGBA (straight alpha), a round emblem (a ring in a violet-to-cyan
// gradient round a mirrored spectrum of bars) above the name "Vireluma".
#pragma once
#include <string>

#include "raster.h"

constexpr int LOGO_SIZE = 256;

// Draws the logo; the name is set in the given font. False with `error` set when it cannot be read.
bool logoDraw(const std::string& fontPath, RgbaImage& logo, std::string& error);
