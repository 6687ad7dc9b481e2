/*
 * Pools GL off-screen render targets by size and charges each buffer to the gpuMemory ledger until
 * it is freed. CFrameBufferObjects keeps one CFrameBufferObject per size, and each owns a
 * framebuffer, its depth buffers and a list of colour targets (CRenderBufferObject), each a
 * texture or a renderbuffer. A caller takes a target from getRenderBuffer, binds it (pushing it on
 * the manager's boundBuffers stack), draws, unbinds it (which reattaches the target below it on
 * the stack) and calls setUnused to return it to the pool. update drops targets idle past the life
 * setting; reclaim drops the oldest idle ones when the ledger wants room.
 */
#include "graphics/FramebufferObjects.h"

#include <GL/glew.h>

#include <algorithm>

#include "foundation/Log.h"
#include "graphics/RenderHost.h"
#include "graphics/glib.h"
#include "graphics/gpuMemory.h"
#include "graphics/renderUtils_GL.h"

namespace {

// How a target is stored, chosen when it is created.
struct Storage {
  GLenum internalFormat;
  GLenum format;
  GLenum type;
};

// 16-bit render buffers override everything, the float flag included; a float target takes its
// internal format from the settings, and anything else is 8 bits per channel RGBA.
Storage storageFor(CFrameBufferObjects& manager, bool isFloat) {
  if (manager.has16BitRenderBuffers()) return {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5};
  if (isFloat)
    return {glibRenderTextureFloatFormat(manager.getVis().getSettings()), GL_RGBA, GL_FLOAT};
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

// Bytes charged per texel: 2 for 5-6-5, 16 for float storage whose internal format is not plain
// GL_RGBA, otherwise 4. A 256×128 RGBA8 target is charged gpuBytes(256, 128, 1, 4).
int64_t bytesPerTexel(const Storage& storage) {
  if (storage.type == GL_UNSIGNED_SHORT_5_6_5) return 2;
  return storage.type == GL_FLOAT && storage.internalFormat != GL_RGBA ? 16 : 4;
}

}  // namespace

// ---- CRenderBufferObject ----

CRenderBufferObject::CRenderBufferObject(CFrameBufferObject* o, bool tex, bool flt)
    : owner(o), isTexture(tex), isFloat(flt) {
  VIS_ASSERT(owner && owner->manager && owner->manager->isValid());
  Storage storage = storageFor(*owner->manager, isFloat);
  if (isTexture) {
    logPrint(LOG_INFO, "Creating new %dx%d Render Buffer Texture (%s)\n", owner->width,
             owner->height, isFloat ? "RGBA_F" : "RGBA");
    glGenTextures(1, &texture);
    // The previous 2D texture binding is read and restored, so creating a target leaves the
    // caller's bound texture alone.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(storage.internalFormat), owner->width, owner->height, 0,
                 storage.format, storage.type, nullptr);
    // Only level 0 is allocated, and the default minifying filter uses mipmaps, so without a
    // non-mipmap filter the texture would be incomplete for sampling.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
  } else {
    logPrint(LOG_INFO, "Creating new %dx%d Render Buffer Object\n", owner->width, owner->height);
    glGenRenderbuffersEXT(1, &renderBuffer);
    GLint previous = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING_EXT, &previous);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, renderBuffer);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, storage.internalFormat, owner->width,
                             owner->height);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, GLuint(previous));
  }
  GLIB_CHECK_ERROR();
  gpuHeld = gpuBytes(owner->width, owner->height, 1, bytesPerTexel(storage));
  gpuMemory().charge(gpuHeld);
}

CRenderBufferObject::~CRenderBufferObject() {
  if (texture) glDeleteTextures(1, &texture);
  if (renderBuffer) glDeleteRenderbuffersEXT(1, &renderBuffer);
  gpuMemory().release(gpuHeld);
}

int CRenderBufferObject::getWidth() const { return owner->width; }
int CRenderBufferObject::getHeight() const { return owner->height; }

