// CVisMain: scene lists (queueing, loading, reloading and removing scenes, archives) and the
// weighted choice of a scene by type and style.
//
// Lists come from downloads and scripts: a list that does not parse leaves the loaded scenes alone,
// a bad Scene element is skipped, and every scene that goes is retired, never deleted under a
// running program. Loops over the scenes hold them (SceneHold) because a scene info read, a
// condition or a program's "V kill()" may run script that removes scenes.
#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Scene.h"
#include "core/VisMain.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileArchive.h"
#include "foundation/fileSystem.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "script/ScriptValue.h"
#include "vm/VM.h"

namespace {

constexpr const char* kScenePrefix = "scenes/";

}  // namespace

bool readScenePickSettings(const CScriptValue* root, ScenePickSettings& out) {
  out = ScenePickSettings();
  const CScriptLink* settings = root ? root->findChildLink("settings") : nullptr;
  if (!settings || !settings->var) return false;
  if (const CScriptLink* fav = settings->var->findChildLink("favourites"); fav && fav->var) {
    out.hasFavourites = true;
    for (const CScriptLink* e = fav->var->childHead; e; e = e->next)
      if (e->var) out.favourites.push_back(e->var->asString());
  }
  if (const CScriptLink* scene = settings->var->findChildLink("scene"); scene && scene->var) {
    out.hasFactors = true;
    for (const CScriptLink* m = scene->var->childHead; m; m = m->next) {
      const CScriptValue* v = m->var;
      out.factors.emplace(m->name, v && v->isNumber() ? v->asDouble() : 0.0);
    }
  }
  return true;
}

// ---- Queue and loading --------------------------------------------------------------------------

void CVisMain::queueXMLFiles(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (strEndsWith(name, ".xml") && !isXMLQueued(name)) xmlQueue.push_back(name);
  loadingTotal = static_cast<int>(xmlQueue.size());
}

bool CVisMain::isXMLQueued(const std::string& name) const {
  for (const std::string& queued : xmlQueue)
    if (queued == name) return true;
  return false;
}

namespace {

// The row and column just past the end of `text`, counted as the XML reader counts its places: rows
// and columns from 1, a line feed, a carriage return or the two together ending a row, a tab
// moving on to the next multiple of 4, a UTF-8 sequence one column.
void xmlEndPlace(const std::string& text, int& row, int& column) {
  constexpr int kTab = 4;
  int r = 0, c = 0;  // counted from 0
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++r;
      c = 0;
    } else if (ch == '\t') {
      c = (c / kTab + 1) * kTab;
    } else if ((ch & 0xC0) != 0x80) {
      ++c;
    }
  }
  row = r + 1;
  column = c + 1;
}

}  // namespace

void CVisMain::loadFromXML(const std::string& path, const std::string* onlyId) {
  logPrint(LOG_INFO, "loadFromXML '%s'\n", path.c_str());
  char* text = vfileLoad(path);
  loadFromXMLString(path, text, onlyId);
  delete[] text;
}

void CVisMain::loadScenesFromJS(const std::string& xml) { loadFromXMLString("[JS]", xml.c_str()); }

