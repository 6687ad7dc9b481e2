/*
 * Drives the engine's CVFileArchive reader for listing and extracting, and walks folders for
 * packing. While an archive is read, CollectMessages routes the log into a vector, so the reader's
 * complaints become listing messages or per-member problems. Because this goes through one global
 * pointer, only one collector may be active at a time. Extraction opens the destination once as a
 * descriptor, and writeInside walks each member path from it. Members are tested in index order,
 * and a failed load is reported rather than thrown.
 */
#include "lumpackTools.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/fileArchive.h"
#include "foundation/fileSystem.h"

namespace fs = std::filesystem;

namespace {

// The reader reports through the log; while a tool reads an archive its lines are collected here.
std::vector<std::string>* g_messages = nullptr;

void collect(const char* text) {
  if (!g_messages) return;
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Trailing newlines are stripped, and progress lines are dropped so that only faults remain.
  if (line.rfind("Loading archive", 0) == 0) return;  // the reader's progress line
  g_messages->push_back(line);
}

class CollectMessages {
public:
  // Not nestable: the destructor clears the callback and pointer instead of restoring earlier
  // ones.
  explicit CollectMessages(std::vector<std::string>& into) {
    g_messages = &into;
    logSetCallback(collect);
  }
  ~CollectMessages() {
    logSetCallback(nullptr);
    g_messages = nullptr;
  }
};

// Loads a member; null when it fails (checksum, or an archive file that vanished).
std::unique_ptr<char[]> loadMember(const CVFile& member) {
  // The archive is ours and not shared; the accessor is const only because listing needs no more.
  CVFile& f = const_cast<CVFile&>(member);
  try {
    // The reader reports a failed load by throwing a VisException pointer; this function owns and
    // deletes it, and turns the failure into a null result.
    return std::unique_ptr<char[]>(f.loadFile());
  } catch (VisException* e) {
    delete e;
    return nullptr;
  }
}

std::unique_ptr<CVFileArchive> openArchive(const std::string& path) {
  auto archive = std::make_unique<CVFileArchive>(nullptr, path);
  // The archive is returned even when invalid; callers test isValid themselves.
  if (archive->isValid()) archive->loadToMemory();  // on failure members are read from the file
  return archive;
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `data` as `name` below the directory `root`, walking the folders one at a time from
// descriptors: a folder is created when missing, never entered through a symbolic link, and the
// file is created anew (an existing one, or a link in its place, is removed first), so nothing
// outside `root` is touched. Empty error on success.
std::string writeInside(int root, const std::string& name, const char* data, size_t length) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return "the name climbs out of the folder";  // checked before; kept here too
    // Empty and "." parts are dropped, so "./a//b" becomes a, b. A trailing "/" leaves an empty
    // last part, which is refused below.
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // An empty name gives no parts, so back() is never reached on it.
  if (parts.empty() || name.back() == '/') return "names a folder, not a file";
  std::unique_ptr<Fd> dir;
  int at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // EEXIST is accepted here; whether the existing entry is a real folder is decided by the
    // O_NOFOLLOW | O_DIRECTORY open below.
    if (::mkdirat(at, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return "cannot create folder '" + parts[i] + "': " + std::strerror(errno);
    auto next = std::make_unique<Fd>(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0)
      return errno == ELOOP || errno == ENOTDIR ? "'" + parts[i] + "' is a symbolic link or a file, not a folder: not followed"
                                                : "cannot open folder '" + parts[i] + "': " + std::strerror(errno);
    // Replacing dir closes the previous folder's descriptor, which the walk no longer needs; root
    // itself is never closed here.
    dir = std::move(next);
    at = dir->fd;
  }
  const char* leaf = parts.back().c_str();
  struct stat st;
  // A link or file in the leaf's place is removed, not written through. O_EXCL | O_NOFOLLOW then
  // refuses anything that reappears before the create.
  if (::fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return "a folder of that name is in the way";
    if (::unlinkat(at, leaf, 0) != 0) return std::string("cannot replace the existing file: ") + std::strerror(errno);
  }
  Fd out(::openat(at, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return std::string("cannot create the file: ") + std::strerror(errno);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(out.fd, data + done, length - done);
    // Short writes continue from where they stopped, and an interrupted write is retried. A zero
    // return counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot write: ") + std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  return "";
}

bool hidden(const fs::path& name) {
  const std::string s = name.filename().string();
  // Only the entry's own name is tested.
  return !s.empty() && s[0] == '.';
}

}  // namespace

std::string lumpackCount(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

LumpackListing lumpackList(const std::string& path) {
  LumpackListing listing;
  CollectMessages scope(listing.messages);
  // The archive is declared after scope, so it is destroyed while messages are still collected.
  std::unique_ptr<CVFileArchive> archive = openArchive(path);
  listing.valid = archive->isValid();
  if (!listing.valid) return listing;
  for (const CVFile& f : archive->getMembers()) {
    LumpackEntry e;
    e.name = f.getName();
    e.size = f.getSize();
    e.storedLength = f.getStoredLength();
    e.compressed = (f.getFlags() & VFILE_FLAG_COMPRESSED) != 0;
    // Loads the whole member only to test it; the buffer is freed at once.
    e.checksumOk = loadMember(f) != nullptr;
    listing.entries.push_back(e);
  }
  return listing;
}

LumpackExtractReport lumpackExtract(const std::string& archivePath, const std::string& dir) {
  LumpackExtractReport report;
  std::vector<std::string> messages;
  CollectMessages scope(messages);
  std::unique_ptr<CVFileArchive> archive = openArchive(archivePath);
  if (!archive->isValid()) {
    // The reader's messages explain why the archive is invalid; main shows the last one.
    report.problems = messages;
    return report;
  }
  report.valid = true;
  std::error_code ec;
  // Errors are ignored here; the open below reports a folder that is missing or unusable.
  fs::create_directories(dir, ec);
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    report.problems.push_back("cannot open the folder '" + dir + "': " + std::strerror(errno));
    return report;
  }
  std::vector<std::string> seen;
  for (const CVFile& f : archive->getMembers()) {
    const std::string& name = f.getName();
    auto problem = [&](const std::string& why) { report.problems.push_back("'" + name + "': " + why); };
    if (!vfileIsPlainName(name)) {
      problem("refused: the name leaves the archive's folder (a leading '/', '..', ':' or a zero byte)");
      continue;
    }
    // The name check comes first, so a refused name never enters seen and cannot shadow a later
    // valid one.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      problem("left out: an earlier member has the same name (the engine reads the first)");
      continue;
    }
    seen.push_back(name);
    // Cleared before each load, so messages.back() is this member's own failure.
    messages.clear();
    std::unique_ptr<char[]> data = loadMember(f);
    if (!data) {
      problem("not written: " + (messages.empty() ? std::string("it cannot be read") : messages.back()));
      continue;
    }
    // Writes getSize bytes, the unpacked length.
    const std::string error = writeInside(root.fd, name, data.get(), f.getSize());
    if (!error.empty()) {
      problem("not written: " + error);
      continue;
    }
    report.written.push_back(name);
  }
  return report;
}

std::vector<std::string> lumpackFolderFiles(const fs::path& folder, const fs::path& exclude, size_t* hiddenCount) {
  std::vector<std::string> names;
  size_t skipped = 0;
  std::error_code ec;
  const bool haveExclude = fs::exists(exclude, ec);
  // The iterator throws on unreadable folders; addFolder catches that.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (hidden(it->path())) {
      ++skipped;
      // A hidden folder counts once, and its contents are neither visited nor counted.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // exists is checked first, so on a first run, when the archive does not exist yet, no
    // comparison is made.
    if (haveExclude && fs::equivalent(it->path(), exclude, ec)) continue;
    names.push_back(it->path().lexically_relative(folder).generic_string());
  }
  // Sorting gives a fixed member order whatever order the directory returns.
  std::sort(names.begin(), names.end());
  if (hiddenCount) *hiddenCount = skipped;
  return names;
}
