// Fuzzes the scene lists: the input is a scene-list XML text, loaded into a bare visualiser (and
// reloaded for its first scene), then scene choice over every type and style, the render list
// the list's scenes make, the render tree built from it by renderTreeBuild and by the visualiser
// (which initialises the scenes), one frame of rendering through the render jobs, and the
// removals. Scenes whose Filename is "p.bin" run a program that draws its first input each frame.
// The graphics layer is the core tests' in-memory tables, the script a stand-in that answers the
// code it is given.
#include <tinyxml.h>

#include <string>

#include "FuzzSceneWorld.h"
#include "core/Scene.h"

namespace {

// Scene choice sees favourites and factors.
class PickScript : public EchoScript {
public:
  bool readPickSettings(ScenePickSettings& out) override {
    out = ScenePickSettings();
    out.hasFavourites = true;
    out.favourites = {"a", "b"};
    out.hasFactors = true;
    out.factors = {{"a", 2.0}, {"x", 0.5}, {"n", -1.0}};
    return true;
  }
};

const char kProgram[] =
    ".native toScreen \"V visRenderChildToScreen(I,F)\"\n"
    ".func \"V init()\"\n    RETURN\n"
    ".func \"V kill()\"\n    RETURN\n"
    ".func \"V render()\"\n    LITERAL 0\n    LITERALF 0.0\n    NATIVE toScreen\n    RETURN\n";

struct World {
  PickScript script;
  FuzzSceneWorld scenes{"scenelist_fuzz", kProgram, "p.bin", script};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  CVisMain& vis = world->scenes.vis;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string source = "scenes/fuzz.xml";
  vis.loadFromXMLString(source, text.c_str());
  if (!vis.loadedScenes.empty()) {
    const std::string first = vis.loadedScenes.front()->id;
    vis.loadedScenes.front()->initialise(true);
    vis.loadFromXMLString(source, text.c_str(), &first);
  }

  for (const char* type : {"scene", "fade", "overlay", ""})
    for (const char* styles : {"", "favourites", "dark,light"})
      for (int draw : {0, 16384, 32767}) vis.pickSceneWithDraw(type, styles, draw);

  // The render list: every loaded scene in list order, as the scripts would insert them.
  std::vector<std::string> ids;
  for (const auto& scene : vis.loadedScenes) ids.push_back(scene->id);
  std::vector<RenderNode> list;
  for (const std::string& id : ids) {
    RenderNode node;
    node.sceneId = id;
    list.push_back(node);
    if (ids.size() <= 64) vis.insertRenderScene(id, -1);
  }
  if (!list.empty()) {
    int index = int(list.size()) - 1;
    renderTreeBuild(list, index, [&](int i) {
      CScene* scene = vis.findScene(list[size_t(i)].sceneId);
      return scene ? scene->getInputCount() : 0;
    });
  }
  if (!vis.renderList.empty()) {
    int index = int(vis.renderList.size()) - 1;
    const std::vector<RenderNode> copy = vis.renderList;
    vis.buildRenderTree(copy, index);
    vis.renderScenes();
  }

  if (!ids.empty()) vis.removeScene(ids.back());
  vis.removeScenesByXml({source});
  vis.unloadAll();
  vis.clearRenderJobs();
  vis.flushRetiredScenes();
  world->scenes.gfx.texRenderReset();
  return 0;
}
