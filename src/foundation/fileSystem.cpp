/*
 * Holds the process-wide virtual file system in one slot and implements its lookups, its mounting
 * and the free vfile* calls. A name goes to the built-in table first (vfileLoad, vfileSize), then
 * through the archives from the newest mounted, then the plain files. Mounting, reloading and
 * registering read and parse before taking the recursive lock and only change the lists under it,
 * so a loader thread waits for a push, erase or swap rather than for disk work. The free functions
 * reach the file system through current(), so they need vfileInit to have run first.
 */
#include "foundation/fileSystem.h"

#include <atomic>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/builtinFiles.h"
#include "platform/NoDestructor.h"

namespace {

// The current file system. Created and destroyed on the frame thread while no other thread uses it;
// the slot is never destroyed (an exit leaves a running engine's file system alone).
std::unique_ptr<CVFileSystem>& current() {
  // A function-local static, built on first use, so it exists whatever order other statics are
  // initialised in.
  static NoDestructor<std::unique_ptr<CVFileSystem>> fs;
  return *fs;
}

// vfileIsPlainName, with a warning when the name is refused.
bool staysInside(const std::string& name) {
  if (vfileIsPlainName(name)) return true;
  logPrint(LOG_WARN, "CVFileSystem refused a name outside the base directory '%s'\n", name.c_str());
  return false;
}

}  // namespace

// Splits on both '/' and '\\' and refuses any component exactly equal to "..": "a/../b" fails at
// its second component, while "a/..b" and "..." pass.
bool vfileIsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // A zero byte inside the std::string would end the path early wherever c_str() is handed on.
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// ---- CVFileSystem -------------------------------------------------------------------------------

CVFileSystem::CVFileSystem(const std::string& base) : baseDir(base) {
  // Paths are joined by plain concatenation (baseDir + name), so the separator must already be at
  // the end.
  VIS_ASSERT(!baseDir.empty() && baseDir.back() == '/');
  for (const std::string& entry : osListDirectory(baseDir))
    if (strEndsWith(entry, ".lumarch")) addArchive(baseDir + entry);
}

CVFileSystem::~CVFileSystem() = default;

std::string CVFileSystem::getFullPath(const std::string& name) const {
  return staysInside(name) ? baseDir + name : std::string();
}

CVFile* CVFileSystem::findFileLocked(const std::string& name) {
  // Newest archive first: if two mounted archives both hold "x", the one added later answers, and
  // a plain file of that name is reached only when no archive has it.
  for (auto it = archives.rbegin(); it != archives.rend(); ++it)
    if (CVFile* f = (*it)->findFile(name)) return f;
  for (auto& f : plainFiles)
    if (f->hasName(name)) return f.get();
  return nullptr;
}

CVFile* CVFileSystem::findFile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return findFileLocked(name);
}

void CVFileSystem::findFiles(const std::string& directory, std::vector<CVFile*>& out) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (auto& f : plainFiles)
    if (f->isInDirectory(directory)) out.push_back(f.get());
  for (auto& a : archives) a->findFiles(directory, out);
}

CVFileArchive* CVFileSystem::getArchiveLocked(const std::string& path) {
  for (auto& a : archives)
    if (a->getPath() == path) return a.get();
  return nullptr;
}

CVFileArchive* CVFileSystem::getArchive(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return getArchiveLocked(path);
}

// The names are copied while the lock is held, so the caller keeps no CVFile pointer that an
// unmount could free.
bool CVFileSystem::archiveMemberNames(const std::string& path, const std::string& directory,
                                      const std::string& ending, std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  CVFileArchive* archive = getArchiveLocked(path);
  if (!archive) return false;
  std::vector<CVFile*> files;
  archive->findFilesByExtension(directory, ending, files);
  for (const CVFile* f : files) names.push_back(f->getName());
  return true;
}

// Reads, checks and loads an archive without the lock; null when it is not valid.
std::unique_ptr<CVFileArchive> CVFileSystem::openArchive(const std::string& path) {
  auto archive = std::make_unique<CVFileArchive>(this, path);
  if (!archive->isValid()) return nullptr;
  // The result is ignored: with no image, the members are still read from the file.
  archive->loadToMemory();
  return archive;
}

void CVFileSystem::addArchive(const std::string& path) {
  // Checked here only to skip reading an archive that is already mounted; openArchive runs
  // unlocked, so the list is checked again before the push.
  if (getArchive(path)) {
    logPrint(LOG_WARN, "Archive %s has already been added!\n", path.c_str());
    return;
  }
  std::unique_ptr<CVFileArchive> archive = openArchive(path);
  if (!archive) return;
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (getArchiveLocked(path)) {  // mounted meanwhile by another caller
    logPrint(LOG_WARN, "Archive %s has already been added!\n", path.c_str());
    return;
  }
  archives.push_back(std::move(archive));
}

void CVFileSystem::removeArchive(const std::string& path) {
  // Declared before the guard: locals are destroyed in reverse order, so the lock is released
  // before the archive and its image are freed.
  std::unique_ptr<CVFileArchive> gone;  // destroyed after the lock is released
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (auto it = archives.begin(); it != archives.end(); ++it) {
    if ((*it)->getPath() == path) {
      gone = std::move(*it);
      archives.erase(it);
      break;
    }
  }
}

