#include "platform/ReplaceFile.h"

#include <cerrno>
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
    if (!name.empty() && !taken) ::unlink(name.data());
    if (lock >= 0) ::close(lock);  // the lock ends here, after the rename or the unlink
  }

  // False, with the system's error in `code` and nothing left behind, when the file cannot be
  // written (`name` empty when it could not even be created).
  // `permissions`: those the file gets, or -1 for a new file's (0644 less the umask).
  bool write(const std::string& path, const void* data, size_t length, int& code, int permissions = -1) {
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
        if (::fstat(fd, &made) == 0 && ::lstat(name.data(), &named) == 0 && made.st_dev == named.st_dev &&
            made.st_ino == named.st_ino)
          ::unlink(name.data());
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
    // Created with a data file's permissions less the user's umask; a file replaced keeps its own.
    bool ok = permissions < 0 || ::fchmod(fd, static_cast<mode_t>(permissions)) == 0 || (code = errno, false);
    ok = ok && writeAll(fd, static_cast<const char*>(data), length, code);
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
  int createLockedUnnamed(const std::string& path, int& code) {
    if (g_namedTemporariesForTests) return -2;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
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
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.data(), AT_SYMLINK_FOLLOW) == 0) return fd;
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

  // `name`: "<path>" + kTemporaryMark + six random letters or digits.
  void pickName(const std::string& path) {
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
    name.assign(path.begin(), path.end());
    name.insert(name.end(), kTemporaryMark, kTemporaryMark + sizeof(kTemporaryMark) - 1);
    for (unsigned char byte : random) name.push_back(kLetters[byte % (sizeof kLetters - 1)]);
    name.push_back('\0');
  }

  static constexpr int kNameTries = 100;

  // Creates "<path>" + kTemporaryMark + six random letters or digits as a new file (never an existing
  // name, never through a link) with 0644 less the umask, as any new file of the user's.
  int createUnder(const std::string& path, int& code) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      pickName(path);
      const int fd = ::open(name.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
    lock = ::open(name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
                      ::lstat(name.data(), &named) == 0 && named.st_dev == created.st_dev &&
                      named.st_ino == created.st_ino;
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
};

int g_newFileFallback = 0;

}  // namespace

void sysSetNewFileFallbackForTests(int level) { g_newFileFallback = level; }

void sysSetTemporaryHookForTests(void (*hook)(const char* temporary)) { g_beforeTemporaryTakesItsName = hook; }

void sysSetLockFailureForTests(int error) { g_lockErrorForTests = error; }

void sysSetNamedTemporariesForTests(bool named) { g_namedTemporariesForTests = named; }

NewFileResult sysWriteNewFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path.empty()) return fail(error, "empty path", ENOENT), NewFileResult::Failed;
  if (g_newFileFallback < 2) {
    Temporary temporary;
    int code = 0;
    if (!temporary.write(path, data, length, code)) return fail(error, "cannot write file", code), NewFileResult::Failed;
    const char* name = temporary.name.data();
    int claimed = -1;
    if (g_newFileFallback < 1) {
      claimed = ::renameat2(AT_FDCWD, name, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      code = claimed == 0 ? 0 : errno;
      if (claimed == 0) temporary.markTaken();
    }
    if (claimed != 0 && (g_newFileFallback >= 1 || code == EINVAL || code == ENOSYS)) {
      // No rename that refuses to replace: a hard link never replaces either. The temporary's own
      // name goes when `temporary` ends.
      claimed = ::link(name, path.c_str());
      code = claimed == 0 ? 0 : errno;
      if (claimed != 0 && (code == EPERM || code == EOPNOTSUPP || code == ENOSYS)) {
        code = -1;  // no hard links either: written in place below
      }
    }
    if (claimed == 0) return NewFileResult::Written;
    if (code == EEXIST) return NewFileResult::Taken;
    if (code != -1) return fail(error, "cannot write file", code), NewFileResult::Failed;
  }
  // The name itself, created only when free (O_EXCL never follows a link); a failed write removes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return NewFileResult::Taken;
    return fail(error, "cannot write file", errno), NewFileResult::Failed;
  }
  int code = 0;
  bool ok = writeAll(fd, static_cast<const char*>(data), length, code);
  if (::close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return fail(error, "cannot write file", code), NewFileResult::Failed;
  }
  return NewFileResult::Written;
}

bool sysReplaceFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path.empty()) return fail(error, "empty path", ENOENT);
  // The file replaced keeps its permissions (a private one stays private).
  struct stat old {};
  const int permissions = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? int(old.st_mode & 0777) : -1;
  Temporary temporary;
  int code = 0;
  if (!temporary.write(path, data, length, code, permissions))
    return fail(error, temporary.name.empty() ? "cannot create temporary file" : "cannot write file", code);
  if (::rename(temporary.name.data(), path.c_str()) != 0) return fail(error, "cannot write file", errno);
  temporary.markTaken();
  return true;
}

bool sysResolveLinks(const std::string& path, std::string& target, std::string* error) {
  constexpr int kMaxLinks = 40;  // as the kernel follows
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(error, "cannot follow link", errno);
      break;  // names nothing yet: this is where the file goes
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return fail(error, "cannot follow link", ELOOP);
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(at.c_str(), text.data(), text.size())) == static_cast<ssize_t>(text.size()))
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
  for (int number = 0; number <= kMaxNumber; ++number) {
    std::string candidate = number == 0 ? name : name + "." + std::to_string(number);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      chosen = candidate;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(error, "cannot rename", errno);
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(error, "cannot rename", errno);
    if (::rename(from.c_str(), candidate.c_str()) != 0) return fail(error, "cannot rename", errno);
    chosen = candidate;
    return true;
  }
  return fail(error, "cannot rename", EEXIST);
}
