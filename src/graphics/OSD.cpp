/*
 * Turns log and notice texts into coloured, fading messages and draws them, the loading screen and
 * the logo as textured or flat quads. A text becomes a COSDMessage through its style marks.
 * render() ages the messages and lays each line out with osdLayoutLine into the single vertex
 * buffer, which every draw reuses; writeLine may recreate that buffer larger. init() must run
 * before any drawing and kill() gives everything back. COSDDirectTextures counts holdings per id
 * so that several loads of one name share a texture.
 */
#include "graphics/OSD.h"

#include <GL/glew.h>

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/Maths.h"
#include "foundation/builtinFont.h"
#include "graphics/RenderHost.h"
#include "graphics/glib.h"
#include "graphics/image/ImageIO.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"

namespace {

constexpr const char* kLogoFile = "tex/UI/logo.png";
constexpr const char* kFontFile = "tex/UI/font.png";
constexpr const char* kVertexShader = "shaders/vSimple.glsl";
constexpr const char* kTextShader = "shaders/fTexColor.glsl";
constexpr const char* kFlatShader = "shaders/fSimple.glsl";

// Text units per span of the shorter side (-1..1 is 30 units).
constexpr float kTextUnits = 30.0f;
// Two triangles per quad; at five floats per vertex (s, t, x, y, z) this gives kOSDQuadFloats, 30.
constexpr int kVerticesPerQuad = 6;

struct Style {
  char mark;
  float red, green, blue;
};
// takeStyleMarks tests these in this order, each at most once, so "?!hi" loses only the '?' and
// shows "!hi" in red; "!&x" loses both marks and ends green, because the later mark sets the
// colour last.
constexpr Style kStyles[] = {
    {'!', 1, 1, 0}, {'?', 1, 0, 0}, {':', 0, 0, 1}, {'^', 0, 1, 1},
    {'&', 0, 1, 0}, {'*', 0, 1, 0}, {'#', 0.5f, 0.5f, 0.5f},
};

// Truncates rather than rounds: 0.5 gives 127.
unsigned colourByte(float c) { return unsigned(std::clamp(c, 0.0f, 1.0f) * 255.0f); }

}  // namespace

// ---- GL-free parts ----

namespace {

// The length of the style marks at the start of `text`; the colour they set goes to `message`.
size_t takeStyleMarks(const std::string& text, COSDMessage* message) {
  // If the first byte matches no mark, start stays 0 for every style and nothing is taken.
  size_t start = 0;
  for (const Style& style : kStyles) {
    if (start < text.size() && text[start] == style.mark) {
      ++start;
      if (message) {
        message->red = style.red;
        message->green = style.green;
        message->blue = style.blue;
      }
    }
  }
  return start;
}

}  // namespace

COSDMessage osdMakeMessage(const std::string& text) {
  COSDMessage message;
  // The cut to kOSDMaxTextBytes counts from after the marks.
  message.text = text.substr(takeStyleMarks(text, &message), kOSDMaxTextBytes);
  return message;
}

std::string osdPlainText(const std::string& text) { return text.substr(takeStyleMarks(text, nullptr)); }

std::string osdLiteralText(const std::string& text) {
  // Checking only the first byte is enough, since no mark is taken unless the text starts with
  // one, and a leading blank matches none.
  for (const Style& style : kStyles)
    if (!text.empty() && text[0] == style.mark) return " " + text;
  return text;
}

float osdMessageAlpha(float age) {
  // Age 9.5 gives 0.5 and age 10 gives 0; older messages are erased by ageMessages before this
  // could go negative.
  return age <= kOSDFadeStart ? 1.0f : 1.0f - (age - kOSDFadeStart);
}

int osdColour(float r, float g, float b, float a) {
  // (1, 0, 0, 1) packs to 0xFF0000FF: red in the low byte, alpha in the high.
  return int(colourByte(r) | colourByte(g) << 8 | colourByte(b) << 16 | colourByte(a) << 24);
}

