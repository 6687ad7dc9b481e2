/*
 * Keeps the GL side of the render utilities: a table of texture records that turns small integer
 * ids into GL names, a mirror of the bound texture, colour, blend factors and three matrices, and
 * functions that make, upload, bind and delete textures, set GL state from integer ids, and
 * average the viewport's pixels. renderUtilsInit resets the mirror and attaches the host. Most
 * functions here read the host through g_state and fall back to plain defaults when none is
 * attached. renderUtilsKill reports what is left and detaches the host. renderUtilsGiveUp moves
 * the vertex buffers and shader programs into a store that is never destroyed and empties the
 * tables. GL errors are drained by glibCheckError, which also counts out-of-memory reports.
 */
#include "graphics/renderUtils_GL.h"

#include <GL/glew.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Maths.h"
#include "graphics/RenderHost.h"
#include "graphics/glib.h"
#include "graphics/image/Image.h"
#include "graphics/renderTexture.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"
#include "platform/CRuntime.h"
#include "platform/NoDestructor.h"

// Process-wide tables are never destroyed (an exit leaves a running engine's tables alone).
namespace {
NoDestructor<CTextureInfos> g_textureInfos;
}  // namespace
CTextureInfos& textureInfos = *g_textureInfos;

namespace {

// boundTexture is the id last given to texBind (after a logo swap, the logo's id), and it stays
// even when texturing was switched off; colour is the packed value last passed with _GL_COLOR, -1
// until then; the blend factors start as the usual alpha blend.
struct RenderState {
  IRenderHost* host = nullptr;
  int boundTexture = 0;
  int colour = -1;
  GLenum blendSource = GL_SRC_ALPHA;
  GLenum blendDestination = GL_ONE_MINUS_SRC_ALPHA;
  // Indexed 0 modelview, 1 projection, 2 texture, as kModes in setMatrix; only setMatrix writes
  // them, so they start at identity and do not follow GL calls made elsewhere.
  float matrices[3][16];

  RenderState() {
    for (float* m : matrices) matIdentity(m);
  }
};

RenderState g_state;

// Shortens log lines: "src/graphics/foo.cpp" gives "foo.cpp"; a path without '/' is returned
// whole.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void setTexturing(bool enable2D, bool enable3D) {
  if (enable2D) glEnable(GL_TEXTURE_2D); else glDisable(GL_TEXTURE_2D);
  if (enable3D) glEnable(GL_TEXTURE_3D); else glDisable(GL_TEXTURE_3D);
}

// The texture parameters every texture made here starts with.
void setDefaultParameters(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Magnification is linear and minification nearest; texBind sets both to linear each time it
  // binds.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
}

// With no host attached the flags are 0, so uploads make no power-of-two resize and no 16-bit
// conversion.
int hostFlags() { return g_state.host ? g_state.host->getFlags() : 0; }

// A float colour component as a byte: the integer part of value x 256, clamped (NaN and huge
// values go through the x86 conversion and end at 0).
unsigned char floatToByte(float value) {
  // Examples: 0.5 gives 128; 1.0 gives 256, clamped to 255; -0.1 gives -25.6, truncated to -25,
  // clamped to 0.
  return static_cast<unsigned char>(std::clamp(truncToInt32(double(value) * 256.0), 0, 255));
}

// Waits for a file texture's load; the entry is found again afterwards because the cache may
// have grown the table.
CTextureInfo* findLoaded(int id) {
  CTextureInfo* info = textureInfos.find(id);
  // Only cache textures are waited on; renderable records hold render-target pictures, which have
  // nothing to load.
  if (info && !info->renderable && g_state.host) {
    g_state.host->ensureTextureLoaded(info->cacheId);
    info = textureInfos.find(id);
  }
  return info;
}

}  // namespace

// ---- GL errors ----

const char* glibErrorText(unsigned error) {
  switch (error) {
    case GL_NO_ERROR: return "no error";
    case GL_INVALID_ENUM: return "invalid enumerant";
    case GL_INVALID_VALUE: return "invalid value";
    case GL_INVALID_OPERATION: return "invalid operation";
    case GL_STACK_OVERFLOW: return "stack overflow";
    case GL_STACK_UNDERFLOW: return "stack underflow";
    case GL_OUT_OF_MEMORY: return "out of memory";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "invalid framebuffer operation";
    default: return "unknown error";
  }
}

