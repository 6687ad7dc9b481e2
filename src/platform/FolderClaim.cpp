#include "platform/FolderClaim.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The target of a temporary's name ("settings.js" for "settings.js.tmp-AbC123"), or empty.
std::string_view temporaryTarget(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kLetters = 6;  // mkstemp's
  if (name.size() <= kMark.size() + kLetters) return {};
  const size_t mark = name.size() - kLetters - kMark.size();
  if (name.substr(mark, kMark.size()) != kMark) return {};
  if (!std::all_of(name.end() - kLetters, name.end(), isNameChar)) return {};
  return name.substr(0, mark);
}

}  // namespace

FolderClaim sysClaimFolder(const std::string& folder) {
  // Kept open for the whole process: the lock goes with the descriptor, and ends with the process.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderClaim::Unknown;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderClaim::Claimed;
  const int code = errno;
  ::close(fd);
  return code == EWOULDBLOCK ? FolderClaim::HeldByAnother : FolderClaim::Unknown;
}

std::vector<std::string> sysRemoveStaleTemporaries(const std::string& folder, bool (*ours)(std::string_view target)) {
  std::vector<std::string> removed;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return removed;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return removed;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::string_view target = temporaryTarget(name);
    if (target.empty() || !ours(target)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) removed.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(removed.begin(), removed.end());
  return removed;
}