// Every archive is read again outside the lock, then the whole list is replaced at once: a load
// on another thread sees either the old set or the new one.
void CVFileSystem::reloadArchives() {
  // Paths are copied under a short lock; an archive that no longer opens as valid is left out of
  // the new list.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto& a : archives) {
      logPrint(LOG_INFO, "Removing archive %s\n", a->getPath().c_str());
      paths.push_back(a->getPath());
    }
  }
  std::vector<std::unique_ptr<CVFileArchive>> fresh;
  for (const std::string& path : paths) {
    logPrint(LOG_INFO, "Reloading archive %s\n", path.c_str());
    if (auto archive = openArchive(path)) fresh.push_back(std::move(archive));
  }
  std::lock_guard<std::recursive_mutex> guard(lock);
  // After the swap, `fresh` holds the old archives; it is declared before this guard, so it frees
  // them after the lock is released.
  archives.swap(fresh);
}

void CVFileSystem::addFile(const std::string& name) {
  if (!staysInside(name)) return;
  auto record = std::make_unique<CVFile>(this, name);  // stats the file outside the lock
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::erase_if(plainFiles, [&](const std::unique_ptr<CVFile>& f) { return f->hasName(name); });
  plainFiles.push_back(std::move(record));
}

void CVFileSystem::addDirectory(const std::string& directory) {
  // An empty directory means the base directory itself (staysInside would refuse ""). Entries are
  // joined unchanged, so "scenes/" gives "scenes/a.xml"; names starting with "." are skipped, "."
  // and ".." among them. Earlier records of the same names are not removed, so findFileLocked
  // returns the first one registered.
  if (!directory.empty() && !staysInside(directory)) return;
  std::vector<std::unique_ptr<CVFile>> found;
  for (const std::string& entry : osListDirectory(baseDir + directory))
    if (!entry.empty() && entry[0] != '.') found.push_back(std::make_unique<CVFile>(this, directory + entry));
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (auto& f : found) plainFiles.push_back(std::move(f));
}

// ---- Free functions -----------------------------------------------------------------------------

void vfileInit(const std::string& baseDir) {
  VIS_ASSERT(!current());
  current() = std::make_unique<CVFileSystem>(baseDir);
}

void vfileShutdown() {
  VIS_ASSERT(current() != nullptr);
  current().reset();
}

void vfileGiveUp(const CVFileSystem* fs) {
  // The file system is moved into a vector that is never freed, leaving the slot empty so the
  // assertion in vfileInit passes for the next engine.
  if (!fs || current().get() != fs) return;
  // Never destroyed: reachable for as long as the process lives, as the engine that used it.
  static auto* given = new std::vector<std::unique_ptr<CVFileSystem>>;
  given->push_back(std::move(current()));
}

void vfileResetForTests() {
  current().reset();
  vfileSetMemberLimit(VFILE_MEMBER_LIMIT);
}

CVFileSystem* vfileGetFileSystem() {
  if (!current()) logPrint(LOG_ERROR, "CVFileSystem not initialised\n");
  return current().get();
}

CVFileSystem* vfileFindFileSystem() { return current().get(); }

const char* vfileFindBuiltin(const std::string& name, unsigned int* length) {
  for (int i = 0; i < vfileBuiltinCount; ++i) {
    if (name == vfileBuiltins[i].name) {
      if (length) *length = vfileBuiltins[i].length;
      return reinterpret_cast<const char*>(vfileBuiltins[i].data);
    }
  }
  if (length) *length = 0;
  return nullptr;
}

char* vfileLoad(const std::string& name, unsigned int* length) {
  unsigned int builtinLength = 0;
  if (const char* data = vfileFindBuiltin(name, &builtinLength)) {
    // Built-ins are copied so the caller can delete[] every non-null result the same way; the
    // size_t cast keeps the +1 from wrapping an unsigned int.
    char* copy = new char[static_cast<size_t>(builtinLength) + 1];
    std::memcpy(copy, data, builtinLength);
    copy[builtinLength] = 0;
    if (length) *length = builtinLength;
    return copy;
  }
  if (length) *length = 0;
  CVFileSystem* fs = vfileGetFileSystem();
  // The lock stays held from lookup to load so the record cannot be removed between them; because
  // it is recursive, findFile can take it again.
  std::lock_guard<std::recursive_mutex> guard(fs->getLock());
  CVFile* file = fs->findFile(name);
  if (!file) {
    logPrint(LOG_SEVERE, "vfileLoad: File '%s' not found\n", name.c_str());
    return nullptr;
  }
  char* buffer = file->loadFile();
  if (buffer && length) *length = file->getSize();
  return buffer;
}

unsigned int vfileSize(const std::string& name) {
  unsigned int builtinLength = 0;
  if (vfileFindBuiltin(name, &builtinLength)) return builtinLength;
  CVFileSystem* fs = vfileGetFileSystem();
  std::lock_guard<std::recursive_mutex> guard(fs->getLock());
  if (CVFile* file = fs->findFile(name)) return file->getSize();
  logPrint(LOG_SEVERE, "vfileSize: File '%s' not found\n", name.c_str());
  return 0;
}

std::vector<std::string> vfileList(const std::string& directory) {
  CVFileSystem* fs = vfileGetFileSystem();
  std::lock_guard<std::recursive_mutex> guard(fs->getLock());
  std::vector<CVFile*> files;
  fs->findFiles(directory, files);
  std::vector<std::string> names;
  names.reserve(files.size());
  for (CVFile* f : files) names.push_back(f->getName());
  return names;
}

bool vfileExists(const std::string& name) { return vfileGetFileSystem()->findFile(name) != nullptr; }