void osdWriteQuad(float* out, float x0, float y0, float x1, float y1, float s0, float t0, float s1,
                  float t1) {
  const float corners[kVerticesPerQuad][4] = {
      {s0, t0, x0, y0}, {s1, t0, x1, y0}, {s1, t1, x1, y1},
      {s0, t0, x0, y0}, {s1, t1, x1, y1}, {s0, t1, x0, y1},
  };
  for (const auto& c : corners) {
    *out++ = c[0];
    *out++ = c[1];
    *out++ = c[2];
    *out++ = c[3];
    *out++ = 0.0f;
  }
}

// For byte 65 the texture cell starts at u = 1/16, v = 4/16. The quad's lower edge takes t = v +
// cell, which flips the atlas rows that run from the top.
float osdLayoutLine(const unsigned char* text, size_t length, float x, float y, float* out) {
  constexpr float cell = 1.0f / 16.0f;
  float pen = 0.0f;
  for (size_t i = 0; i < length; ++i, out += kOSDQuadFloats) {
    const unsigned c = text[i];
    const float half = 0.75f * fontGlyphWidths[c];
    pen += half;
    const float u = float(c & 15) * cell, v = float(c >> 4) * cell;
    osdWriteQuad(out, x + pen - 0.1f, y - 0.1f, x + pen + 1.1f, y + 1.1f, u, v + cell, u + cell, v);
    pen += half;
  }
  return pen;
}

// ---- textures without a cache ----

COSDDirectTextures::~COSDDirectTextures() = default;

int COSDDirectTextures::loadTexture(const std::string& name, const std::string&) {
  // Lookup is by name alone; the user argument is ignored, and a repeat load adds a holding to the
  // existing id.
  for (auto& [id, entry] : held) {
    if (entry.name == name) {
      ++entry.holdings;
      return id;
    }
  }
  // The id is allocated even when decoding fails, so later releases still find and balance it.
  const int id = textureInfos.addEmpty();
  if (std::unique_ptr<CImage> image = imageLoad(name))
    texUploadImage(id, *image);
  else
    logPrint(LOG_WARN, "can't load image '%s'\n", name.c_str());
  held[id] = Held{name, 1};
  return id;
}

void COSDDirectTextures::releaseTexture(int id, const std::string&, bool allOccurrences) {
  auto it = held.find(id);
  if (it == held.end()) {
    logPrint(LOG_WARN, "COSDDirectTextures: unknown texture %d\n", id);
    return;
  }
  // allOccurrences deletes at once, whatever the count.
  if (allOccurrences || --it->second.holdings <= 0) {
    texDelete(id);
    held.erase(it);
  }
}

// ---- COSD ----

COSD::COSD(IRenderHost& h) : host(h) {}

void COSD::init(IOSDTextures& cache) {
  textures = &cache;
  logoTexture = textures->loadTexture(kLogoFile, kOSDUser);
  fontTexture = textures->loadTexture(kFontFile, kOSDUser);
  // A shader id of 0 switches fixedPipeline() on, so the draws below choose their path by these
  // two results.
  textShader = shaderLoad(kVertexShader, kTextShader);
  flatShader = shaderLoad(kVertexShader, kFlatShader);
  // Without its shaders every draw would be refused, every frame, and nothing would say why.
  if (glibHasShaders() && fixedPipeline())
    logPrint(LOG_WARN, "COSD: missing shaders (%s with %s or %s), drawing without them\n",
             kVertexShader, kTextShader, kFlatShader);
  vertexBuffer = vbCreate(nullptr, T2V3, kOSDFirstCapacity);
  // A capacity of 0 makes writeQuads refuse, and writeLine returns early on the negative id.
  vertexCapacity = vertexBuffer >= 0 ? kOSDFirstCapacity : 0;
}

void COSD::kill() {
  if (vertexBuffer >= 0) vbDestroy(vertexBuffer);
  vertexBuffer = -1;
  vertexCapacity = 0;
  // Zeroing the ids lets kill() run twice without double frees; it also leaves fixedPipeline()
  // true.
  for (int* shader : {&textShader, &flatShader}) {
    if (*shader) shaderDestroy(*shader);
    *shader = 0;
  }
  for (int* texture : {&logoTexture, &fontTexture}) {
    if (*texture && textures) textures->releaseTexture(*texture, kOSDUser, false);
    *texture = 0;
  }
  textures = nullptr;
}

