#include "platform/ReplaceFile.h"

#include "platform/DataFolder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool fail(std::string* error, const char* what, int code) {
  if (error) *error = std::string(what) + ": " + std::strerror(code);
  return false;
}

// Writes everything, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, size_t length, int& code) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      return false;
    }
    if (n == 0) {
      code = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void (*g_beforeTemporaryTakesItsName)(const char* temporary) = nullptr;
int (*g_flushForTests)(int fd) = nullptr;

// Puts what was written to `fd` on the disk (its data and whatever is needed to read it back);
// a folder's descriptor: its entries (a rename in it).
int flush(int fd, bool folder) {
  if (g_flushForTests) return g_flushForTests(fd);
  return folder ? ::fsync(fd) : ::fdatasync(fd);
}

// The folder `at` lies in, flushed: a rename or link made in it reaches the disk. A file system
// that cannot flush a folder (EINVAL) has nothing to wait for; the name is in place either way.
void flushFolderOf(const FolderPath& at) {
  const int fd = ::openat(at.dir, at.folderPart().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  flush(fd, true);
  ::close(fd);
}

int g_lockErrorForTests = 0;
bool g_namedTemporariesForTests = false;

// A temporary file beside `path` holding `data`, written and closed, and locked (flock, exclusive)
// from its creation until this object ends: the start's clean-up removes only temporaries it can
// lock, so never one that is still being written. The name is the engine's own form (see
// ReplaceFile.h). Ending the object before markTaken() removes the file.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!name.empty() && !taken) ::unlinkat(dir, name.data(), 0);
    if (lock >= 0) ::close(lock);  // the lock ends here, after the rename or the unlink
  }

  // What the file is to keep of the one it replaces (or, for a new file, of its folder): the
  // permission bits and the owner and group.
  struct Keep {
    int permissions = -1;  // -1: a new file's (0644 less the umask)
    bool owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  // False, with the system's error in `code` and nothing left behind, when the file cannot be
  // written (`name` empty when it could not even be created); `what` then says which step failed.
  // The data is on the disk (flushed) before this answers true.
  bool write(const FolderPath& path, const void* data, size_t length, int& code, const Keep& keep,
             const char*& what) {
    what = "cannot write file";
    dir = path.dir;
    // Made unnamed and locked first, then named: no clean-up can take it at any moment.
    int fd = createLockedUnnamed(path, code);
    if (fd == -1) {
      name.clear();
      return false;
    }
    // Where the file system makes no unnamed files, a clean-up may lock and remove a temporary in the
    // moment between its creation and its lock: the writer then sees its file gone and starts again
    // under a new name.
    constexpr int kTries = 8;
    for (int attempt = 0; fd < 0; ++attempt) {
      if (attempt == kTries) {
        code = EAGAIN;
        name.clear();
        return false;
      }
      fd = createUnder(path, code);
      if (fd < 0) {
        name.clear();
        return false;
      }
      const int locked = lockCreated(fd);
      if (locked > 0) {
        // It cannot be locked for a cause of this process's own (no descriptor to spare): the file
        // just made is removed, if it is still the one made, and the cause said.
        struct stat made {}, named {};
        if (::fstat(fd, &made) == 0 && ::fstatat(dir, name.data(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == named.st_dev && made.st_ino == named.st_ino)
          ::unlinkat(dir, name.data(), 0);
        ::close(fd);
        code = locked;
        name.clear();
        return false;
      }
      if (locked < 0) {
        ::close(fd);
        fd = -1;
      }
    }
    // A file replaced keeps its owner and group (a file of another user's stays his: never one
    // that he can no longer read or replace); where that cannot be, it is not replaced.
    bool ok = true;
    struct stat made {};
    if (keep.owner && ::fstat(fd, &made) == 0 && (made.st_uid != keep.uid || made.st_gid != keep.gid) &&
        ::fchown(fd, made.st_uid != keep.uid ? keep.uid : uid_t(-1), made.st_gid != keep.gid ? keep.gid : gid_t(-1)) != 0) {
      code = errno;
      what = "cannot keep the file's owner and group";
      ok = false;
    }
    // Created with a data file's permissions less the user's umask; a file replaced keeps its own
    // (set after the owner: a change of owner may clear bits).
    if (ok && keep.permissions >= 0 && ::fchmod(fd, static_cast<mode_t>(keep.permissions)) != 0) {
      code = errno;
      what = "cannot keep the file's permissions";
      ok = false;
    }
    ok = ok && writeAll(fd, static_cast<const char*>(data), length, code);
    // On the disk before it takes the name: after a power cut the name holds the old data or the
    // new, never a file the rename reached the disk before.
    if (ok && flush(fd, false) != 0 && errno != EINVAL) {
      code = errno;
      ok = false;
    }
    if (::close(fd) != 0 && ok) {
      code = errno;
      ok = false;
    }
    if (ok && g_beforeTemporaryTakesItsName) g_beforeTemporaryTakesItsName(name.data());
    return ok;  // on failure the destructor removes it
  }

  // The file has taken its final name (renamed), or was linked there and is to go: it is not removed
  // by name at the end, only unlocked.
  void markTaken() { taken = true; }

  std::vector<char> name;

 private:
  // A new file with no name (O_TMPFILE) in `path`'s folder, locked, then linked at a temporary's name
  // (never an existing one). Its descriptor; -1 with the system's error in `code`; -2 where the file
  // system or the system makes no unnamed files or cannot name them (no /proc), for the named way.
  int createLockedUnnamed(const FolderPath& path, int& code) {
    if (g_namedTemporariesForTests) return -2;
    const int fd = ::openat(path.dir, path.folderPart().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -2;
      code = errno;
      return -1;
    }
    // The lock belongs to the open file, which a duplicate shares: it lasts until both are closed,
    // so past the writing descriptor's checked close.
    if (!lockExclusive(fd) && errno == EWOULDBLOCK) {
      ::close(fd);
      return -2;
    }
    lock = ::dup(fd);
    if (lock < 0) {
      code = errno;
      ::close(fd);
      return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      pickName(path);
      if (::linkat(AT_FDCWD, self.c_str(), dir, name.data(), AT_SYMLINK_FOLLOW) == 0) return fd;
      if (errno != EEXIST) break;
    }
    const int cause = errno;
    ::close(fd);
    ::close(lock);
    lock = -1;
    if (cause == ENOENT || cause == EPERM || cause == EXDEV) return -2;  // no /proc, or not allowed
    code = cause;
    return -1;
  }

  // `name`: "<path>" + kTemporaryMark + six random letters or digits, its last part shortened as
  // sysTemporaryBase says when it would not fit in a name.
  void pickName(const FolderPath& path) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // No entropy yet (early boot): the time and a counter still make names that differ.
      static std::atomic<uint64_t> counter{0};
      timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t mix = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32)) +
                     counter.fetch_add(0x9E3779B97F4A7C15ull);
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(mix >>= 8);
    }
    const std::string last = path.lastPart();
    const std::string base = path.name.substr(0, path.name.size() - last.size()) + sysTemporaryBase(last);
    name.assign(base.begin(), base.end());
    name.insert(name.end(), kTemporaryMark, kTemporaryMark + sizeof(kTemporaryMark) - 1);
    for (unsigned char byte : random) name.push_back(kLetters[byte % (sizeof kLetters - 1)]);
    name.push_back('\0');
  }

  static constexpr int kNameTries = 100;

  // Creates "<path>" + kTemporaryMark + six random letters or digits as a new file (never an existing
  // name, never through a link) with 0644 less the umask, as any new file of the user's.
  int createUnder(const FolderPath& path, int& code) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      pickName(path);
      const int fd = ::openat(dir, name.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) return fd;
      if (errno != EEXIST) break;
    }
    code = errno;
    return -1;
  }

  // Locks the file just created as `fd` through a second open of it (the lock must outlive the
  // writing descriptor, whose close is checked before the rename). 0 when locked; -1 when a clean-up
  // got to it first: it holds it or has removed it (nothing of ours to remove then); the system's
  // error when it cannot be opened again for another cause (the process's descriptors all taken). On
  // a file system without locks the file is written unlocked: no clean-up can lock it there either,
  // so none removes it.
  int lockCreated(int fd) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return -1;
    lock = ::openat(dir, name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {
      const int cause = errno;
      return cause;
    }
    bool locked = lock >= 0 && lockExclusive(lock);
    if (lock >= 0 && !locked && errno != EWOULDBLOCK) {
      ::close(lock);
      lock = -1;
      locked = true;  // no locks here: the checks below still hold
    }
    struct stat held {}, opened {}, named {};
    const bool ours = locked && ::fstat(fd, &held) == 0 && held.st_nlink == 1 &&
                      (lock < 0 || (::fstat(lock, &opened) == 0 && opened.st_dev == created.st_dev &&
                                    opened.st_ino == created.st_ino)) &&
                      ::fstatat(dir, name.data(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == created.st_dev && named.st_ino == created.st_ino;
    if (ours) return 0;
    if (lock >= 0) ::close(lock);
    lock = -1;
    name.clear();
    return -1;
  }

  static bool lockExclusive(int fd) {
    if (g_lockErrorForTests != 0) {
      errno = g_lockErrorForTests;
      return false;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }

  int lock = -1;
  bool taken = false;
  int dir = AT_FDCWD;  // the folder `name` is relative to (the caller's FolderPath keeps it open)
};

int g_newFileFallback = 0;

}  // namespace

void sysSetNewFileFallbackForTests(int level) { g_newFileFallback = level; }

void sysSetTemporaryHookForTests(void (*hook)(const char* temporary)) { g_beforeTemporaryTakesItsName = hook; }

void sysSetLockFailureForTests(int error) { g_lockErrorForTests = error; }

void sysSetNamedTemporariesForTests(bool named) { g_namedTemporariesForTests = named; }

void sysSetFlushForTests(int (*flushFd)(int fd)) { g_flushForTests = flushFd; }

std::string sysTemporaryBase(const std::string& name) {
  constexpr size_t kMark = sizeof(kTemporaryMark) - 1;
  constexpr size_t kRoom = NAME_MAX - kMark - kTemporaryLetters;  // the longest base that fits
  if (name.size() <= kRoom) return name;
  // The head and the tail (its extension with it) around "~": the clean-up still tells by the tail
  // which of the program's files it was for.
  return name.substr(0, kRoom - 1 - kTemporaryKeptTail) + "~" + name.substr(name.size() - kTemporaryKeptTail);
}

NewFileResult sysWriteNewFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path.empty()) return fail(error, "empty path", ENOENT), NewFileResult::Failed;
  const FolderPath at = sysFolderPath(path);
  Temporary::Keep keep;
  keep.owner = sysNewEntryOwner(at, keep.uid, keep.gid);
  if (g_newFileFallback < 2) {
    Temporary temporary;
    int code = 0;
    const char* what = nullptr;
    if (!temporary.write(at, data, length, code, keep, what)) return fail(error, what, code), NewFileResult::Failed;
    const char* name = temporary.name.data();
    int claimed = -1;
    if (g_newFileFallback < 1) {
      claimed = ::renameat2(at.dir, name, at.dir, at.c_str(), RENAME_NOREPLACE);
      code = claimed == 0 ? 0 : errno;
      if (claimed == 0) temporary.markTaken();
    }
    if (claimed != 0 && (g_newFileFallback >= 1 || code == EINVAL || code == ENOSYS)) {
      // No rename that refuses to replace: a hard link never replaces either. The temporary's own
      // name goes when `temporary` ends.
      claimed = ::linkat(at.dir, name, at.dir, at.c_str(), 0);
      code = claimed == 0 ? 0 : errno;
      if (claimed != 0 && (code == EPERM || code == EOPNOTSUPP || code == ENOSYS)) {
        code = -1;  // no hard links either: written in place below
      }
    }
    if (claimed == 0) {
      flushFolderOf(at);
      return NewFileResult::Written;
    }
    if (code == EEXIST) return NewFileResult::Taken;
    if (code != -1) return fail(error, "cannot write file", code), NewFileResult::Failed;
  }
  // The name itself, created only when free (O_EXCL never follows a link); a failed write removes it.
  int fd = ::openat(at.dir, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return NewFileResult::Taken;
    return fail(error, "cannot write file", errno), NewFileResult::Failed;
  }
  int code = 0;
  bool ok = !keep.owner || ::fchown(fd, keep.uid, keep.gid) == 0 || (code = errno, false);
  ok = ok && writeAll(fd, static_cast<const char*>(data), length, code);
  if (ok && flush(fd, false) != 0 && errno != EINVAL) {
    code = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok) {
    ::unlinkat(at.dir, at.c_str(), 0);
    return fail(error, "cannot write file", code), NewFileResult::Failed;
  }
  flushFolderOf(at);
  return NewFileResult::Written;
}