void CVisMain::loadFromXMLString(const std::string& source, const char* text, const std::string* onlyId) {
  if (!text) {
    logPrint(LOG_WARN, "Cannot load XML file '%s'\n", source.c_str());
    return;
  }
  const std::string readable = xmlReaderText(text);
  XmlLimits limits;
  limits.maxDepth = SCENE_LIST_MAX_DEPTH;
  limits.maxAttributesPerElement = SCENE_LIST_MAX_ELEMENT_ATTRIBUTES;
  limits.maxAttributes = SCENE_LIST_MAX_ATTRIBUTES;
  limits.maxElements = SCENE_LIST_MAX_ELEMENTS;
  limits.maxNodes = SCENE_LIST_MAX_NODES;
  if (const std::string refusal = xmlRefusal(readable.c_str(), limits); !refusal.empty()) {
    logPrint(LOG_WARN, "XML '%s' %s, not loaded\n", source.c_str(), refusal.c_str());
    return;
  }
  TiXmlDocument doc(source.c_str());
  doc.Parse(readable.c_str());
  if (doc.Error()) {
    int row = doc.ErrorRow(), column = doc.ErrorCol();
    if (row <= 0) xmlEndPlace(readable, row, column);  // the reader gives no place when the text ran out
    logPrint(LOG_WARN, "XML error in '%s': %s (row %d, column %d), not loaded\n", source.c_str(), doc.ErrorDesc(),
             row, column);
    return;
  }
  const TiXmlElement* root = doc.FirstChildElement("SceneList");
  if (!root) {
    logPrint(LOG_WARN, "XML '%s' has no SceneList, not loaded\n", source.c_str());
    return;
  }
  SceneHold hold(*this);
  for (const TiXmlElement* e = root->FirstChildElement("Scene"); e; e = e->NextSiblingElement("Scene")) {
    const char* idText = e->Attribute("id");
    if (!idText) {
      logPrint(LOG_WARN, "A Scene without an id in '%s' skipped\n", source.c_str());
      continue;
    }
    const std::string id = idText;
    const TiXmlElement* file = e->FirstChildElement("Filename");
    if (!file || !file->GetText()) {
      logPrint(LOG_WARN, "Scene '%s' in '%s' has no Filename, skipped\n", id.c_str(), source.c_str());
      continue;
    }
    if (findScene(id)) logPrint(LOG_INFO, "Scene ID %s is already loaded. Reloading...\n", id.c_str());
    if (onlyId && *onlyId != id) continue;
    if (const TiXmlElement* condition = e->FirstChildElement("Condition")) {
      // A condition without text is an empty expression: false.
      const char* expression = condition->GetText();
      const unsigned errorsBefore = script ? script->errorCount() : 0;
      const uint64_t cutsBefore = ScriptWorkBudget::cuts();
      bool holds = false;
      if (expression) {
        TimedRun timed(*this, id, "Condition");
        holds = strParseBool(evaluateScriptFrom(expression, "Condition of scene '" + id + "' in '" + source + "'"));
      }
      if (ScriptWorkBudget::cuts() != cutsBefore) {
        // Its time was used up (named in the line about the frame's time) or the program is stopping.
        logPrint(LOG_INFO, "Condition of scene '%s' in '%s' cut short, scene not loaded\n", id.c_str(), source.c_str());
      } else if (script && script->errorCount() != errorsBefore) {
        logPrint(LOG_WARN, "Condition of scene '%s' in '%s' failed, scene not loaded\n", id.c_str(), source.c_str());
      } else if (!holds) {
        // A false condition is no error, but a name no script set (a misspelt global) is worth a word.
        std::string unset;
        if (script && expression)
          for (const std::string& name : script->undefinedNames(expression)) unset += (unset.empty() ? "" : ", ") + name;
        if (!unset.empty())
          logPrint(LOG_WARN, "Condition of scene '%s' in '%s' is false and reads names no script has set (%s), scene not loaded\n",
                   id.c_str(), source.c_str(), unset.c_str());
        else
          logPrint(LOG_INFO, "Condition of scene '%s' in '%s' is false, scene not loaded\n", id.c_str(), source.c_str());
      }
      if (!holds) continue;
    }
    bool wasInitialised = false;
    if (CScene* old = findScene(id)) {
      if (old->isRunning() || old->renderInterrupted) {
        // The list was handed over by script its own program runs, or a child it waits for in its
        // render runs (loaded anew, it would render anew and run that child again): it stays.
        logScriptCaused(LOG_WARN, "Scene '%s' is running, not reloaded\n", id.c_str());
        continue;
      }
      wasInitialised = old->isInitialised();
      removeScene(id);
    }
    loadedScenes.push_back(std::make_unique<CScene>(this, kScenePrefix, source, e));
    if (wasInitialised) loadedScenes.back()->initialise(true);
  }
  logPrint(LOG_SILENT, "loadFromXML success '%s'\n", source.c_str());
}

