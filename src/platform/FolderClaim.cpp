#include "platform/FolderClaim.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

FolderClaim sysClaimFolder(const std::string& folder, const std::function<void()>& whileAlone) {
  // Kept open for the whole process: the lock goes with the descriptor, and ends with the process.
  // Every program holds the folder shared for its whole life; only one that finds no other there
  // gets it alone (exclusive) for a moment, to run `whileAlone`, and then shares it too. So a program
  // that starts after the first has ended still sees the second.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderClaim::Unknown;
  // The first program's clean-up holds the folder alone briefly; a later one waits for it, but not
  // for good (whatever else holds it exclusively).
  constexpr int kTries = 500;
  constexpr timespec kPause{0, 10'000'000};  // 10 ms: 5 s in all
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (whileAlone) whileAlone();
      // Linux converts the lock under its lock list's lock: no other program's claim comes between.
      ::flock(fd, LOCK_SH);
      return FolderClaim::Claimed;
    }
    if (errno != EWOULDBLOCK) break;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return FolderClaim::HeldByAnother;
    if (errno != EWOULDBLOCK) break;
    // Still held alone: the first program is cleaning up, or something else holds it for good.
    // Past the wait, the folder is held by another all the same; the descriptor stays open.
    if (attempt == kTries) return FolderClaim::HeldByAnother;
    ::nanosleep(&kPause, nullptr);
  }
  ::close(fd);
  return FolderClaim::Unknown;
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