namespace {
uint32_t g_outOfMemoryReports = 0;  // frame thread only, as every GL call
NoDestructor<std::vector<unsigned>> g_queuedErrors;  // test-only
}  // namespace

uint32_t glibOutOfMemoryReports() { return g_outOfMemoryReports; }

void glibQueueErrorForTests(unsigned error) { g_queuedErrors->push_back(error); }

// Reads at most kGlibMaxDrainedErrors errors, so the loop ends even if every read reports one;
// queued test errors come first, oldest first, then glGetError. It stops at the first GL_NO_ERROR
// and answers true only when that was the first read.
bool glibCheckError(const char* file, int line) {
  bool clean = true;
  for (int i = 0; i < kGlibMaxDrainedErrors; ++i) {
    GLenum error = GL_NO_ERROR;
    if (!g_queuedErrors->empty()) {
      error = g_queuedErrors->front();
      g_queuedErrors->erase(g_queuedErrors->begin());
    } else {
      error = glGetError();
    }
    if (error == GL_NO_ERROR) break;
    clean = false;
    if (error == GL_OUT_OF_MEMORY) ++g_outOfMemoryReports;
    logPrint(LOG_WARN, "OpenGL Error %s at %s:%d\n", glibErrorText(error), baseName(file), line);
  }
  return clean;
}

// ---- texture table ----

CTextureInfos::CTextureInfos() { reset(); }

// Slot 0 is a placeholder marked used, so newEntry, which searches from 1, never hands out 0;
// every other record is dropped without deleting its GL name.
void CTextureInfos::reset() {
  entries.assign(1, CTextureInfo{});
  entries[0].used = true;
}

CTextureInfo* CTextureInfos::find(int id) {
  if (id <= 0 || size_t(id) >= entries.size() || !entries[size_t(id)].used) return nullptr;
  return &entries[size_t(id)];
}

// Takes the lowest free slot from 1, else appends. Example: slots 0, 1, 2 with 1 freed gives 1;
// with none freed it appends 3. Appending may move the table, so pointers from find are stale
// afterwards. cacheId defaults to the slot index.
int CTextureInfos::newEntry() {
  size_t index = 1;
  while (index < entries.size() && entries[index].used) ++index;
  if (index == entries.size()) entries.emplace_back();
  CTextureInfo& entry = entries[index];
  entry = CTextureInfo{};
  entry.used = true;
  entry.cacheId = int(index);
  return int(index);
}

int CTextureInfos::add(unsigned target, unsigned glName, int width, int height, bool renderable) {
  int id = newEntry();
  CTextureInfo& entry = entries[size_t(id)];
  entry.target = target;
  entry.glName = glName;
  entry.width = width;
  entry.height = height;
  entry.renderable = renderable;
  return id;
}

int CTextureInfos::addEmpty() { return newEntry(); }

// Frees the slot only; the GL name is left alone (texDelete deletes it). An id of 0 or out of
// range is ignored silently, while a slot already free is warned about.
void CTextureInfos::remove(int id) {
  if (id <= 0 || size_t(id) >= entries.size()) return;
  if (!entries[size_t(id)].used) {
    logPrint(LOG_WARN, "CTextureInfos::remove - texture not used\n");
    return;
  }
  entries[size_t(id)].used = false;
}

unsigned CTextureInfos::getTarget(int id) {
  if (CTextureInfo* info = find(id)) return info->target;
  logPrint(LOG_WARN, "CTextureInfos::getTarget Texture ID %d not found\n", id);
  return 0;
}

// Id 0 answers 0 without a warning; any other unknown id warns, which is how texRenderFinished
// reports a bad id.
unsigned CTextureInfos::getGLid(int id) {
  if (id == 0) return 0;
  if (CTextureInfo* info = find(id)) return info->glName;
  logPrint(LOG_WARN, "CTextureInfos::getGLid Texture ID %d not found\n", id);
  return 0;
}