void COSD::addMessage(const std::string& text) {
  // At 64 messages the oldest is dropped to make room.
  if (messages.size() >= kOSDMaxMessages) messages.pop_front();
  messages.push_back(osdMakeMessage(text));
}

void COSD::ageMessages() {
  // While the render list is empty the messages keep their age, so none expires unseen.
  if (host.getRenderListSize() <= 0) return;
  const float timePass = host.getTimePass();
  for (auto it = messages.begin(); it != messages.end();) {
    it->age += timePass;
    if (it->age >= kOSDMessageLife)
      it = messages.erase(it);
    else
      ++it;
  }
}

bool COSD::viewportAspect(float& aspect) {
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // A zero side would give a zero or infinite aspect and a degenerate projection.
  if (viewport[2] <= 0 || viewport[3] <= 0) return false;
  aspect = float(viewport[2]) / float(viewport[3]);
  return true;
}

void COSD::beginDrawing(float sx, float sy) {
  float m[16];
  matScale(m, sx, sy, 1.0f);
  setMatrix(_GL_PROJECTION, m);
  matIdentity(m);
  setMatrix(_GL_MODELVIEW, m);
  glSetInt(_GL_DEPTH_TEST, 0);
  glDisable(GL_LIGHTING);
  glSetInt(_GL_BLEND_SRC, _GL_SRC_ALPHA);
  glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
}

void COSD::useTextured(int texture) {
  shaderBind(fixedPipeline() ? 0 : textShader);
  texBind(0, texture);
  if (fixedPipeline()) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
}

void COSD::useFlat() {
  if (fixedPipeline())
    texBind(0, 0);  // texturing off on unit 0
  else
    shaderBind(flatShader);
}

void COSD::setColour(float r, float g, float b, float a, bool premultiplied) {
  if (premultiplied) {
    r *= a;
    g *= a;
    b *= a;
  }
  glSetInt(_GL_COLOR, osdColour(r, g, b, a));
}

void COSD::draw(int first, int count) {
  if (fixedPipeline())
    vbRenderFixed(vertexBuffer, _GL_TRIANGLES, first, count);
  else
    vbRender(vertexBuffer, _GL_TRIANGLES, first, count);
}

bool COSD::writeQuads(const float* floats, int quads) {
  // Capacity is counted in vertices; this path never grows the buffer, and 3 quads need 18 of its
  // 1024.
  if (vertexBuffer < 0 || vertexCapacity < quads * kVerticesPerQuad) return false;
  float* out = vbLock(vertexBuffer);
  if (out) std::copy_n(floats, size_t(quads) * kOSDQuadFloats, out);
  vbUnLock(vertexBuffer);
  return out != nullptr;
}

void COSD::drawLoadingScreen(float progress) {
  float aspect = 0.0f;
  if (!viewportAspect(aspect)) return;
  // For 1600x800 the aspect is 2, so x is scaled by 0.5: the -1..1 span of the shorter, vertical
  // side keeps the logo square.
  beginDrawing(aspect > 1.0f ? 1.0f / aspect : 1.0f, aspect > 1.0f ? 1.0f : aspect);
  float quads[3 * kOSDQuadFloats];
  osdWriteQuad(quads, -0.3f, 0.5f, 0.3f, -0.1f, 0, 0, 1, 1);                          // logo
  osdWriteQuad(quads + kOSDQuadFloats, -0.51f, -0.35f, 0.51f, -0.25f, 0, 0, 0, 0);   // frame
  // progress 1 ends the bar at 0.5 and progress 0 leaves it zero width. The frame sticks out 0.01
  // on each side.
  osdWriteQuad(quads + 2 * kOSDQuadFloats, -0.5f, -0.34f, progress - 0.5f, -0.26f, 0, 0, 0, 0);
  if (!writeQuads(quads, 3)) return;

  useTextured(logoTexture);
  setColour(1, 1, 1, loadingAlpha, false);
  draw(0, kVerticesPerQuad);
  useFlat();
  // The frame: bytes R 25, G 25, B 255.
  glSetInt(_GL_COLOR, int(25u | 25u << 8 | 255u << 16 | colourByte(loadingAlpha * 0.2f) << 24));
  draw(kVerticesPerQuad, kVerticesPerQuad);
  setColour(1, 1, 1, loadingAlpha, false);
  draw(2 * kVerticesPerQuad, kVerticesPerQuad);
}

