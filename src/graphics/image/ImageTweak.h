// Image-operation scripts: the text after the first ";" of a texture name ("tex/a.png;scale(64,64);
// grey()") runs as JavaScript with eleven image functions bound to the decoded picture.
//
// Each run has an interpreter of its own (no built-ins, only the image functions and the integer
// globals width, height and bpp) and owns its image, so runs on the loader thread share nothing
// with the frame thread's scripts. The image functions charge the run's work budget by the pixels
// they touch, so a script that loops over image work ends like one that loops over script work.
#pragma once
#include <cstdint>
#include <string>

#include "graphics/image/Image.h"

// Pixels an image function may touch for one unit of the script work budget: a budget's worth of
// image work takes about as long as a budget's worth of script work.
constexpr uint64_t IMAGE_PIXELS_PER_WORK_UNIT = 128;

// Runs `script` on `image`. Errors end the script with "ImageTweak JS Error: %s\n" (level 2); the
// changes made before stay. A set cancel flag ends the script at its next image function, silently.
void imageTweak(CImage& image, const std::string& script, const ImageCancel* cancel = nullptr);
