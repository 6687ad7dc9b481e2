// What the demo content tests share: loading the scene lists of the mounted demo archive into a
// visualiser, and working a render tree through the render-job stack as the visualiser does.
#pragma once
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>

#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"

// A member of the mounted file system as text ("" when missing).
inline std::string demoMember(const std::string& name) {
  unsigned int length = 0;
  char* data = vfileLoad(name, &length);
  if (!data) return {};
  std::string text(data, length);
  delete[] data;
  return text;
}

// Every scene of the scene lists in "scenes/" (vfileList names them with their folder).
inline void loadDemoSceneLists(CVisMain& vis) {
  for (const std::string& list : vfileList("scenes/")) {
    if (list.size() < 4 || list.compare(list.size() - 4, 4, ".xml") != 0) continue;
    TiXmlDocument doc;
    doc.Parse(demoMember(list).c_str());
    ASSERT_FALSE(doc.Error()) << list;
    const TiXmlElement* root = doc.FirstChildElement("SceneList");
    ASSERT_NE(root, nullptr) << list;
    for (const TiXmlElement* e = root->FirstChildElement("Scene"); e; e = e->NextSiblingElement("Scene"))
      vis.loadedScenes.push_back(std::make_unique<CScene>(&vis, "scenes/", list, e));
  }
}

// Works the render-job stack from `root`: a texture job opens its target, each job steps its scene
// once by its time step and renders it, and a child job suspends its parent until it is done.
inline void drawRenderTree(CVisMain& vis, RenderNode& root) {
  auto job = std::make_unique<RenderJob>();
  job->sceneId = root.sceneId;
  job->timeStep = vis.timePass;
  job->node = &root;
  vis.renderJobs.push_back(std::move(job));
  while (!vis.renderJobs.empty()) {
    RenderJob* top = vis.renderJobs.back().get();
    CScene* scene = vis.findScene(top->sceneId);
    if (!top->started) {
      if (top->toTexture) vis.graphics->texRenderBegin(top->width, top->height, false);
      if (scene && top->timeStep > 0 && scene->isInitialised()) scene->visStep();
      if (vis.renderJobs.empty()) break;
      top->started = true;
    }
    const bool finished = scene && scene->isInitialised() ? scene->render() : true;
    if (vis.renderJobs.empty()) break;
    if (!finished) continue;
    if (top->toTexture) vis.lastRenderedTexture = vis.graphics->texRenderEnd();
    vis.renderJobs.pop_back();
  }
}
