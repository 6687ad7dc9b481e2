// The graphics layer scenes draw with, on OpenGL: the render utilities, vertex buffers, shaders,
// the render-to-texture stack and the frame-buffer pool. Frame thread only, with the GL context
// current and the render utilities initialised.
#pragma once
#include <functional>

#include "core/SceneGraphics.h"

class CRenderBufferObject;

class CSceneGraphicsGL : public ISceneGraphics {
public:
  int vbFloatsPerVertex(int format) override;
  int vbCreate(VMState* state, int format, int vertexCount) override;
  bool vbDestroy(int id) override;
  float* vbLock(int id) override;
  bool vbIsLocked(int id) override;
  void vbUnLock(int id) override;
  bool vbRender(int id, int primitive, int first, int count) override;

  void getMatrix(int which, float* m) override;
  void setMatrix(int which, const float* m) override;
  void texBind(int unit, int id) override;
  int texMaxSize(bool threeD) override;

  bool texRenderBegin(int width, int height, bool isFloat) override;
  int texRenderEnd() override;
  void texRenderFinished(int id) override;
  void texRenderReset() override;
  int texRenderDepth() override;
  void texRenderUnwind(int depth) override;

  int shaderLoad(const std::string& vertexPath, const std::string& fragmentPath) override;
  void shaderBind(int id) override;
  void shaderUniform(const std::string& name, int count, const float* values) override;
  void shaderDestroy(int id) override;

  void sumViewport(float* out, int columns, int rows) override;
  void clear(float r, float g, float b, float a, int flags) override;
  int glGetInt(int id) override;
  void glSetInt(int id, int value) override;

  bool saveScreenshot(const std::string& fullPath, bool flip) override;
  ImageSaveResult saveNewScreenshot(const std::string& fullPath, bool flip, std::string& error) override;
  bool thumbnailTargetBegin(int size) override;
  void thumbnailTargetEnd() override;

  // The on-screen display draws the logo; until the visualiser sets its drawer nothing is drawn.
  void drawLogo() override {
    if (logoDrawer) logoDrawer();
  }
  std::function<void()> logoDrawer;

  void sceneRenderBegin() override;
  void sceneRenderEnd() override;

private:
  CRenderBufferObject* thumbnailTarget = nullptr;
  bool pictureFailureSaid = false;  // a thumbnail that could not be written was said on screen this run
};