// Slot 0 is skipped; cache textures are described by the host, render-target pictures by their
// size alone.
void CTextureInfos::dump() {
  for (size_t i = 1; i < entries.size(); ++i) {
    const CTextureInfo& entry = entries[i];
    if (!entry.used) continue;
    if (entry.renderable)
      logPrint(LOG_INFO, "Renderable Texture %d x %d\n", entry.width, entry.height);
    else if (g_state.host)
      g_state.host->printTextureInfo(entry.cacheId);
    else
      logPrint(LOG_INFO, "Texture %d %d x %d (no texture cache)\n", entry.cacheId, entry.width,
               entry.height);
  }
}

// ---- textures ----

void texBind(int unit, int id) {
  // The unit count is queried on each call; without multitexture the unit argument is not checked
  // and the current unit is used.
  const bool multitexture = glibHasMultitexture();
  if (multitexture) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
    // A unit the card does not have is refused before anything changes: selecting it would
    // leave the texture matrix and texturing of the following frames on a unit without them.
    if (unit < 0 || unit >= units) {
      logPrint(LOG_WARN, "Trying to bind texture unit %d, only %d units available on card\n",
               unit, units);
      return;
    }
  }
  // Two passes at most: the second binds the logo in place of a texture without a GL name.
  for (int pass = 0; pass < 2; ++pass) {
    if (multitexture) {
      glActiveTextureARB(GL_TEXTURE0 + GLenum(unit));
      GLIB_CHECK_ERROR();
    }
    g_state.boundTexture = id;
    CTextureInfo* info = findLoaded(id);
    // A record without a GL name gets the logo bound in its place on the second pass. Example: id
    // 7 with no name and logo 3 makes boundTexture 3 and binds 3. If the logo is the id itself, or
    // is 0 (no host), or also has no name, texturing is switched off.
    if (info && info->glName == 0) {
      int logo = g_state.host ? g_state.host->getLogoTextureId() : 0;
      if (logo != id && pass == 0) {
        id = logo;
        continue;
      }
      info = nullptr;
    }
    if (!info) {
      setTexturing(false, false);
    } else if (info->target == GL_TEXTURE_2D || info->target == GL_TEXTURE_3D) {
      bool is2D = info->target == GL_TEXTURE_2D;
      setTexturing(is2D, !is2D);
      glBindTexture(info->target, info->glName);
      // Minification is forced to linear here, replacing the nearest set at creation.
      glTexParameteri(info->target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(info->target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    } else {
      // An unknown target leaves the texturing enables as they were.
      logPrint(LOG_SEVERE, "%s: Unknown target %d!", "texBind", int(info->target));
    }
    GLIB_CHECK_ERROR();
    // Unit 0 is active again on every way out, texturing switched off or not: the matrices,
    // parameters and uploads that follow act on unit 0.
    if (multitexture) glActiveTextureARB(GL_TEXTURE0);
    GLIB_CHECK_ERROR();
    return;
  }
}

int texBoundId() { return g_state.boundTexture; }

// Packs each pixel into 16 bits, RGBA 4-4-4-4 with alpha and RGB 5-6-5 without, adding a
// pseudo-random bias before dropping the low bits: 0 to 15 for 4-bit channels, 0 to 7 for 5-bit, 0
// to 3 for green's 6 bits. add clamps at 255, so 250 plus 15 gives 255 and then 15 rather than
// wrapping. Example: red 200 with bias 5 in 5-6-5 gives 205 >> 3 = 25. Reads four bytes a pixel
// with alpha and three without.
std::vector<uint16_t> texDither16(const CImage& image) {
  size_t pixels = size_t(image.width) * size_t(image.height);
  std::vector<uint16_t> out(pixels);
  const unsigned char* p = image.data;
  const size_t step = size_t(image.bytesPerPixel());
  auto add = [](unsigned c, uint32_t d) { return std::min(c + d, 255u); };
  // A fixed seed, so the same image dithers the same way on each upload.
  uint32_t h = 0xDEADBEEFu;
  for (size_t i = 0; i < pixels; ++i, p += step) {
    if (image.hasAlpha) {
      uint32_t d = h & 15;
      out[i] = uint16_t((add(p[0], d) >> 4) << 12 | (add(p[1], d) >> 4) << 8 |
                        (add(p[2], d) >> 4) << 4 | (add(p[3], d) >> 4));
    } else {
      out[i] = uint16_t((add(p[0], h & 7) >> 3) << 11 | (add(p[1], h & 3) >> 2) << 5 |
                        (add(p[2], h & 7) >> 3));
    }
    // h shifts left, is inverted when its top bit was set, and takes in the next pixel's first
    // byte; the guard keeps the last pixel from reading one pixel past the end.
    if (i + 1 < pixels) h = (h << 1) ^ ((h & 0x80000000u) ? 0xFFFFFFFFu : 0u) ^ p[step];
  }
  return out;
}

// Under VISFLAG_POW2_TEXTURES the caller's image is resized in place, 300 x 200 becoming 256 x
// 128. An unknown id is ignored silently. Any earlier GL name is deleted and a new one made, so a
// re-upload replaces the picture. GL_TEXTURE_2D stays enabled and the texture stays bound on the
// active unit.
void texUploadImage(int id, CImage& image) {
  CTextureInfo* info = textureInfos.find(id);
  if (!info) return;
  int flags = hostFlags();
  if (flags & VISFLAG_POW2_TEXTURES) {
    // Decoded pictures are at least 1 x 1.
    int w = int(std::bit_floor(unsigned(image.width))), h = int(std::bit_floor(unsigned(image.height)));
    if (w != image.width || h != image.height) imageResize(image, w, h);
  }
  info->width = image.width;
  info->height = image.height;
  info->target = GL_TEXTURE_2D;
  if (info->glName) glDeleteTextures(1, &info->glName);
  info->glName = 0;
  glEnable(GL_TEXTURE_2D);
  glGenTextures(1, &info->glName);
  glBindTexture(GL_TEXTURE_2D, info->glName);
  // RGB rows of an odd width are not 4-byte aligned.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  GLenum format = image.hasAlpha ? GL_RGBA : GL_RGB;
  if (flags & VISFLAG_16BIT_TEXTURES) {
    std::vector<uint16_t> pixels = texDither16(image);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), image.width, image.height, 0, format,
                 image.hasAlpha ? GL_UNSIGNED_SHORT_4_4_4_4 : GL_UNSIGNED_SHORT_5_6_5,
                 pixels.data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), image.width, image.height, 0, format,
                 GL_UNSIGNED_BYTE, image.data);
  }
  setDefaultParameters(GL_TEXTURE_2D);
  GLIB_CHECK_ERROR();
}

