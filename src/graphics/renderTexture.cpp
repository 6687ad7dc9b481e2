#include "graphics/renderTexture.h"

#include <GL/glew.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "foundation/Log.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/RenderHost.h"
#include "graphics/gpuMemory.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"
#include "platform/NoDestructor.h"

// Process-wide tables are never destroyed (an exit leaves a running engine's tables alone).
namespace {
NoDestructor<std::vector<CRenderBufferObject*>> g_renderTextureStack;
}  // namespace
std::vector<CRenderBufferObject*>& renderTextureStack = *g_renderTextureStack;

namespace {

int resolveSide(int side, int renderSide) {
  if (side == -1) side = renderSide;
  if (side == -2) side = renderSide / 2;
  return side < 1 ? 1 : side;
}

// The clamp warning, at most one a second: a scene asking every frame would flood the log.
struct ClampWarning {
  bool given = false;
  uint32_t at = 0;
} g_clampWarning;

void warnClamped(int width, int height, int limit) {
  const uint32_t now = sysTickCount();
  if (g_clampWarning.given && now - g_clampWarning.at < 1000) return;
  g_clampWarning = {true, now};
  const std::string& scene = gpuMemory().scope();
  const std::string who = scene.empty() ? std::string() : "[" + scene + "] ";
  logPrint(LOG_WARN, "%stexRenderBegin: size %d x %d clamped to %d x %d\n", who.c_str(), width, height,
           std::min(width, limit), std::min(height, limit));
}

// A refused begin still takes a place on the stack, empty, so the end meant for it answers 0 and
// does not end the enclosing target.
bool refuse() {
  renderTextureStack.push_back(nullptr);
  return false;
}

}  // namespace

bool texRenderBegin(int width, int height, bool isFloat) {
  IRenderHost* host = renderUtilsHost();
  CFrameBufferObjects* pool = host ? host->getFrameBuffers() : nullptr;
  if (!pool) return refuse();
  if (width < -2 || height < -2) {
    logPrint(LOG_WARN, "Invalid arguments %dx%d to texRenderBegin\n", width, height);
    width = height = 256;
  }
  width = resolveSide(width, host->getRenderWidth());
  height = resolveSide(height, host->getRenderHeight());
  if (host->getFlags() & VISFLAG_POW2_TEXTURES) {
    width = int(std::bit_floor(unsigned(width)));
    height = int(std::bit_floor(unsigned(height)));
  }
  // A size past the card's (a float's bits passed as an integer, say) is clamped, and said so.
  const int limit = pool->sideLimit();
  if (width > limit || height > limit) warnClamped(width, height, limit);
  CRenderBufferObject* target = pool->getRenderBuffer(width, height, true, isFloat);
  if (!target) return refuse();
  target->bind();
  renderTextureStack.push_back(target);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  return true;
}

int texRenderEnd() {
  GLIB_CHECK_ERROR();
  if (renderTextureStack.empty()) {
    logPrint(LOG_WARN, "texRenderEnd: Render texture stack is EMPTY\n");
    return 0;
  }
  CRenderBufferObject* target = renderTextureStack.back();
  renderTextureStack.pop_back();
  if (!target) return 0;  // its begin was refused
  unsigned name = target->unbind();
  return textureInfos.add(GL_TEXTURE_2D, name, target->getWidth(), target->getHeight(), true);
}

void texRenderFinished(int id) {
  if (id == 0) return;
  CTextureInfo* info = textureInfos.find(id);
  if (!info) {
    textureInfos.getGLid(id);  // reports the unknown id
    return;
  }
  // Only a render target's picture: a texture-cache id stays for the cache to free.
  if (!info->renderable) {
    logPrint(LOG_WARN, "no renderable texture number %d found\n", id);
    return;
  }
  if (info->glName == 0) return;
  IRenderHost* host = renderUtilsHost();
  CFrameBufferObjects* pool = host ? host->getFrameBuffers() : nullptr;
  CRenderBufferObject* target = pool ? pool->findRenderBuffer(info->glName) : nullptr;
  if (target)
    target->setUnused();
  else
    logPrint(LOG_WARN, "no renderable texture number %d found\n", id);
  textureInfos.remove(id);
}

void texRenderReset() { texRenderUnwind(0); }

void texRenderUnwind(size_t depth) {
  while (renderTextureStack.size() > depth) {
    CRenderBufferObject* target = renderTextureStack.back();
    renderTextureStack.pop_back();
    if (target && target->isInUse()) {
      target->unbind();
      target->setUnused();
    }
  }
}

void texRenderKillReport() {
  const auto begun = std::count_if(renderTextureStack.begin(), renderTextureStack.end(),
                                   [](const CRenderBufferObject* target) { return target != nullptr; });
  if (begun > 0) {
    logPrint(LOG_WARN, "renderUtilsKill: renderTextureStack not empty (%u)\n", unsigned(begun));
    for (CRenderBufferObject* target : renderTextureStack)
      if (target) logPrint(LOG_WARN, "rt: width %d height %d\n", target->getWidth(), target->getHeight());
  }
  renderTextureStack.clear();
}
