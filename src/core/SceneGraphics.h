// What the scene natives and CScene ask of the graphics layer (vertex buffers, matrices, binding,
// the render-to-texture stack, shaders, the GL state and the viewport read-back) and of the texture
// cache.
// The visualiser hands one implementation to its scenes; the natives check every argument a program
// passes (ids it owns, spans of its memory) before anything here is called.
#pragma once
#include <string>

#include "graphics/image/ImageIO.h"

struct VMState;

class ISceneGraphics {
public:
  virtual ~ISceneGraphics() = default;

  // Vertex buffers whose floats live in the program's memory. Floats per vertex of a format, 0 for
  // a format that does not exist.
  virtual int vbFloatsPerVertex(int format) = 0;
  virtual int vbCreate(VMState* state, int format, int vertexCount) = 0;
  virtual bool vbDestroy(int id) = 0;
  virtual float* vbLock(int id) = 0;
  virtual bool vbIsLocked(int id) = 0;
  virtual void vbUnLock(int id) = 0;
  virtual bool vbRender(int id, int primitive, int first, int count) = 0;

  // which: 0 modelview, 1 projection, 2 texture (already checked); 16 floats, column-major.
  virtual void getMatrix(int which, float* m) = 0;
  virtual void setMatrix(int which, const float* m) = 0;

  // Binds a texture id (0: none) to a unit, waiting for a texture that is still loading.
  virtual void texBind(int unit, int id) = 0;
  // The longest side the card takes for a texture: 2-D, or 3-D when `threeD`.
  virtual int texMaxSize(bool threeD) = 0;

  // The render-to-texture stack.
  // False when no target was begun: an empty entry is pushed, whose end answers 0.
  virtual bool texRenderBegin(int width, int height, bool isFloat) = 0;
  virtual int texRenderEnd() = 0;
  virtual void texRenderFinished(int id) = 0;
  virtual void texRenderReset() = 0;
  // Targets begun and not yet ended; unwinding gives back those above `depth`.
  virtual int texRenderDepth() = 0;
  virtual void texRenderUnwind(int depth) = 0;

  // The shader cache; paths are already resolved.
  virtual int shaderLoad(const std::string& vertexPath, const std::string& fragmentPath) = 0;
  virtual void shaderBind(int id) = 0;
  virtual void shaderUniform(const std::string& name, int count, const float* values) = 0;
  virtual void shaderDestroy(int id) = 0;

  // GL state and read-back. sumViewport writes 3 x columns x rows floats (columns, rows >= 1).
  virtual void sumViewport(float* out, int columns, int rows) = 0;
  virtual void clear(float r, float g, float b, float a, int flags) = 0;
  virtual int glGetInt(int id) = 0;
  virtual void glSetInt(int id, int value) = 0;

  // Writes the current viewport as an image file, rows flipped when `flip`; false on failure.
  virtual bool saveScreenshot(const std::string& fullPath, bool flip) = 0;
  // As saveScreenshot, as a new file only (imageSaveNew); the cause of a failure in `error`.
  virtual ImageSaveResult saveNewScreenshot(const std::string& fullPath, bool flip, std::string& error) = 0;
  // A pooled size x size render buffer bound as the target (viewport set to it), and its return.
  virtual bool thumbnailTargetBegin(int size) = 0;
  virtual void thumbnailTargetEnd() = 0;

  // The on-screen display's logo, drawn where no scene can draw.
  virtual void drawLogo() = 0;

  // The GL frame around a scene's render call (state set before, enable bits restored after).
  virtual void sceneRenderBegin() = 0;
  virtual void sceneRenderEnd() = 0;
};

// The texture cache as scenes use it; `user` is the scene's id.
class ISceneTextures {
public:
  virtual ~ISceneTextures() = default;
  virtual int texLoad(const std::string& name, const std::string& user) = 0;
  virtual int texCreate(int width, int height, int depth, const void* data, bool isFloat, const std::string& user) = 0;
  // Whether `user` holds the cache texture `id` at least once.
  virtual bool texHeldBy(int id, const std::string& user) = 0;
  // Releases one holding of `id` by `user`.
  virtual void texRelease(int id, const std::string& user) = 0;
  // Releases every holding of `user`, warning for each texture it had not released.
  virtual void texReleaseScene(const std::string& user) = 0;
  // Textures still being loaded (pending scene initialisations wait for them).
  virtual int getLoadingCount() = 0;
};
