#include "platform/DataFolder.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>
#include <vector>

struct DataFolderHold::Entry {
  Entry(std::string name, int fd) : name(std::move(name)), fd(fd) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { ::close(fd); }
  const std::string name;  // ends with "/"
  const int fd;
};

namespace {

struct Registry {
  std::mutex lock;
  // Ended holds leave expired pointers, dropped at the next hold (an entry never takes this lock
  // as it ends: a resolution may drop the last reference while holding nothing).
  std::vector<std::weak_ptr<const DataFolderHold::Entry>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may resolve paths during exit
  return *r;
}

std::string withSlash(std::string name) {
  if (name.empty() || name.back() != '/') name += '/';
  return name;
}

}  // namespace

DataFolderHold::DataFolderHold(const std::string& folder) {
  if (folder.empty()) return;
  const std::string name = withSlash(folder);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(), [](const auto& e) { return e.expired(); }),
                  r.entries.end());
  for (const auto& weak : r.entries)
    if (auto entry = weak.lock(); entry && entry->name == name) {
      entry_ = std::move(entry);
      return;
    }
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto entry = std::make_shared<const Entry>(name, fd);
  r.entries.push_back(entry);
  entry_ = std::move(entry);
}

int DataFolderHold::descriptor() const { return entry_ ? entry_->fd : -1; }

FolderPath sysFolderPath(const std::string& path) {
  std::shared_ptr<const DataFolderHold::Entry> best;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The longest name that the path begins with; of equal ones the latest hold.
    for (const auto& weak : r.entries) {
      auto entry = weak.lock();
      if (!entry) continue;
      const std::string& name = entry->name;
      const bool inside = path.compare(0, name.size(), name) == 0 ||
                          (path.size() + 1 == name.size() && name.compare(0, path.size(), path) == 0);
      if (inside && (!best || name.size() >= best->name.size())) best = std::move(entry);
    }
  }
  if (!best) return FolderPath{nullptr, AT_FDCWD, path.empty() ? std::string(".") : path};
  std::string rest = path.size() > best->name.size() ? path.substr(best->name.size()) : std::string();
  // "folder//x" names "x" of the folder: the rest never becomes an absolute path.
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
  const int fd = best->fd;
  return FolderPath{std::move(best), fd, rest.empty() ? std::string(".") : std::move(rest)};
}

std::string FolderPath::folderPart() const {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

std::string FolderPath::lastPart() const {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool sysNewEntryOwner(const FolderPath& at, uid_t& uid, gid_t& gid) {
  if (::geteuid() != 0) return false;
  struct stat folder {};
  if (::fstatat(at.dir, at.folderPart().c_str(), &folder, 0) != 0 || folder.st_uid == 0) return false;
  uid = folder.st_uid;
  gid = folder.st_gid;
  return true;
}