int texCreateRGBA(int width, int height, const unsigned char* bytes) {
  GLuint name = 0;
  glEnable(GL_TEXTURE_2D);
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // 4 is the old-style component count, the same as RGBA.
  glTexImage2D(GL_TEXTURE_2D, 0, 4, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
  setDefaultParameters(GL_TEXTURE_2D);
  GLIB_CHECK_ERROR();
  return textureInfos.add(GL_TEXTURE_2D, name, width, height, false);
}

int texCreateFloatRGBA(int width, int height, const float* floats) {
  GLuint name = 0;
  glEnable(GL_TEXTURE_2D);
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  int id = textureInfos.add(GL_TEXTURE_2D, name, width, height, false);
  GLSettings* settings = g_state.host ? &g_state.host->getSettings() : nullptr;
  GLenum internalFormat = settings ? glibTextureFloatFormat(*settings) : GL_RGBA;
  // A float internal format from the settings takes the floats as they are; plain GL_RGBA, also
  // used with no host, converts them to bytes first.
  if (internalFormat != GL_RGBA) {
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), width, height, 0, GL_RGBA, GL_FLOAT,
                 floats);
  } else {
    size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    bool opaque = true;
    // Opaque only when every alpha is exactly 1.0; then alpha is dropped and three bytes a pixel
    // are sent. An empty texture counts as opaque.
    for (size_t i = 0; i < pixels && opaque; ++i) opaque = floats[i * 4 + 3] == 1.0f;
    size_t channels = opaque ? 3 : 4;
    std::vector<unsigned char> bytes(pixels * channels);
    for (size_t i = 0; i < pixels; ++i)
      for (size_t c = 0; c < channels; ++c) bytes[i * channels + c] = floatToByte(floats[i * 4 + c]);
    // RGB rows of an odd width are not 4-byte aligned.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GLenum format = opaque ? GL_RGB : GL_RGBA;
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), width, height, 0, format, GL_UNSIGNED_BYTE,
                 bytes.data());
  }
  setDefaultParameters(GL_TEXTURE_2D);
  GLIB_CHECK_ERROR();
  return id;
}