void COSD::drawLogo() {
  float aspect = 0.0f;
  if (!viewportAspect(aspect)) return;
  beginDrawing(aspect > 1.0f ? 1.0f / aspect : 1.0f, aspect > 1.0f ? 1.0f : aspect);
  float quad[kOSDQuadFloats];
  osdWriteQuad(quad, -0.3f, 0.3f, 0.3f, -0.3f, 0, 0, 1, 1);
  if (!writeQuads(quad, 1)) return;
  useTextured(logoTexture);
  setColour(1, 1, 1, loadingAlpha, false);
  draw(0, kVerticesPerQuad);
}

void COSD::render() {
  // loadingAlpha falls by the frame time on every call, so at 16 ms frames the loading screen is
  // gone after about 63 frames.
  loadingAlpha = std::clamp(loadingAlpha - host.getTimePass(), 0.0f, 1.0f);
  if (loadingAlpha > 0.0f) drawLoadingScreen(1.0f);
  // ageMessages may empty the list as well, hence the second test below.
  if (messages.empty()) return;
  ageMessages();
  float aspect = 0.0f;
  if (messages.empty() || !viewportAspect(aspect)) return;
  // For aspect 2 this gives sx = 1/60 and sy = 1/30: x spans ±60 text units and y spans ±30.
  const float sx = aspect > 1.0f ? 1.0f / (kTextUnits * aspect) : 1.0f / kTextUnits;
  const float sy = aspect > 1.0f ? 1.0f / kTextUnits : aspect / kTextUnits;
  beginDrawing(sx, sy);
  useTextured(fontTexture);
  // Half a unit from the left edge, one and a half below the top.
  const float x = 0.5f - 1.0f / sx;
  float y = 1.0f / sy - 1.5f;
  for (const COSDMessage& message : messages) {
    setColour(message.red, message.green, message.blue, osdMessageAlpha(message.age), true);
    drawLine(message, x, y);
    y -= 1.0f;
  }
  // Turns the depth test back on, which beginDrawing switched off.
  glSetInt(_GL_DEPTH_TEST, 1);
}

int COSD::writeLine(const std::string& text, float x, float y) {
  const size_t length = std::min(text.size(), kOSDMaxTextBytes);
  // Six vertices per byte, so a full 1024-byte line needs 6144.
  const int needed = int(length) * kVerticesPerQuad;
  if (vertexBuffer < 0 || needed == 0) return 0;
  // The buffer only grows, recreated at exactly the needed size; its old contents are rewritten
  // just below.
  if (vertexCapacity < needed) {
    vbDestroy(vertexBuffer);
    vertexBuffer = vbCreate(nullptr, T2V3, needed);
    vertexCapacity = vertexBuffer >= 0 ? needed : 0;
    if (vertexBuffer < 0) return 0;
  }
  float* out = vbLock(vertexBuffer);
  // Passing the bytes as unsigned keeps values of 128 and up from indexing fontGlyphWidths and the
  // atlas with negative numbers.
  if (out) osdLayoutLine(reinterpret_cast<const unsigned char*>(text.data()), length, x, y, out);
  vbUnLock(vertexBuffer);
  return out ? needed : 0;
}

void COSD::drawLine(const COSDMessage& message, float x, float y) {
  const int count = writeLine(message.text, x, y);
  if (count == 0) return;
  // The glyphs' coverage darkens the background, then the tinted glyphs are added.
  glSetInt(_GL_BLEND_SRC, _GL_ZERO);
  glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
  draw(0, count);
  glSetInt(_GL_BLEND_SRC, _GL_ONE);
  glSetInt(_GL_BLEND_DST, _GL_ONE);
  draw(0, count);
  // Restores the blend that beginDrawing set, which the loading screen and the logo expect.
  glSetInt(_GL_BLEND_SRC, _GL_SRC_ALPHA);
  glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
}
