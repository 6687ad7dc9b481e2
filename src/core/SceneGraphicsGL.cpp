// CSceneGraphicsGL: the scene-facing graphics calls on the render utilities and the GL layers.
#include "core/SceneGraphicsGL.h"

#include <GL/glew.h>

#include <algorithm>
#include <memory>

#include "foundation/Log.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/RenderHost.h"
#include "graphics/image/Image.h"
#include "graphics/image/ImageIO.h"
#include "graphics/renderTexture.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"

namespace {
// Loaded into all three matrices at the start of each scene's render, so a scene never starts from
// another scene's transforms.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// The format range is checked here, so an unknown format answers 0 without reaching the lookup;
// vmnVbCreate fails the run on that 0.
int CSceneGraphicsGL::vbFloatsPerVertex(int format) {
  return format >= 0 && format < kVBFormatCount ? ::vbFloatsPerVertex(format) : 0;
}
int CSceneGraphicsGL::vbCreate(VMState* state, int format, int vertexCount) { return ::vbCreate(state, format, vertexCount); }
bool CSceneGraphicsGL::vbDestroy(int id) { return ::vbDestroy(id); }
float* CSceneGraphicsGL::vbLock(int id) { return ::vbLock(id); }
// A buffer that vbFind does not find answers false, the same as one that exists and is unlocked.
bool CSceneGraphicsGL::vbIsLocked(int id) {
  const CVertexBuffer* vb = vbFind(id);
  return vb && vb->locked;
}
void CSceneGraphicsGL::vbUnLock(int id) { ::vbUnLock(id); }
bool CSceneGraphicsGL::vbRender(int id, int primitive, int first, int count) {
  return ::vbRender(id, primitive, first, count);
}

void CSceneGraphicsGL::getMatrix(int which, float* m) { ::getMatrix(which, m); }
void CSceneGraphicsGL::setMatrix(int which, const float* m) { ::setMatrix(which, m); }
void CSceneGraphicsGL::texBind(int unit, int id) { ::texBind(unit, id); }
// The driver is asked on each call; if the query writes nothing, size stays 0, and texFromWords
// then turns away every texture with a side of 1 or more.
int CSceneGraphicsGL::texMaxSize(bool threeD) {
  GLint size = 0;
  glGetIntegerv(threeD ? GL_MAX_3D_TEXTURE_SIZE : GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

bool CSceneGraphicsGL::texRenderBegin(int width, int height, bool isFloat) {
  return ::texRenderBegin(width, height, isFloat);
}
int CSceneGraphicsGL::texRenderEnd() { return ::texRenderEnd(); }
void CSceneGraphicsGL::texRenderFinished(int id) { ::texRenderFinished(id); }
void CSceneGraphicsGL::texRenderReset() { ::texRenderReset(); }
// The depth is the size of the shared renderTextureStack. vmnTexRenderEnd compares it with the
// scene's renderTargetBase so a program ends only targets it began.
int CSceneGraphicsGL::texRenderDepth() { return static_cast<int>(renderTextureStack.size()); }
// A negative depth is clamped to 0 before the size_t conversion, so it unwinds the whole stack
// instead of wrapping to a huge depth.
void CSceneGraphicsGL::texRenderUnwind(int depth) { ::texRenderUnwind(static_cast<size_t>(std::max(depth, 0))); }

int CSceneGraphicsGL::shaderLoad(const std::string& vertexPath, const std::string& fragmentPath) {
  return ::shaderLoad(vertexPath, fragmentPath);
}
void CSceneGraphicsGL::shaderBind(int id) { ::shaderBind(id); }
void CSceneGraphicsGL::shaderUniform(const std::string& name, int count, const float* values) {
  ::shaderUniform(name.c_str(), count, values);
}
void CSceneGraphicsGL::shaderDestroy(int id) { ::shaderDestroy(id); }

// The float count is worked out in 64 bits: a 50000 x 50000 grid needs 7.5e9 floats, which is more
// than an int holds.
void CSceneGraphicsGL::sumViewport(float* out, int columns, int rows) {
  ::sumViewport(out, int64_t(3) * columns * rows, columns, rows);
}
void CSceneGraphicsGL::clear(float r, float g, float b, float a, int flags) { glibClear(r, g, b, a, flags); }
int CSceneGraphicsGL::glGetInt(int id) { return ::glGetInt(id); }
void CSceneGraphicsGL::glSetInt(int id, int value) { ::glSetInt(id, value); }

namespace {

// The viewport as RGB bytes, rows flipped to top first when asked; null when there is no room.
std::unique_ptr<CImage> readViewport(bool flip) {
  // Width and height come from the current viewport, so while a thumbnail target is bound the read
  // is size x size.
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const int width = viewport[2], height = viewport[3];
  std::unique_ptr<CImage> image = imageCreate(width, height, false);
  if (!image) return nullptr;
  // With GL's default alignment of 4, a row 5 pixels wide (15 bytes) would be padded to 16;
  // alignment 1 packs the rows back to back, and the default is restored afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, image->data);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (flip) imageFlip(*image);
  return image;
}

}  // namespace

// A picture that cannot be written (a thumbnail) is named in the log with the cause; the first of
// a run is said on screen and on standard error too.
bool CSceneGraphicsGL::saveScreenshot(const std::string& fullPath, bool flip) {
  // A missing image and a failed save take the same path: this line sets the error text for a
  // missing image, and imageSave fills it in otherwise.
  std::unique_ptr<CImage> image = readViewport(flip);
  std::string error = image ? "" : "no memory for the picture";
  if (image && imageSave(*image, fullPath, &error)) return true;
  // Only the first failure in this object's life is shown on screen; every failure, the first
  // included, gets the warning line below.
  if (!pictureFailureSaid) {
    pictureFailureSaid = true;
    logAlert(LOG_OSD, "!A thumbnail could not be written (%s: %s); later ones that fail are noted in log.txt\n",
             fullPath.c_str(), error.c_str());
  }
  logPrint(LOG_WARN, "Picture '%s' could not be written: %s\n", fullPath.c_str(), error.c_str());
  return false;
}

// Nothing is logged here; the caller gets the cause in error.
ImageSaveResult CSceneGraphicsGL::saveNewScreenshot(const std::string& fullPath, bool flip, std::string& error) {
  std::unique_ptr<CImage> image = readViewport(flip);
  if (!image) {
    error = "no memory for the picture";
    return ImageSaveResult::Failed;
  }
  return imageSaveNew(*image, fullPath, &error);
}

// A missing host, pool or buffer answers false and leaves thumbnailTarget null, so the
// thumbnailTargetEnd that follows does nothing.
bool CSceneGraphicsGL::thumbnailTargetBegin(int size) {
  IRenderHost* host = renderUtilsHost();
  CFrameBufferObjects* pool = host ? host->getFrameBuffers() : nullptr;
  thumbnailTarget = pool ? pool->getRenderBuffer(size, size, false, false) : nullptr;
  if (!thumbnailTarget) return false;
  thumbnailTarget->bind();
  return true;
}

// The buffer is handed back to the pool, and the pointer is cleared so a second call does nothing.
void CSceneGraphicsGL::thumbnailTargetEnd() {
  if (!thumbnailTarget) return;
  thumbnailTarget->unbind();
  thumbnailTarget->setUnused();
  thumbnailTarget = nullptr;
}

// The state every scene's render starts from.
void CSceneGraphicsGL::sceneRenderBegin() {
  // Fragment colours are clamped only when both the float colour buffer extension and its entry
  // point are present.
  if (GLEW_ARB_color_buffer_float && glClampColorARB) glClampColorARB(GL_CLAMP_FRAGMENT_COLOR_ARB, GL_TRUE);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthRange(0, 1);
  // Back faces are preset as the cull face, so a scene that turns on GL_CULL_FACE culls back
  // faces.
  glCullFace(GL_BACK);
  glDisable(GL_CULL_FACE);
  ::shaderBind(0);
  for (int which : {_GL_PROJECTION, _GL_TEXTURE, _GL_MODELVIEW}) ::setMatrix(which, kIdentity);
  ::glSetInt(_GL_COLOR, -1);
  ::glSetInt(_GL_BLEND_SRC, _GL_SRC_ALPHA);
  ::glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
  // Checked before the push, so GL errors left from before the render are reported here and not
  // charged to the scene.
  glibCheckError("Scene", __LINE__);
  // Pushed after the enables above, so sceneRenderEnd's pop returns to exactly this state and
  // drops whatever enable changes the scene made.
  glPushAttrib(GL_ENABLE_BIT);
}

void CSceneGraphicsGL::sceneRenderEnd() {
  // Checked before the pop, so errors the scene's render left are reported under "Scene".
  glibCheckError("Scene", __LINE__);
  glPopAttrib();
  glDisable(GL_CULL_FACE);
  ::shaderBind(0);
}
