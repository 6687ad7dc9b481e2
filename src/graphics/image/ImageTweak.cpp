#include "graphics/image/ImageTweak.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "foundation/Log.h"
#include "platform/RunAllowance.h"
#include "script/ScriptInterpreter.h"

namespace {

struct TweakRun {
  CImage* image;
  const ImageCancel* cancel;
  bool refusalLogged;
};

const char* const kCancelled = "Image load cancelled";

// Every image function starts here: the cancel test, then the work it is about to do.
CImage& begin(void* user, uint64_t pixelsTouched) {
  auto* run = static_cast<TweakRun*>(user);
  if (imageCancelled(run->cancel)) throw new CScriptException(kCancelled);
  ScriptWorkBudget::charge(pixelsTouched / IMAGE_PIXELS_PER_WORK_UNIT + 1);
  return *run->image;
}

uint64_t pixelsOf(const CImage& image) { return uint64_t(image.width) * uint64_t(image.height); }
CImage& imageOf(void* user) { return *static_cast<TweakRun*>(user)->image; }

int intArg(CScriptValue* scope, const char* name) { return scope->argument(name)->asInt(); }

// A script number in units of 1/256: the integer part of value x 256, saturated to the int range
// (not a number counts as 0).
int fixed256(double value) {
  const double scaled = value * 256.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return int(scaled);
}

int saturate(int64_t value) { return int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// A size given by a script: refused unless both sides are within the caps. The first refusal of a
// run is logged; a loop of them would only repeat it.
bool sizeAccepted(void* user, const char* function, int width, int height) {
  if (imageSizeAllowed(width, height)) return true;
  auto* run = static_cast<TweakRun*>(user);
  if (!run->refusalLogged)
    logPrint(LOG_WARN, "ImageTweak: %s(%d, %d) refused: size out of range\n", function, width, height);
  run->refusalLogged = true;
  return false;
}

void applyMatrix(void* user, const int m[20]) {
  CImage& image = begin(user, pixelsOf(imageOf(user)));
  imageColourMatrix(image, m);
}

void jsResize(CScriptValue* scope, void* user) {
  const int w = intArg(scope, "width"), h = intArg(scope, "height");
  if (!sizeAccepted(user, "resize", w, h)) return;
  CImage& image = begin(user, uint64_t(w) * uint64_t(h));
  imageResizeCanvas(image, w, h, intArg(scope, "col"));
}

void jsScale(CScriptValue* scope, void* user) {
  const int w = intArg(scope, "width"), h = intArg(scope, "height");
  if (!sizeAccepted(user, "scale", w, h)) return;
  CImage& image = begin(user, uint64_t(w) * uint64_t(h));
  imageResize(image, w, h);
}

void jsMatrix(CScriptValue* scope, void* user) {
  static const char* const names[20] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                        "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
  int m[20];
  for (int i = 0; i < 20; ++i) m[i] = fixed256(scope->argument(names[i])->asDouble());
  applyMatrix(user, m);
}

void jsHue(CScriptValue* scope, void* user) {
  const int64_t a = fixed256(scope->argument("h")->asDouble());
  int m[20] = {};
  m[18] = 256;
  if (a > 0) {
    const int keep = saturate(256 - a), mix = saturate(a);
    m[0] = keep, m[1] = mix;    // R' = keep R + A G
    m[6] = keep, m[7] = mix;    // G' = keep G + A B
    m[10] = mix, m[12] = keep;  // B' = A R + keep B
  } else {
    const int keep = saturate(256 + a), mix = saturate(-a);
    m[0] = keep, m[2] = mix;    // R' = keep R + mix B
    m[5] = mix, m[6] = keep;    // G' = mix R + keep G
    m[11] = mix, m[12] = keep;  // B' = mix G + keep B
  }
  applyMatrix(user, m);
}

void blurWith(void* user, int radius, bool r, bool g, bool b, bool a) {
  CImage& image = begin(user, 2 * pixelsOf(imageOf(user)));
  imageBlur(image, radius, r, g, b, a);
}

void jsBlur(CScriptValue* scope, void* user) { blurWith(user, intArg(scope, "radius"), true, true, true, true); }

void jsBlurCh(CScriptValue* scope, void* user) {
  blurWith(user, intArg(scope, "radius"), intArg(scope, "r") != 0, intArg(scope, "g") != 0, intArg(scope, "b") != 0,
           intArg(scope, "a") != 0);
}

void jsAtoc(CScriptValue*, void* user) { imageAlphaToColour(begin(user, pixelsOf(imageOf(user)))); }

void jsGrey(CScriptValue*, void* user) {
  const int m[20] = {85, 85, 85, 0, 0, 85, 85, 85, 0, 0, 85, 85, 85, 0, 0, 0, 0, 0, 256, 0};
  applyMatrix(user, m);
}

void jsNoalpha(CScriptValue*, void* user) { imageRemoveAlpha(begin(user, pixelsOf(imageOf(user)))); }

void jsRemapRGB(CScriptValue* scope, void* user) {
  const uint32_t c[3] = {uint32_t(intArg(scope, "r")), uint32_t(intArg(scope, "g")), uint32_t(intArg(scope, "b"))};
  int m[20] = {};
  for (int k = 0; k < 3; ++k)          // output channel: red, green, blue byte of each colour
    for (int from = 0; from < 3; ++from)  // source channel: pure red, green, blue
      m[5 * k + from] = int((c[from] >> (16 - 8 * k)) & 0xFF);
  m[18] = 256;
  applyMatrix(user, m);
}

void jsFlip(CScriptValue*, void* user) { imageFlip(begin(user, pixelsOf(imageOf(user)))); }

struct Binding {
  const char* signature;
  ScriptNativeCallback callback;
};

const Binding kFunctions[] = {
    {"function resize(width,height,col)", jsResize},
    {"function scale(width,height)", jsScale},
    {"function matrix(a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t)", jsMatrix},
    {"function hue(h)", jsHue},
    {"function blur(radius)", jsBlur},
    {"function blurCh(radius,r,g,b,a)", jsBlurCh},
    {"function atoc()", jsAtoc},
    {"function grey()", jsGrey},
    {"function noalpha()", jsNoalpha},
    {"function remapRGB(r,g,b)", jsRemapRGB},
    {"function flip()", jsFlip},
};

}  // namespace

void imageTweak(CImage& image, const std::string& script, const ImageCancel* cancel) {
  if (script.empty()) return;
  TweakRun run{&image, cancel, false};
  // The loader's run ends soon after its owner cancels it (a texture released, the cache ending),
  // at its next time test as at a stop request, also in a script that calls no image function.
  std::optional<RunAllowance> allowance;
  if (cancel) allowance.emplace(*cancel);
  std::string error;
  try {
    CScriptInterpreter js;
    for (const Binding& b : kFunctions) js.registerNative(b.signature, b.callback, &run);
    js.root->setChild("width", new CScriptValue(int32_t(image.width)));
    js.root->setChild("height", new CScriptValue(int32_t(image.height)));
    js.root->setChild("bpp", new CScriptValue(int32_t(image.bytesPerPixel())));
    try {
      js.execute(script.back() == ';' ? script : script + ";");
    } catch (CScriptException* e) {
      error = e->message;
      delete e;
    }
  } catch (const std::bad_alloc&) {
    error = "Out of memory";
  }
  // A script a stop request cut short (the program is stopping) made no error of its own.
  if (!error.empty() && !imageCancelled(cancel) && !ScriptWorkBudget::cutShort())
    logPrint(LOG_WARN, "ImageTweak JS Error: %s\n", error.c_str());
}