void CRenderBufferObject::attach() {
  if (isTexture) {
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, texture,
                              0);
  } else {
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, renderBuffer);
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT,
                                 renderBuffer);
  }
  owner->manager->checkStatus();
  GLIB_CHECK_ERROR();
}

void CRenderBufferObject::bind() {
  // Order matters: the owner's bind saves the viewport on the outermost bind, binds the
  // framebuffer and attaches the depth buffer for the new level, and only then is the colour
  // target attached.
  inUse = true;
  owner->manager->boundBuffers.push_back(this);
  owner->bind();
  attach();
}

// Detaches the colour target, drops one bind level on the owner, pops the stack and, if a target
// remains below, reselects its framebuffer and reattaches it. Returns the GL name for the caller
// to use.
unsigned CRenderBufferObject::unbind() {
  if (isTexture)
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, 0, 0);
  else
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT,
                                 0);
  GLIB_CHECK_ERROR();
  owner->unbind();
  CFrameBufferObjects* manager = owner->manager;
  if (!manager->boundBuffers.empty()) manager->boundBuffers.pop_back();
  if (!manager->boundBuffers.empty()) {
    CRenderBufferObject* top = manager->boundBuffers.back();
    // select, not bind: the outer target's bind is still counted in its bindCount.
    top->owner->select();
    top->attach();
  }
  GLIB_CHECK_ERROR();
  return isTexture ? texture : renderBuffer;
}

void CRenderBufferObject::setUnused() {
  // The target stays in the pool; from now on update lets its age grow and reclaim may free it.
  if (!inUse) logPrint(LOG_WARN, "CRenderBufferObject::setUnused() - not in use anyway!\n");
  inUse = false;
}

// ---- CFrameBufferObject ----

CFrameBufferObject::CFrameBufferObject(CFrameBufferObjects* m, int w, int h)
    : manager(m), width(w), height(h) {
  GLIB_CHECK_ERROR();
  VIS_ASSERT(manager && manager->isValid());
  logPrint(LOG_INFO, "Creating %d x %d FBO\n", width, height);
  glGenFramebuffersEXT(1, &fbo);
  glGenRenderbuffersEXT(1, &depthBuffer);
  GLIB_CHECK_ERROR();
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, depthBuffer);
  glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, width, height);
  GLIB_CHECK_ERROR();
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  GLIB_CHECK_ERROR();
  gpuHeld = CFrameBufferObjects::depthBytes(width, height);
  gpuMemory().charge(gpuHeld);
}

CFrameBufferObject::~CFrameBufferObject() {
  // The colour targets are freed first, each releasing its own ledger charge; gpuHeld below also
  // covers the nested depth buffers that depthForLevel added.
  renderBuffers.clear();
  glDeleteFramebuffersEXT(1, &fbo);
  glDeleteRenderbuffersEXT(1, &depthBuffer);
  if (!nestedDepthBuffers.empty())
    glDeleteRenderbuffersEXT(GLsizei(nestedDepthBuffers.size()), nestedDepthBuffers.data());
  GLIB_CHECK_ERROR();
  gpuMemory().release(gpuHeld);
}

CRenderBufferObject* CFrameBufferObject::getRenderBuffer(bool isTexture, bool isFloat) {
  if (!glibFloatRenderTexturesAllowed(manager->getVis().getSettings())) isFloat = false;
  if (CRenderBufferObject* target = findFree(isTexture, isFloat)) return target;
  renderBuffers.push_back(std::make_unique<CRenderBufferObject>(this, isTexture, isFloat));
  return renderBuffers.back().get();
}

CRenderBufferObject* CFrameBufferObject::findFree(bool isTexture, bool isFloat) {
  for (auto& target : renderBuffers)
    if (!target->inUse && target->isTexture == isTexture && target->isFloat == isFloat) return target.get();
  return nullptr;
}

