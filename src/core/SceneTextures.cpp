// CSceneTextures: the scene-facing texture calls on the texture cache.
#include "core/SceneTextures.h"

#include "graphics/TextureCache.h"

// Forwards to the cache with the same user name that texHeldBy, texRelease and texReleaseScene
// take later, so the cache can tie the loaded texture to that holder.
int CSceneTextures::texLoad(const std::string& name, const std::string& user) { return cache.loadTexture(name, user); }

int CSceneTextures::texCreate(int width, int height, int depth, const void* data, bool isFloat,
                              const std::string& user) {
  return cache.createUserTexture(width, height, depth, data, isFloat, user);
}

bool CSceneTextures::texHeldBy(int id, const std::string& user) { return cache.isHeldBy(id, user); }

// The third argument to releaseTexture is always false here; callers of this interface cannot
// choose it.
void CSceneTextures::texRelease(int id, const std::string& user) { cache.releaseTexture(id, user, false); }

void CSceneTextures::texReleaseScene(const std::string& user) { cache.releaseScene(user); }

int CSceneTextures::getLoadingCount() { return cache.getLoadingCount(); }