// Leaves 2D texturing off and 3D on. The record keeps width and height only; depth is not stored,
// so glGetInt cannot report it.
int texCreateFloatRGBA3D(int width, int height, int depth, const float* floats) {
  GLuint name = 0;
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_TEXTURE_3D);
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_3D, name);
  GLSettings* settings = g_state.host ? &g_state.host->getSettings() : nullptr;
  GLenum internalFormat = settings ? glibTextureFloatFormat(*settings) : GL_RGBA;
  glTexImage3D(GL_TEXTURE_3D, 0, GLint(internalFormat), width, height, depth, 0, GL_RGBA, GL_FLOAT,
               floats);
  // Clamped on all three axes, unlike the repeat of 2D textures.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  GLIB_CHECK_ERROR();
  return textureInfos.add(GL_TEXTURE_3D, name, width, height, false);
}

// The name is read before the slot is freed. An unknown id gets getGLid's warning and a name of 0,
// so nothing is deleted; id 0 is silent.
void texDelete(int id) {
  GLuint name = textureInfos.getGLid(id);
  textureInfos.remove(id);
  if (name) glDeleteTextures(1, &name);
}

// ---- state by id ----

unsigned glibGetBlendType(int id) {
  // An unknown id warns and answers GL_ZERO, so a bad factor weights its side by nothing.
  switch (id) {
    case _GL_ZERO: return GL_ZERO;
    case _GL_ONE: return GL_ONE;
    case _GL_SRC_ALPHA: return GL_SRC_ALPHA;
    case _GL_ONE_MINUS_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case _GL_SRC_COLOR: return GL_SRC_COLOR;
    case _GL_ONE_MINUS_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    case _GL_DST_COLOR: return GL_DST_COLOR;
    case _GL_ONE_MINUS_DST_COLOR: return GL_ONE_MINUS_DST_COLOR;
    default:
      logPrint(LOG_WARN, "Unknown id in glibGetBlendType(%d)\n", id);
      return GL_ZERO;
  }
}

unsigned glibWrapBlendType(int id) {
  switch (id) {
    case _GL_REPEAT: return GL_REPEAT;
    case _GL_CLAMP: return GL_CLAMP;
    default:
      logPrint(LOG_WARN, "Unknown id in glibWrapBlendType(%d)\n", id);
      return 0;
  }
}

