/*
 * Thin POSIX layer for file status, entry kinds, removing only regular files, opening regular
 * files for stdio, sorted folder listings, making folders and finding the per-user data folder.
 * Each path goes through sysFolderPath, and the *at calls use its dir descriptor with its name.
 * Opening for reading and appending shares openRegular, which opens without blocking, checks the
 * type on the descriptor, then restores blocking before fdopen. Files and folders created here
 * pass through sysNewEntryOwner for their owner.
 */
#include "platform/Files.h"

#include "platform/DataFolder.h"
#include "platform/ReplaceFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/stat.h>

bool sysFileStat(const std::string& path, FileStatus& status) {
  // Reset first, so a failed look leaves exists false and every other field zero.
  status = FileStatus{};
  struct stat st;
  const FolderPath at = sysFolderPath(path);
  // Links are followed, so a link to a folder reports isDirectory; any failure, missing or not
  // permitted alike, returns false.
  if (::fstatat(at.dir, at.c_str(), &st, 0) != 0) return false;
  status.exists = true;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.size = static_cast<uint64_t>(st.st_size);
  status.modifiedSeconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

EntryKind sysEntryKind(const std::string& path) {
  struct stat st;
  const FolderPath at = sysFolderPath(path);
  if (::fstatat(at.dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unreadable;
  // Without following, a link, even one to a regular file, is Other.
  return S_ISREG(st.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

EntryKind sysRemoveRegularFile(const std::string& path) {
  const FolderPath at = sysFolderPath(path);
  const std::string name = at.lastPart();
  // An empty, "." or ".." name names a folder, never a file, so nothing is opened or removed.
  if (name.empty() || name == "." || name == "..") return EntryKind::Other;
  // Look and unlink both go through this one folder descriptor, so a folder on the path replaced
  // between them cannot redirect the unlink.
  const int dirFd = ::openat(at.dir, at.folderPart().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unreadable;
  struct stat st;
  EntryKind kind;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    kind = errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unreadable;
  else if (!S_ISREG(st.st_mode))
    kind = EntryKind::Other;
  else if (::unlinkat(dirFd, name.c_str(), 0) == 0)
    kind = EntryKind::RegularFile;
  else
    kind = errno == ENOENT ? EntryKind::Missing : EntryKind::Unreadable;
  // close may overwrite errno; the failing step's errno is what callers see.
  const int saved = errno;
  ::close(dirFd);
  errno = saved;
  return kind;
}

const char* sysKindName(unsigned mode) {
  // Only the type bits count; an unknown type gives "not a file".
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a link";
    default: return "not a file";
  }
}

namespace {

// open(2) without waiting (and without taking a terminal as the controlling one), then the type of
// what was opened (no window between look and open), then back to blocking reads and writes for
// stdio: Linux ignores O_NONBLOCK on regular files today, but does not promise to.
FILE* openRegular(const std::string& path, int flags, const char* mode, std::string* why) {
  const FolderPath at = sysFolderPath(path);
  // A file made here (not one that was there) is given to the folder's owner when root makes it
  // in a user's folder (sysNewEntryOwner).
  int fd = -1;
  bool created = false;
  // At most two passes. With O_CREAT: exclusive create; on EEXIST, open the existing file; if that
  // fails with ENOENT because it vanished meanwhile, the second pass creates again.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    const int extra = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (flags & O_CREAT) {
      fd = ::openat(at.dir, at.c_str(), flags | O_EXCL | extra, 0644);
      // Only a successful O_EXCL create sets this, so a file that was already there is never given
      // away.
      created = fd >= 0;
      if (fd >= 0 || errno != EEXIST) break;
    }
    fd = ::openat(at.dir, at.c_str(), (flags & ~O_CREAT) | extra, 0644);
    if (fd >= 0 || !(flags & O_CREAT) || errno != ENOENT) break;  // gone meanwhile: made anew
  }
  uid_t uid = 0;
  gid_t gid = 0;
  if (created && sysNewEntryOwner(at, uid, gid)) (void)!::fchown(fd, uid, gid);  // else still the writer's
  if (fd < 0) {
    int code = errno;
    struct stat st;
    // A FIFO without a reader refuses a write-only open (ENXIO): name what it is instead.
    if (::fstatat(at.dir, at.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
      code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      if (why) *why = std::string("not a regular file (") + sysKindName(st.st_mode) + ")";
    } else if (why) {
      *why = std::strerror(code);
    }
    errno = code;
    return nullptr;
  }
  struct stat st;
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
    if (why) *why = std::strerror(code);
  } else if (!S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (why) *why = std::string("not a regular file (") + sysKindName(st.st_mode) + ")";
  } else if (::fcntl(fd, F_SETFL, flags) != 0) {  // F_SETFL takes only the status flags (O_APPEND here)
    code = errno;
    if (why) *why = std::strerror(code);
  }
  FILE* file = code ? nullptr : ::fdopen(fd, mode);
  if (!file) {
    // No earlier error means fdopen failed, and its errno is kept past close.
    if (!code) code = errno;
    ::close(fd);
    errno = code;
  }
  return file;
}

}  // namespace

FILE* sysOpenForReading(const std::string& path, std::string* why) {
  return openRegular(path, O_RDONLY, "rb", why);
}

FILE* sysOpenForAppending(const std::string& path, std::string* why) {
  // Another user's link: what was opened must be his (a link changed meanwhile included).
  struct stat link {};
  const FolderPath at = sysFolderPath(path);
  // The link is looked at before the open; its owner is compared with the opened file afterwards.
  const bool foreign = ::fstatat(at.dir, at.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
                       link.st_uid != ::geteuid();
  FILE* file = openRegular(path, O_WRONLY | O_APPEND | O_CREAT, "a", why);
  struct stat opened {};
  // Returned as is when the open failed, the name is no foreign link, or the opened file belongs
  // to the link's owner.
  if (!file || !foreign || (::fstat(fileno(file), &opened) == 0 && opened.st_uid == link.st_uid)) return file;
  std::fclose(file);
  std::string target;
  if (!sysResolveLinks(path, target)) target = "a file";
  if (why) *why = "it leads to " + target + ", which belongs to another user than the link";
  errno = EPERM;
  return nullptr;
}

std::string sysForeignLinkRefusal(const std::string& path, const std::string& target) {
  struct stat link {};
  const FolderPath at = sysFolderPath(path);
  if (::fstatat(at.dir, at.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
      link.st_uid == ::geteuid())
    return std::string();
  struct stat st {};
  const FolderPath to = sysFolderPath(target);
  // A target not there yet (ENOENT) is judged by the owner of its folder instead.
  const bool found = ::fstatat(to.dir, to.c_str(), &st, 0) == 0 ||
                     (errno == ENOENT && ::fstatat(to.dir, to.folderPart().c_str(), &st, 0) == 0);
  // Found nowhere, or owned by anyone but the link's owner, gives the refusal text.
  if (found && st.st_uid == link.st_uid) return std::string();
  return "it leads to " + target + ", which belongs to another user than the link";
}

bool sysNameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    // NTFS orders names by their upper-case form, so "_" (0x5F) sorts after the letters.
    if (ca >= 'a' && ca <= 'z') ca -= 32;
    if (cb >= 'a' && cb <= 'z') cb -= 32;
    // Example: "_a" against "Zz" compares 0x5F with 'Z' (0x5A), so "Zz" sorts first.
    if (ca != cb) return ca < cb;
  }
  // Equal upper-cased prefixes: the shorter name first, so "ab" precedes "ABC".
  if (a.size() != b.size()) return a.size() < b.size();
  // Same letters in another case ("ABC", "abc") fall back to bytes, so the order is total.
  return a < b;
}

std::vector<std::string> sysListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  const FolderPath at = sysFolderPath(directory.empty() ? "." : directory);
  const int fd = ::openat(at.dir, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success the DIR owns fd and closedir closes it; otherwise it is closed here.
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end(), sysNameLess);
  return names;
}

bool sysMakeDirectory(const std::string& path) {
  const FolderPath at = sysFolderPath(path);
  // Mode 0755 is further narrowed by the umask.
  if (::mkdirat(at.dir, at.c_str(), 0755) == 0) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (sysNewEntryOwner(at, uid, gid)) (void)!::fchownat(at.dir, at.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return true;
  }
  FileStatus st;
  // A folder already there counts as made; a file of that name does not.
  return errno == EEXIST && sysFileStat(path, st) && st.isDirectory;
}

std::string sysUserDataFolder() {
  auto withSlash = [](std::string path) {
    // Only given non-empty strings, as both callers check *xdg and *home.
    if (path.back() != '/') path += '/';
    return path;
  };
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return withSlash(xdg) + "Vireluma/";
  if (const char* home = std::getenv("HOME"); home && *home)
    return withSlash(home) + ".local/share/Vireluma/";
  // Neither variable set: a folder relative to the working directory.
  return "./Vireluma/";
}
