#include "plugin/BaseDir.h"

#include <sys/stat.h>

#include "foundation/Strings.h"
#include "platform/Files.h"

#ifndef VIRELUMA_INSTALL_DATADIR
#define VIRELUMA_INSTALL_DATADIR "/usr/local/share/Vireluma/"
#endif

namespace {
std::string g_override;

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string getDefaultBaseDir() {
  if (!g_override.empty()) return g_override;
  std::string folder = sysUserDataFolder();
  if (!isFolder(folder)) folder = VIRELUMA_INSTALL_DATADIR;
  return pathNormalise(folder);
}

void setDefaultBaseDirForTests(const std::string& folder) {
  g_override = folder.empty() ? std::string() : pathNormalise(folder);
}