CRenderBufferObject* CFrameBufferObject::findRenderBuffer(unsigned textureName) {
  for (auto& target : renderBuffers)
    if (target->isTexture && target->texture == textureName) return target.get();
  return nullptr;
}

unsigned CFrameBufferObject::depthForLevel(int level) {
  // The level is the bind count: levels 0 and 1 share the main depth buffer, and level n from 2
  // uses nestedDepthBuffers[n - 2], made here along with every missing level below it. Binding at
  // level 3 with none made creates two buffers and returns the second; each one is charged.
  if (level <= 1) return depthBuffer;
  size_t index = size_t(level - 2);
  while (nestedDepthBuffers.size() <= index) {
    GLuint name = 0;
    glGenRenderbuffersEXT(1, &name);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, name);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, width, height);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    nestedDepthBuffers.push_back(name);
    const int64_t bytes = CFrameBufferObjects::depthBytes(width, height);
    gpuHeld += bytes;
    gpuMemory().charge(bytes);
  }
  return nestedDepthBuffers[index];
}

void CFrameBufferObject::select() {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
  GLIB_CHECK_ERROR();
  glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT,
                               depthForLevel(bindCount));
  GLIB_CHECK_ERROR();
  glViewport(0, 0, width, height);
  GLIB_CHECK_ERROR();
}

void CFrameBufferObject::bind() {
  // Only the outermost bind saves the viewport; unbind restores it when the count returns to 0.
  if (bindCount == 0) glGetIntegerv(GL_VIEWPORT, savedViewport);
  ++bindCount;
  select();
}

void CFrameBufferObject::unbind() {
  VIS_ASSERT(bindCount >= 1);
  --bindCount;
  // Always the default framebuffer; the stack handling in CRenderBufferObject::unbind selects the
  // outer target again.
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  if (bindCount == 0)
    glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
  GLIB_CHECK_ERROR();
}

// ---- CFrameBufferObjects ----

CFrameBufferObjects::CFrameBufferObjects(IRenderHost& v) : valid(true), vis(v) {
  // The reclaimer captures this, so it is removed in the destructor, or earlier by leaveGpuLedger.
  reclaimer_ = gpuMemory().addReclaimer(CGpuMemory::kRenderTargets, [this](int64_t wanted) { return reclaim(wanted); });
}

void CFrameBufferObjects::leaveGpuLedger() {
  gpuMemory().removeReclaimer(reclaimer_);
  reclaimer_ = 0;
}

CFrameBufferObjects::~CFrameBufferObjects() {
  gpuMemory().removeReclaimer(reclaimer_);
  if (!boundBuffers.empty())
    logPrint(LOG_WARN, "CFrameBufferObjects: Bound Render Buffers list not empty\n");
  frameBuffers.clear();
}

int CFrameBufferObjects::getFlags() const { return vis.getFlags(); }

bool CFrameBufferObjects::has16BitRenderBuffers() const {
  return (getFlags() & VISFLAG_16BIT_RENDER_BUFFERS) != 0;
}

