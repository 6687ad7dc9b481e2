#include "platform/ReplaceFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// A temporary file beside `path` holding `data`, closed; its name in `name`. False, with the
// system's error in `code` and nothing left behind, when it cannot be written (`name` empty when it
// could not even be created).
bool writeTemporary(const std::string& path, const void* data, size_t length, std::vector<char>& name, int& code) {
  name.assign(path.begin(), path.end());
  const char suffix[] = ".tmp-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof(suffix));  // keeps the terminating zero
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    code = errno;
    name.clear();
    return false;
  }
  // mkostemp creates the file private to the user; give it the usual permissions of a data file.
  bool ok = ::fchmod(fd, 0644) == 0 || (code = errno, false);
  ok = ok && writeAll(fd, static_cast<const char*>(data), length, code);
  if (::close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok) ::unlink(name.data());
  return ok;
}

int g_newFileFallback = 0;

}  // namespace

void sysSetNewFileFallbackForTests(int level) { g_newFileFallback = level; }

NewFileResult sysWriteNewFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path.empty()) return fail(error, "empty path", ENOENT), NewFileResult::Failed;
  if (g_newFileFallback < 2) {
    std::vector<char> name;
    int code = 0;
    if (!writeTemporary(path, data, length, name, code)) return fail(error, "cannot write file", code), NewFileResult::Failed;
    int claimed = -1;
    if (g_newFileFallback < 1) {
      claimed = ::renameat2(AT_FDCWD, name.data(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      code = claimed == 0 ? 0 : errno;
    }
    if (claimed != 0 && (g_newFileFallback >= 1 || code == EINVAL || code == ENOSYS)) {
      // No rename that refuses to replace: a hard link never replaces either.
      claimed = ::link(name.data(), path.c_str());
      code = claimed == 0 ? 0 : errno;
      ::unlink(name.data());
      if (claimed != 0 && (code == EPERM || code == EOPNOTSUPP || code == ENOSYS)) {
        code = -1;  // no hard links either: written in place below
      }
    } else if (claimed != 0) {
      ::unlink(name.data());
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
  std::vector<char> name;
  int code = 0;
  if (!writeTemporary(path, data, length, name, code))
    return fail(error, name.empty() ? "cannot create temporary file" : "cannot write file", code);
  if (::rename(name.data(), path.c_str()) != 0) {
    code = errno;
    ::unlink(name.data());
    return fail(error, "cannot write file", code);
  }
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