bool sysReplaceFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path.empty()) return fail(error, "empty path", ENOENT);
  const FolderPath at = sysFolderPath(path);
  // The file replaced keeps its permissions (a private one stays private), its owner and its group.
  struct stat old {};
  Temporary::Keep keep;
  if (::fstatat(at.dir, at.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    keep.permissions = int(old.st_mode & 0777);
    keep.owner = true;
    keep.uid = old.st_uid;
    keep.gid = old.st_gid;
  } else {
    keep.owner = sysNewEntryOwner(at, keep.uid, keep.gid);
  }
  Temporary temporary;
  int code = 0;
  const char* what = nullptr;
  if (!temporary.write(at, data, length, code, keep, what))
    return fail(error, temporary.name.empty() ? "cannot create temporary file" : what, code);
  if (::renameat(at.dir, temporary.name.data(), at.dir, at.c_str()) != 0) return fail(error, "cannot write file", errno);
  temporary.markTaken();
  flushFolderOf(at);
  return true;
}

bool sysResolveLinks(const std::string& path, std::string& target, std::string* error) {
  constexpr int kMaxLinks = 40;  // as the kernel follows
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    const FolderPath where = sysFolderPath(at);
    if (::fstatat(where.dir, where.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(error, "cannot follow link", errno);
      break;  // names nothing yet: this is where the file goes
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return fail(error, "cannot follow link", ELOOP);
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlinkat(where.dir, where.c_str(), text.data(), text.size())) == static_cast<ssize_t>(text.size()))
      text.resize(text.size() * 2);
    if (n < 0) return fail(error, "cannot follow link", errno);
    std::string to(text.data(), static_cast<size_t>(n));
    if (to.empty()) return fail(error, "cannot follow link", ENOENT);
    size_t slash = at.rfind('/');
    at = to.front() == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
  }
  target = at;
  return true;
}

bool sysRenameToFreeName(const std::string& from, const std::string& name, std::string& chosen, std::string* error) {
  constexpr int kMaxNumber = 9999;
  const FolderPath source = sysFolderPath(from);
  for (int number = 0; number <= kMaxNumber; ++number) {
    std::string candidate = number == 0 ? name : name + "." + std::to_string(number);
    const FolderPath to = sysFolderPath(candidate);
    if (::renameat2(source.dir, source.c_str(), to.dir, to.c_str(), RENAME_NOREPLACE) == 0) {
      chosen = candidate;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(error, "cannot rename", errno);
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st;
    if (::fstatat(to.dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return fail(error, "cannot rename", errno);
    if (::renameat(source.dir, source.c_str(), to.dir, to.c_str()) != 0) return fail(error, "cannot rename", errno);
    chosen = candidate;
    return true;
  }
  return fail(error, "cannot rename", EEXIST);
}