void glSetInt(int id, int value) {
  switch (id) {
    case _GL_DEPTH_TEST:
      if (value) glEnable(GL_DEPTH_TEST); else glDisable(GL_DEPTH_TEST);
      break;
    case _GL_DEPTH_MASK:
      glDepthMask(value != 0 ? GL_TRUE : GL_FALSE);
      break;
    case _GL_CULL_FACE:
      // 1 culls back faces, 2 front faces, 0 switches culling off; any other value also switches
      // it off, with a warning.
      if (value == 1 || value == 2) {
        glEnable(GL_CULL_FACE);
        glCullFace(value == 1 ? GL_BACK : GL_FRONT);
      } else {
        glDisable(GL_CULL_FACE);
        if (value != 0) logPrint(LOG_WARN, "Unknown flag %d for GL_CULL_FACE in glSetInt\n", value);
      }
      break;
    case _GL_BLEND_SRC:
    case _GL_BLEND_DST:
      // Blending is switched on with either factor; the other factor comes from g_state, so after
      // init setting only the destination to _GL_ONE blends with GL_SRC_ALPHA, GL_ONE, an additive
      // blend.
      glEnable(GL_BLEND);
      (id == _GL_BLEND_SRC ? g_state.blendSource : g_state.blendDestination) =
          glibGetBlendType(value);
      glBlendFunc(g_state.blendSource, g_state.blendDestination);
      break;
    case _GL_COLOR: {
      g_state.colour = value;
      unsigned char bytes[4];
      // The int's bytes in memory order become red, green, blue, alpha: on a little-endian machine
      // 0xFF0000FF is opaque red.
      std::memcpy(bytes, &value, 4);
      glColor4ubv(bytes);
      break;
    }
    case _GL_TEXTURE_WRAP: {
      // Wrap applies to the texture last given to texBind, which may be the logo bound in its
      // place.
      if (g_state.boundTexture == 0) {
        logPrint(LOG_WARN, "glSetInt(_GL_TEXTURE_WRAP) - No active texture!\n");
        break;
      }
      GLenum mode = glibWrapBlendType(value);
      GLenum target = textureInfos.getTarget(g_state.boundTexture);
      // An unknown wrap id or an id gone since it was bound is already reported; the driver
      // would only add an error of its own.
      if (mode == 0 || target == 0) break;
      glTexParameteri(target, GL_TEXTURE_WRAP_S, GLint(mode));
      glTexParameteri(target, GL_TEXTURE_WRAP_T, GLint(mode));
      if (target == GL_TEXTURE_3D) glTexParameteri(target, GL_TEXTURE_WRAP_R, GLint(mode));
      break;
    }
    default:
      logPrint(LOG_WARN, "Unknown id in glSetInt(%d, %d)\n", id, value);
      // An unknown id returns before the GL error check, as no GL call was made.
      return;
  }
  GLIB_CHECK_ERROR();
}

int glGetInt(int id) {
  switch (id) {
    case _GL_COLOR: return g_state.colour;
    case _GL_SCREEN_WIDTH: return g_state.host ? g_state.host->getRenderWidth() : 0;
    case _GL_SCREEN_HEIGHT: return g_state.host ? g_state.host->getRenderHeight() : 0;
    case _GL_TEXTURE_WIDTH:
    case _GL_TEXTURE_HEIGHT: {
      // Waits for a cache texture's load, so the size is that of the decoded picture.
      CTextureInfo* info = findLoaded(g_state.boundTexture);
      if (!info) return 0;
      return id == _GL_TEXTURE_WIDTH ? info->width : info->height;
    }
    case _GL_VIEWPORT_WIDTH:
    case _GL_VIEWPORT_HEIGHT: {
      GLint viewport[4] = {0, 0, 0, 0};
      glGetIntegerv(GL_VIEWPORT, viewport);
      return id == _GL_VIEWPORT_WIDTH ? viewport[2] : viewport[3];
    }
    case 213: return 0;
    default:
      logPrint(LOG_WARN, "Unknown id in glGetInt(%d)\n", id);
      return 0;
  }
}

// ---- matrices, clearing, reading back ----

bool getMatrix(int which, float* out) {
  // Answers the copy last given to setMatrix, not a value read back from GL.
  if (which < 0 || which > 2) {
    logPrint(LOG_WARN, "getMatrix: unknown matrix %d\n", which);
    return false;
  }
  std::memcpy(out, g_state.matrices[which], sizeof g_state.matrices[which]);
  return true;
}

bool setMatrix(int which, const float* m) {
  static const GLenum kModes[3] = {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE};
  if (which < 0 || which > 2) {
    logPrint(LOG_WARN, "setMatrix: unknown matrix %d\n", which);
    return false;
  }
  GLint previous = GL_MODELVIEW;
  // The caller's matrix mode is restored afterwards, so setMatrix leaves it unchanged.
  glGetIntegerv(GL_MATRIX_MODE, &previous);
  std::memcpy(g_state.matrices[which], m, sizeof g_state.matrices[which]);
  glMatrixMode(kModes[which]);
  glLoadMatrixf(m);
  glMatrixMode(GLenum(previous));
  GLIB_CHECK_ERROR();
  return true;
}

void glibClear(float r, float g, float b, float a, int flags) {
  glClearColor(r, g, b, a);
  GLbitfield mask = 0;
  // Bit 1 clears colour and bit 2 depth; with neither, glClear(0) clears nothing, yet the clear
  // colour still changes.
  if (flags & 1) mask |= GL_COLOR_BUFFER_BIT;
  if (flags & 2) mask |= GL_DEPTH_BUFFER_BIT;
  glClear(mask);
  GLIB_CHECK_ERROR();
}