CRenderBufferObject* CFrameBufferObjects::getRenderBuffer(int width, int height, bool isTexture,
                                                          bool isFloat) {
  if (!glibHasFramebuffers()) {
    // Once per pool: a scene asking every frame would flood the log.
    if (!warnedUnsupported_)
      logPrint(LOG_WARN, "CFrameBufferObjects: no frame buffer support, no render target made\n");
    warnedUnsupported_ = true;
    return nullptr;
  }
  const int limit = sideLimit();
  // Sides are clamped into 1..limit: with a limit of 8192, a request of 0×10000 becomes 1×8192.
  width = std::clamp(width, 1, limit);
  height = std::clamp(height, 1, limit);
  if (!glibFloatRenderTexturesAllowed(vis.getSettings())) isFloat = false;
  // Only a frame buffer of exactly this size is reused. For the nested-depth test: bound bindCount
  // times, the next bind is level bindCount + 1, which needs nestedDepthBuffers index bindCount -
  // 1; bound once with none made, 0 < 1 and one must be admitted.
  CFrameBufferObject* fb = findFrameBuffer(width, height);
  // Binding inside a target of this size takes a nested level's depth buffer, made at the bind.
  const bool nestedDepth = fb && fb->bindCount >= 1 && fb->nestedDepthBuffers.size() < size_t(fb->bindCount);
  // A free target of the size and kind costs nothing more, but for that depth buffer.
  if (CRenderBufferObject* target = fb ? fb->findFree(isTexture, isFloat) : nullptr) {
    if (!nestedDepth) return target;
    // Held while idle targets are reclaimed, so it is not one of them.
    target->inUse = true;
    const bool admitted = gpuMemory().admit(depthBytes(width, height));
    target->inUse = false;
    return admitted ? target : nullptr;
  }
  // A new target, with the frame buffer's depth buffer when it is new, or a nested level's.
  int64_t need = targetBytes(width, height, isFloat);
  // A new frame buffer brings its main depth buffer, and a nested bind brings a new level's;
  // either is admitted together with the colour target, so a new 512×512 RGBA8 pair asks for
  // targetBytes plus depthBytes.
  if (!fb || nestedDepth) need += depthBytes(width, height);
  // reclaim leaves keep_ in place even when it empties it, so fb stays valid for the call below.
  keep_ = fb;
  const bool admitted = gpuMemory().admit(need);
  keep_ = nullptr;
  if (!admitted) return nullptr;
  if (!fb) {
    frameBuffers.push_back(std::make_unique<CFrameBufferObject>(this, width, height));
    fb = frameBuffers.back().get();
  }
  return fb->getRenderBuffer(isTexture, isFloat);
}

int CFrameBufferObjects::sideLimit() {
  if (sideLimit_ > 0) return sideLimit_;
  // Both kinds of target and the depth buffer must fit; a minimised window asks for 0. Kept only
  // once GL has answered.
  GLint maxTexture = 0, maxRenderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &maxRenderbuffer);
  const int limit = std::min(int(maxTexture), int(maxRenderbuffer));
  if (limit > 0) sideLimit_ = limit;
  // Callers get at least 1 even while GL reports 0, which keeps the low bound of std::clamp from
  // exceeding its high bound.
  return std::max(1, limit);
}

int64_t CFrameBufferObjects::targetBytes(int width, int height, bool isFloat) {
  return gpuBytes(width, height, 1, bytesPerTexel(storageFor(*this, isFloat)));
}

// GL_DEPTH_COMPONENT: drivers keep 24 bits in 32.
int64_t CFrameBufferObjects::depthBytes(int width, int height) { return gpuBytes(width, height, 1, 4); }

// Frees idle targets from every pool, oldest first (stable, so equal ages keep pool order), until
// the ledger's usage has dropped by wanted, measured through the destructors' releases. With idle
// ages of 5000 and 200 ms, the 5000 one goes first. The result may be less than wanted.
int64_t CFrameBufferObjects::reclaim(int64_t wanted) {
  std::vector<CRenderBufferObject*> idle;
  for (auto& fb : frameBuffers)
    for (auto& target : fb->renderBuffers)
      if (!target->inUse) idle.push_back(target.get());
  std::stable_sort(idle.begin(), idle.end(),
                   [](const CRenderBufferObject* a, const CRenderBufferObject* b) { return a->age > b->age; });
  const int64_t before = gpuMemory().used();
  for (CRenderBufferObject* target : idle) {
    if (before - gpuMemory().used() >= wanted) break;
    CFrameBufferObject* fb = target->owner;
    logPrint(LOG_INFO, "Removing idle %dx%d Render Buffer to make room\n", fb->width, fb->height);
    std::erase_if(fb->renderBuffers, [target](const auto& each) { return each.get() == target; });
    // A frame buffer goes with its last target unless getRenderBuffer is about to use it (keep_)
    // or it is still bound; its destructor releases its depth buffers.
    if (fb->renderBuffers.empty() && fb != keep_ && fb->bindCount == 0) {
      logPrint(LOG_INFO, "Removing empty %dx%d Frame Buffer\n", fb->width, fb->height);
      std::erase_if(frameBuffers, [fb](const auto& each) { return each.get() == fb; });
    }
  }
  return before - gpuMemory().used();
}

