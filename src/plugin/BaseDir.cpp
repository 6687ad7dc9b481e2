/*
 * Answers the plug-ins' base folder: a folder set by tests, normalised when stored, or else the
 * visualiser's data folder, normalised on each call.
 */
#include "plugin/BaseDir.h"

#include "core/VisMain.h"
#include "foundation/Strings.h"
#include "platform/NoDestructor.h"

namespace {
NoDestructor<std::string> g_override;  // test-only
}  // namespace

std::string pluginDefaultBaseDir() {
  return g_override->empty() ? pathNormalise(CVisMain::getDefaultBaseDir()) : *g_override;
}

void setDefaultBaseDirForTests(const std::string& folder) {
  *g_override = folder.empty() ? std::string() : pathNormalise(folder);
}
