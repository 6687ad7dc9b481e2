#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

bool sysFileStat(const std::string& path, FileStatus& status) {
  status = FileStatus{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  status.exists = true;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.size = static_cast<uint64_t>(st.st_size);
  status.modifiedSeconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

EntryKind sysEntryKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unreadable;
  return S_ISREG(st.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

FILE* sysOpenForReading(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  struct stat st;
  if (::fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

bool sysNameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    // NTFS orders names by their upper-case form, so "_" (0x5F) sorts after the letters.
    if (ca >= 'a' && ca <= 'z') ca -= 32;
    if (cb >= 'a' && cb <= 'z') cb -= 32;
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<std::string> sysListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end(), sysNameLess);
  return names;
}

bool sysMakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  FileStatus st;
  return errno == EEXIST && sysFileStat(path, st) && st.isDirectory;
}

std::string sysUserDataFolder() {
  auto withSlash = [](std::string path) {
    if (path.back() != '/') path += '/';
    return path;
  };
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return withSlash(xdg) + "Vireluma/";
  if (const char* home = std::getenv("HOME"); home && *home)
    return withSlash(home) + ".local/share/Vireluma/";
  return "./Vireluma/";
}