CFrameBufferObject* CFrameBufferObjects::getFrameBuffer(int width, int height) {
  const int limit = sideLimit();
  width = std::clamp(width, 1, limit);
  height = std::clamp(height, 1, limit);
  if (CFrameBufferObject* fb = findFrameBuffer(width, height)) return fb;
  frameBuffers.push_back(std::make_unique<CFrameBufferObject>(this, width, height));
  return frameBuffers.back().get();
}

CFrameBufferObject* CFrameBufferObjects::findFrameBuffer(int width, int height) {
  for (auto& fb : frameBuffers)
    if (fb->width == width && fb->height == height) return fb.get();
  return nullptr;
}

CRenderBufferObject* CFrameBufferObjects::findRenderBuffer(unsigned textureName) {
  if (textureName == 0) return nullptr;
  for (auto& fb : frameBuffers)
    if (CRenderBufferObject* target = fb->findRenderBuffer(textureName)) return target;
  return nullptr;
}

void CFrameBufferObjects::update(int ms) {
  // 64 bits: the setting times 1000 overflows an int; a negative life counts as 0.
  int64_t life = std::max<int64_t>(0, int64_t(vis.getSettings().getInt("gl.renderbuffer_life", 120)) * 1000);
  // ms is the time since the last update. An in-use target's age goes back to 0; an idle one grows
  // by ms and is freed once over life: with the default of 120 s, an age of 119990 plus 20 gives
  // 120010 and frees it.
  for (size_t f = 0; f < frameBuffers.size();) {
    CFrameBufferObject& fb = *frameBuffers[f];
    for (size_t t = 0; t < fb.renderBuffers.size();) {
      CRenderBufferObject& target = *fb.renderBuffers[t];
      target.age = target.inUse ? 0 : target.age + ms;
      if (target.age > life) {
        logPrint(LOG_INFO, "Removing %dx%d Render Buffer because it is %llds (> %llds) old\n",
                 fb.width, fb.height, static_cast<long long>(target.age / 1000),
                 static_cast<long long>(life / 1000));
        fb.renderBuffers.erase(fb.renderBuffers.begin() + ptrdiff_t(t));
      } else {
        ++t;
      }
    }
    // A frame buffer without targets is dropped here, including one made by getFrameBuffer and
    // never given any.
    if (fb.renderBuffers.empty()) {
      logPrint(LOG_INFO, "Removing empty %dx%d Frame Buffer\n", fb.width, fb.height);
      frameBuffers.erase(frameBuffers.begin() + ptrdiff_t(f));
    } else {
      ++f;
    }
  }
}

void CFrameBufferObjects::checkStatus() { logStatus(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT)); }

void CFrameBufferObjects::logStatus(unsigned status) {
  switch (status) {
    case GL_FRAMEBUFFER_COMPLETE_EXT: return;
    case 0x8CD6: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT!\n"); return;
    case 0x8CD7: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT!\n"); return;
    case 0x8CD9: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS!\n"); return;
    case 0x8CDA: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_FORMATS!\n"); return;
    case 0x8CDB: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER!\n"); return;
    case 0x8CDC: logPrint(LOG_WARN, "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER!\n"); return;
    case 0x8CDD: logPrint(LOG_WARN, "GL_FRAMEBUFFER_UNSUPPORTED!\n"); return;
    case 0x8CDF: logPrint(LOG_WARN, "GL_MAX_COLOR_ATTACHMENTS!\n"); return;
    default: logPrint(LOG_WARN, "GL_FRAMEBUFFER Unknown status %d!\n", int(status));
  }
}
