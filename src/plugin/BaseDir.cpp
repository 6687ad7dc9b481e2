#include "plugin/BaseDir.h"

#include "core/VisMain.h"
#include "foundation/Strings.h"

namespace {
std::string g_override;
}  // namespace

std::string pluginDefaultBaseDir() {
  return g_override.empty() ? pathNormalise(CVisMain::getDefaultBaseDir()) : g_override;
}

void setDefaultBaseDirForTests(const std::string& folder) {
  g_override = folder.empty() ? std::string() : pathNormalise(folder);
}
