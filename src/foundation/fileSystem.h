// The virtual file system: the content archives of the base directory, registered loose files and
// the built-in files, addressed by relative "/"-separated paths ("scenes/list.xml"), compared
// byte-exact. Process-wide: vfileInit creates it, vfileShutdown destroys it.
//
// Lookup: built-in files first (vfileLoad, vfileSize only), then the archives from the last
// mounted to the first, then the registered plain files. Listing: plain files first, then each
// archive from the first mounted, duplicates kept, built-ins never listed.
//
// One lock guards the archive list, the plain files and the member records; the texture loader
// thread reads through it while the frame thread mounts and removes. An archive is read and
// parsed outside the lock; only the list update happens under it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fileArchive.h"

class CVFileSystem {
public:
  // Stores the base directory (non-empty, ending with "/", else fatal) and mounts every
  // ".lumarch" file in it, in listing order.
  explicit CVFileSystem(const std::string& baseDir);
  ~CVFileSystem();
  CVFileSystem(const CVFileSystem&) = delete;
  CVFileSystem& operator=(const CVFileSystem&) = delete;

  const std::string& getBaseDir() const { return baseDir; }
  // Base directory followed by the name; "" (with a warning) when the name would leave the base
  // directory ("..", an absolute path, a drive colon).
  std::string getFullPath(const std::string& name) const;

  CVFile* findFile(const std::string& name);
  void findFiles(const std::string& directory, std::vector<CVFile*>& out);
  CVFileArchive* getArchive(const std::string& path);
  // The names of the members of the mounted archive at `path` in `directory` whose names end with
  // `ending`, read under the lock; false when no archive of that path is mounted.
  bool archiveMemberNames(const std::string& path, const std::string& directory, const std::string& ending,
                          std::vector<std::string>& names);

  void addArchive(const std::string& path);
  void removeArchive(const std::string& path);
  void reloadArchives();
  // Registers a loose file of the base directory (replacing any record of the same name).
  void addFile(const std::string& name);
  // Registers every entry of base directory + directory whose name does not start with ".".
  void addDirectory(const std::string& directory);

  // Callers that keep a CVFile pointer across calls hold this (recursive, like the rest of the
  // file system's calls).
  std::recursive_mutex& getLock() { return lock; }

private:
  std::unique_ptr<CVFileArchive> openArchive(const std::string& path);
  CVFile* findFileLocked(const std::string& name);
  CVFileArchive* getArchiveLocked(const std::string& path);

  std::string baseDir;
  std::vector<std::unique_ptr<CVFileArchive>> archives;  // mount order; the last wins
  std::vector<std::unique_ptr<CVFile>> plainFiles;      // registration order
  std::recursive_mutex lock;
};

// A name that stays inside the folder it is joined to: non-empty, relative, no ".." component,
// no colon, no zero byte.
bool vfileIsPlainName(const std::string& name);

// The engine that calls vfileInit owns the current file system until it shuts it down with
// vfileShutdown, or gives it up with vfileGiveUp.
void vfileInit(const std::string& baseDir);
void vfileShutdown();
// For an engine given up (its thread ended inside a call and it never runs again): `fs`, when it
// is the current file system, is current no more and is kept, untouched, for the rest of the
// process (what the engine holds of it stays valid), so the next engine's vfileInit can make its
// own. Nothing for any other `fs`.
void vfileGiveUp(const CVFileSystem* fs);
CVFileSystem* vfileGetFileSystem();
// The same, or null before vfileInit and after vfileShutdown (no fatal error): for callers that
// may run before the file system exists, such as the settings file's script text.
CVFileSystem* vfileFindFileSystem();
// A built-in file of exactly this name, or null (length 0). The data is constant.
const char* vfileFindBuiltin(const std::string& name, unsigned int* length = nullptr);
// The file's bytes and a zero byte in a new[] buffer the caller deletes; null when it is missing
// or fails to load (length 0).
char* vfileLoad(const std::string& name, unsigned int* length = nullptr);
unsigned int vfileSize(const std::string& name);
std::vector<std::string> vfileList(const std::string& directory);
bool vfileExists(const std::string& name);

// Test-only: destroys any file system without the checks of vfileShutdown and puts the member
// limit back to its default.
void vfileResetForTests();
