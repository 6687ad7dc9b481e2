// The on-screen display: short text messages over the scenes that fade after ten seconds (every
// level-4 log message, the update client's notices), the loading screen with the logo and a
// progress bar while scene lists load, and the logo alone when there is nothing else to draw.
// It draws with two textures held under the user "__OSD__" ("tex/UI/logo.png", the font atlas
// "tex/UI/font.png"), two shaders and one heap vertex buffer of format T2V3, all through the
// render utilities. When its shaders are missing it draws through the fixed pipeline, so a fresh
// installation without content still shows the message that says why. Frame thread only.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <string>

class IRenderHost;

// The texture cache as the display uses it; the visualiser hands its cache in.
class IOSDTextures {
public:
  virtual ~IOSDTextures() = default;
  virtual int loadTexture(const std::string& name, const std::string& user) = 0;
  virtual void releaseTexture(int id, const std::string& user, bool allOccurrences) = 0;
};

// Textures for the display where no texture cache runs (tools, tests, benchmarks): decoded and
// uploaded on the spot, one texture per name, counted per holding. A file that cannot be read
// gets an id without a GL texture, which binds as the logo.
class COSDDirectTextures : public IOSDTextures {
public:
  ~COSDDirectTextures() override;
  int loadTexture(const std::string& name, const std::string& user) override;
  void releaseTexture(int id, const std::string& user, bool allOccurrences) override;

private:
  struct Held {
    std::string name;
    int holdings = 0;
  };
  std::map<int, Held> held;
};

inline constexpr const char* kOSDUser = "__OSD__";
// A message's text is cut to this many bytes; at most this many messages are kept.
inline constexpr size_t kOSDMaxTextBytes = 1024;
inline constexpr size_t kOSDMaxMessages = 64;
inline constexpr int kOSDFirstCapacity = 1024;
// A message is opaque up to this age, fades during the next second and is gone at kOSDMessageLife.
inline constexpr float kOSDFadeStart = 9.0f;
inline constexpr float kOSDMessageLife = 10.0f;
// Floats of one quad: two triangles of T2V3 vertices.
inline constexpr int kOSDQuadFloats = 30;

struct COSDMessage {
  std::string text;  // style characters removed
  float age = 0.0f;
  float red = 1.0f, green = 1.0f, blue = 1.0f;
};

// A message from a text: the style characters at its start, tested in the order "!?:^&*#", each
// removed when present and setting the colour (yellow, red, blue, cyan, green, green, grey; white
// without any); the text cut to kOSDMaxTextBytes.
COSDMessage osdMakeMessage(const std::string& text);
// The text without the style characters osdMakeMessage takes off, uncut: a message as it reads
// where there are no colours (standard error).
std::string osdPlainText(const std::string& text);
// A text that osdMakeMessage shows as it reads, in white: one that starts with a style character
// gets a blank in front, so its marks stay text. For texts from outside (the update server's).
std::string osdLiteralText(const std::string& text);
// 1 up to kOSDFadeStart, then linearly down to 0 at kOSDMessageLife.
float osdMessageAlpha(float age);
// A colour as the render utilities take it: 0xAABBGGRR, each byte the component (clamped to
// 0..1) x 255 truncated.
int osdColour(float r, float g, float b, float a);

// Writes one quad as six T2V3 vertices: (x0, y0 | s0, t0), (x1, y0 | s1, t0), (x1, y1 | s1, t1),
// (x0, y0 | s0, t0), (x1, y1 | s1, t1), (x0, y1 | s0, t1).
void osdWriteQuad(float* out, float x0, float y0, float x1, float y1, float s0, float t0, float s1,
                  float t1);
// Lays one line out at (x, y) in text units: one quad per byte, kOSDQuadFloats floats each. The
// pen starts at 0 and advances 1.5 w per byte (w its glyph width in cell units); the glyph's cell
// of 1.2 units square stands at the middle of its advance, its texture cell is column c & 15, row
// c >> 4 of the 16 x 16 atlas, rows from the top. Answers the pen's end.
float osdLayoutLine(const unsigned char* text, size_t length, float x, float y, float* out);

class COSD {
public:
  explicit COSD(IRenderHost& host);
  COSD(const COSD&) = delete;
  COSD& operator=(const COSD&) = delete;

  // Loads the two textures through `textures`, both shaders and the vertex buffer. Called after
  // the render utilities and the texture cache exist. With GLSL and a shader missing it warns
  // once and draws through the fixed pipeline from then on.
  void init(IOSDTextures& textures);
  // Gives back the buffer, the shaders and one holding of each texture.
  void kill();

  void addMessage(const std::string& text);
  // Per frame after the scenes: the loading screen while it fades out, then the messages.
  void render();
  // The logo, a white frame and a bar filled to `progress` (0..1).
  void drawLoadingScreen(float progress);
  // The logo alone: a square from -0.3 to 0.3 on both axes of the shorter side's span.
  void drawLogo();

  // Ages the messages by the frame time while the render list is not empty and removes those of
  // kOSDMessageLife seconds or more (render does this first).
  void ageMessages();
  // Makes room for and writes the line's vertices (one lock); answers the vertex count, 0 when
  // there is no buffer.
  int writeLine(const std::string& text, float x, float y);
  // Whether the display draws through the fixed pipeline (a shader is missing, or no GLSL).
  bool fixedPipeline() const { return textShader == 0 || flatShader == 0; }

  int logoTexture = 0;
  int fontTexture = 0;
  int textShader = 0;
  int flatShader = 0;
  int vertexBuffer = -1;
  int vertexCapacity = 0;
  float loadingAlpha = 1.0f;
  std::deque<COSDMessage> messages;  // oldest first

private:
  // The viewport's aspect (width / height), or false for a viewport with a zero side.
  static bool viewportAspect(float& aspect);
  // The common state: projection scaled by (sx, sy), modelview identity, no depth test, no
  // lighting, blending (source alpha, one minus source alpha).
  static void beginDrawing(float sx, float sy);
  // Binds the textured or the flat program (or, on the fixed pipeline, texturing on or off).
  void useTextured(int texture);
  void useFlat();
  // Sets the colour. Messages pass `premultiplied`: their rgb carries the alpha too, so the glyph
  // pass that adds (one, one) fades with them; the logo and the bar pass it plain, so the blend
  // by source alpha fades them once.
  static void setColour(float r, float g, float b, float a, bool premultiplied);
  void draw(int first, int count);
  // Writes quads (kOSDQuadFloats floats each) through one lock; false without a buffer.
  bool writeQuads(const float* floats, int quads);
  void drawLine(const COSDMessage& message, float x, float y);

  IRenderHost& host;
  IOSDTextures* textures = nullptr;
};