// Splits the viewport into columns x rows cells and writes each cell's mean red, green and blue,
// row by row from the bottom row, answering the floats written. Example: 3 x 2 cells with
// floatCount 10 needs 18 floats, so total is 10: three cells whole and the fourth cell's red only.
int64_t sumViewport(float* out, int64_t floatCount, int columns, int rows) {
  if (columns <= 0 || rows <= 0 || floatCount <= 0 || !out) return 0;
  const int64_t cells = int64_t(columns) * int64_t(rows);
  const int64_t total = cells <= floatCount / 3 ? cells * 3 : floatCount;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const int64_t w = viewport[2], h = viewport[3];
  // An empty viewport still fills all total floats with 0.
  if (w <= 0 || h <= 0) {
    std::fill(out, out + total, 0.0f);
    return total;
  }
  std::vector<float> pixels(size_t(w * h * 4));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(viewport[0], viewport[1], GLsizei(w), GLsizei(h), GL_RGBA, GL_FLOAT, pixels.data());
  GLIB_CHECK_ERROR();
  int64_t written = 0;
  for (int64_t r = 0; r < rows && written < total; ++r) {
    const int64_t y0 = r * h / rows, y1 = (r + 1) * h / rows;
    for (int64_t c = 0; c < columns && written < total; ++c) {
      // Integer bounds spread the remainder: 100 pixels in 3 columns give 0, 33, 66, 100, widths
      // 33, 33 and 34. More cells than pixels leave empty cells, which answer 0.
      const int64_t x0 = c * w / columns, x1 = (c + 1) * w / columns;
      double sum[3] = {0, 0, 0};
      for (int64_t y = y0; y < y1; ++y) {
        const float* p = &pixels[size_t((y * w + x0) * 4)];
        for (int64_t x = x0; x < x1; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const int64_t count = (y1 - y0) * (x1 - x0);
      for (int k = 0; k < 3 && written < total; ++k)
        out[written++] = count > 0 ? float(sum[k] / double(count)) : 0.0f;
    }
  }
  return written;
}

// ---- module life ----

void renderUtilsInit(IRenderHost& host) {
  // The texture table is not reset here, only the state mirror, the bound shader and the
  // render-texture stack.
  g_state = RenderState{};
  g_state.host = &host;
  shaderClearBound();
  renderTextureStack.clear();
}

IRenderHost* renderUtilsHost() { return g_state.host; }

// The table is dumped while the host is still attached, so cache textures are described by the
// host; the table itself is kept.
void renderUtilsKill() {
  vbKillReport();
  shaderKillReport();
  texRenderKillReport();
  textureInfos.dump();
  g_state.host = nullptr;
}

// A host other than the attached one, or null, changes nothing.
void renderUtilsGiveUp(const IRenderHost* host) {
  if (!host || g_state.host != host) return;
  struct Given {
    std::vector<std::unique_ptr<CVertexBuffer>> vertexBuffers;
    std::map<unsigned, std::unique_ptr<CShader>> shaderPrograms;
  };
  // Never destroyed: destroying them would free GL names in whatever context is current then.
  static auto* given = new std::vector<Given>;
  given->push_back(Given{std::move(vertexBuffers), std::move(shaderPrograms)});
  vertexBuffers.clear();
  shaderPrograms.clear();
  renderTextureStack.clear();  // the targets are its pool's
  shaderClearBound();
  textureInfos.reset();  // plain records: the GL names stay with the textures the engine holds
  // This also detaches the host, so later calls see no host until renderUtilsInit.
  g_state = RenderState{};
}

// Resets the same tables as renderUtilsGiveUp but drops the buffers and programs instead of
// keeping them, and marks buffer objects available again.
void renderUtilsResetForTests() {
  vertexBuffers.clear();
  shaderPrograms.clear();
  shaderClearBound();
  renderTextureStack.clear();
  vbSetBufferObjectsAvailableForTests(true);
  g_state = RenderState{};
  textureInfos.reset();
}
