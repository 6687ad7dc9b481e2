// The texture cache as the scene natives and CScene reach it (ISceneTextures).
#pragma once
#include "core/SceneGraphics.h"

class CTextureCache;

// Adapts CTextureCache to ISceneTextures: each override forwards to exactly one cache call and
// keeps no state of its own.
class CSceneTextures : public ISceneTextures {
public:
  explicit CSceneTextures(CTextureCache& cache) : cache(cache) {}
  int texLoad(const std::string& name, const std::string& user) override;
  int texCreate(int width, int height, int depth, const void* data, bool isFloat, const std::string& user) override;
  bool texHeldBy(int id, const std::string& user) override;
  void texRelease(int id, const std::string& user) override;
  void texReleaseScene(const std::string& user) override;
  int getLoadingCount() override;

private:
  // A reference, not owned: the cache passed to the constructor must outlive this object.
  CTextureCache& cache;
};