void CVisMain::loadFromAllXML(const std::string& folder, const std::string* onlyId) {
  logPrint(LOG_INFO, "loadFromAllXML '%s'\n", folder.c_str());
  for (const std::string& name : vfileList(folder))
    if (strEndsWith(name, ".xml")) loadFromXML(name, onlyId);
}

void CVisMain::loadQueuedXML() {
  while (!xmlQueue.empty()) {
    const std::string name = xmlQueue.back();
    xmlQueue.pop_back();
    loadFromXML(name);
  }
  loadingTotal = 0;
  executeScript("if (onScenesLoaded!=undefined) onScenesLoaded();");
}

// ---- Removal ------------------------------------------------------------------------------------

void CVisMain::removeScene(const std::string& id) {
  const int i = findSceneIndex(id);
  if (i < 0) {
    logScriptCaused(LOG_WARN, "removeScene(%s) NOT FOUND\n", id.c_str());
    return;
  }
  logPrint(LOG_INFO, "Removing scene %s\n", id.c_str());
  std::unique_ptr<CScene> scene = std::move(loadedScenes[size_t(i)]);
  loadedScenes.erase(loadedScenes.begin() + i);
  retireScene(std::move(scene));
}

// Scenes are taken out of the list before they are killed, so a "V kill()" that loads or removes
// scenes meets a consistent list; scenes it loads are unloaded in a later round. The kills share one
// frame's VM time (inside a frame, what is left of it).
void CVisMain::unloadAll() {
  xmlQueue.clear();
  loadingTotal = 0;
  VMAllowanceScope vmTime(FRAME_VM_TIME_MS);
  SceneHold hold(*this);
  clearRenderList();
  for (int round = 0; round < 16 && !loadedScenes.empty(); ++round) {
    std::vector<std::unique_ptr<CScene>> scenes;
    scenes.swap(loadedScenes);
    for (std::unique_ptr<CScene>& scene : scenes) retireScene(std::move(scene));
  }
  if (!loadedScenes.empty()) {
    logPrint(LOG_WARN, "unloadAll: scenes kept loading scenes while being killed; %d left loaded\n",
             static_cast<int>(loadedScenes.size()));
  }
  // Entries whose scenes went (inserted again by kills while the list was emptied) go with them.
  std::erase_if(renderList, [&](const RenderNode& entry) { return !findScene(entry.sceneId); });
}

void CVisMain::removeScenesByXml(const std::vector<std::string>& names) {
  SceneHold hold(*this);
  for (size_t i = 0; i < loadedScenes.size();) {
    const std::string& source = loadedScenes[i]->getXmlFile();
    if (std::find(names.begin(), names.end(), source) == names.end()) {
      ++i;
      continue;
    }
    const std::string id = loadedScenes[i]->id;
    while (findRenderScene(id) >= 0) removeRenderScene(id);
    // The render-list removals may have run script: find the scene again.
    const int at = findSceneIndex(id);
    if (at < 0) continue;
    std::unique_ptr<CScene> scene = std::move(loadedScenes[size_t(at)]);
    loadedScenes.erase(loadedScenes.begin() + at);
    retireScene(std::move(scene));
    if (size_t(at) < i) i = size_t(at);
  }
}

void CVisMain::reinitialiseScenes() {
  if (!graphicsReady("reloadVisible")) return;
  SceneHold hold(*this);
  std::vector<std::string> noted;
  for (const std::unique_ptr<CScene>& scene : loadedScenes) {
    if (!scene->isInitialised()) continue;
    // Scenes inside a run keep their programs: the one whose program asked (through script) is
    // neither killed under its run nor initialised again, and one whose render waits for a child
    // job would render anew when the job comes back, running that child's script again.
    if (scene->isRunning() || scene->renderInterrupted) {
      logScriptCaused(LOG_WARN, "Scene '%s' is running, reloadVisible leaves it as it is\n", scene->id.c_str());
      continue;
    }
    noted.push_back(scene->id);
  }
  for (const std::string& id : noted)
    if (CScene* scene = findScene(id)) scene->kill();
  if (CVFileSystem* fs = vfileGetFileSystem()) fs->reloadArchives();
  for (const std::string& id : noted)
    if (CScene* scene = findScene(id)) scene->initialise(true);
}

