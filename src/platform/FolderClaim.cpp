#include "platform/FolderClaim.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/DataFolder.h"
#include "platform/ReplaceFile.h"

namespace {

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The target of a temporary's name ("settings.js" for "settings.js.tmp-vireluma-AbC123"), or empty.
std::string_view temporaryTarget(std::string_view name) {
  constexpr std::string_view kMark = kTemporaryMark;
  constexpr size_t kLetters = kTemporaryLetters;  // as the writer names them
  if (name.size() <= kMark.size() + kLetters) return {};
  const size_t mark = name.size() - kLetters - kMark.size();
  if (name.substr(mark, kMark.size()) != kMark) return {};
  if (!std::all_of(name.end() - kLetters, name.end(), isNameChar)) return {};
  return name.substr(0, mark);
}

}  // namespace

FolderHold::FolderHold(const std::string& folder, const std::function<void()>& whileAlone, Wait wait) {
  // Kept open while the claim lasts: the lock goes with the descriptor. Every holder holds the
  // folder shared; only one that finds no other there gets it alone (exclusive) for a moment, to run
  // `whileAlone`, and then shares it too. So a program that starts after the first has ended still
  // sees the second.
  const FolderPath at = sysFolderPath(folder);
  const int fd = ::openat(at.dir, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The first program's clean-up holds the folder alone briefly; a later one waits for it, but not
  // for good (whatever else holds it exclusively).
  constexpr int kTries = 500;
  constexpr timespec kPause{0, 10'000'000};  // 10 ms: 5 s in all
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (whileAlone) whileAlone();
      // Linux converts the lock under its lock list's lock: no other program's claim comes between.
      ::flock(fd, LOCK_SH);
      claim_ = FolderClaim::Claimed;
      held_ = true;
      break;
    }
    if (errno != EWOULDBLOCK) break;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      claim_ = FolderClaim::HeldByAnother;
      held_ = true;
      break;
    }
    if (errno != EWOULDBLOCK) break;
    // Still held alone: the first program is cleaning up, or something else holds it for good.
    // Past the wait, the folder is held by another all the same; the descriptor stays open, and
    // retry() takes the share later.
    if (attempt == kTries || wait == Wait::No) {
      claim_ = FolderClaim::HeldByAnother;
      break;
    }
    ::nanosleep(&kPause, nullptr);
  }
  if (claim_ == FolderClaim::Unknown) ::close(fd);
  else fd_ = fd;
}

FolderHold::FolderHold(FolderHold&& other) noexcept : fd_(other.fd_), held_(other.held_), claim_(other.claim_) {
  other.fd_ = -1;
  other.held_ = false;
  other.claim_ = FolderClaim::Unknown;
}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    held_ = other.held_;
    claim_ = other.claim_;
    other.fd_ = -1;
    other.held_ = false;
    other.claim_ = FolderClaim::Unknown;
  }
  return *this;
}

FolderHold::~FolderHold() { release(); }

void FolderHold::retry() {
  if (fd_ >= 0 && !held_ && ::flock(fd_, LOCK_SH | LOCK_NB) == 0) held_ = true;
}

void FolderHold::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
  claim_ = FolderClaim::Unknown;
}

FolderClaim sysClaimFolder(const std::string& folder, const std::function<void()>& whileAlone) {
  FolderHold hold(folder, whileAlone);
  const FolderClaim claim = hold.claim();
  hold.keepForLife();
  return claim;
}

std::vector<std::string> sysRemoveStaleTemporaries(const std::string& folder, const std::string& subfolder,
                                                   bool (*ours)(std::string_view target)) {
  std::vector<std::string> removed;
  const FolderPath at = sysFolderPath(folder);
  int dirFd = ::openat(at.dir, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return removed;
  if (!subfolder.empty()) {
    // The subfolder itself, never a link to another folder.
    const int subFd = subfolder.find('/') == std::string::npos
                          ? ::openat(dirFd, subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
    ::close(dirFd);
    if (subFd < 0) return removed;
    dirFd = subFd;
  }
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return removed;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::string_view target = temporaryTarget(name);
    if (target.empty() || !ours(target)) continue;
    // Opened without following a link or waiting on a FIFO, then locked: a writer still at work
    // holds the lock, and its temporary stays.
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    const bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    // Removed while locked: a writer that created it a moment ago finds it gone once it gets the lock.
    if (stale && ::unlinkat(dirFd, entry->d_name, 0) == 0) removed.emplace_back(name);
    ::close(fd);
  }
  ::closedir(dir);
  std::sort(removed.begin(), removed.end());
  return removed;
}