void CVisMain::deleteArchive(const std::string& name) {
  if (!isPlainArchiveName(name)) {
    logPrint(LOG_WARN, "ARCHIVE: '%s' is not a plain .lumarch name in the base folder, not deleted\n", name.c_str());
    return;
  }
  CVFileSystem* fs = vfileGetFileSystem();
  if (!fs) return;
  const std::string full = fs->getBaseDir() + name;
  std::vector<std::string> lists;
  if (!fs->archiveMemberNames(full, kScenePrefix, ".xml", lists)) {
    logPrint(LOG_WARN, "ARCHIVE: %s NOT FOUND\n", name.c_str());
    archivesToDelete.push_back(name);
    return;
  }
  logPrint(LOG_INFO, "ARCHIVE: We should remove %s, checking for XMLs\n", name.c_str());
  std::vector<std::string> ids;
  for (const std::unique_ptr<CScene>& scene : loadedScenes)
    if (std::find(lists.begin(), lists.end(), scene->getXmlFile()) != lists.end()) ids.push_back(scene->id);
  logPrint(LOG_INFO, "ARCHIVE: removing %d scenes\n", static_cast<int>(ids.size()));
  {
    SceneHold hold(*this);
    for (const std::string& id : ids) removeScene(id);
  }
  logPrint(LOG_INFO, "ARCHIVE: removing from archive list\n");
  fs->removeArchive(full);
  logPrint(LOG_INFO, "ARCHIVE: deleting %s\n", name.c_str());
  // A link, folder or anything else that has taken the name since the archive was mounted stays.
  if (sysRemoveRegularFile(full) == EntryKind::Other)
    logPrint(LOG_WARN, "ARCHIVE: not deleting %s, which is not a regular file\n", name.c_str());
}

// ---- Scene choice -------------------------------------------------------------------------------

std::string CVisMain::pickScene(const std::string& type, const std::string& styles) {
  return pickSceneWithDraw(type, styles, engineRand());
}

// Weights that are negative or not finite count as 0. When rounding leaves the draw above 0 after
// the last candidate, the last candidate with a positive weight is chosen.
std::string CVisMain::pickSceneWithDraw(const std::string& type, const std::string& styles, int draw) {
  ScenePickSettings settings;
  if (!script || !script->readPickSettings(settings)) {
    logPrint(LOG_WARN, "JS settings not found!");
    return std::string();
  }
  const std::vector<std::string>* favourites = settings.hasFavourites ? &settings.favourites : nullptr;
  struct Candidate {
    std::string id;
    float weight;
  };
  std::vector<Candidate> candidates;
  float total = 0;
  {
    SceneHold hold(*this);
    std::vector<CScene*> scenes;
    for (const std::unique_ptr<CScene>& scene : loadedScenes) scenes.push_back(scene.get());
    for (CScene* scene : scenes) {
      if (scene->getInfo("Type", "") != type || !scene->matchesStyles(styles, favourites)) continue;
      float weight = scene->getInfoFloat("Weight", 1.0f);
      if (settings.hasFactors) {
        const auto factor = settings.factors.find(scene->getInfo("SceneId", ""));
        if (factor != settings.factors.end()) weight = static_cast<float>(weight * factor->second);
      }
      if (!(weight > 0) || !std::isfinite(weight)) weight = 0;
      candidates.push_back({scene->id, weight});
      total += weight;
    }
  }
  float r = static_cast<float>(draw) * ENGINE_RAND_UNIT * total;
  for (const Candidate& c : candidates) {
    r -= c.weight;
    if (r <= 0) return c.id;
  }
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c)
    if (c->weight > 0) return c->id;
  return std::string();
}
