// The folder a program keeps its files in (settings.js, log.txt, archives, thumbnails/, screenshots,
// downloads), held by what it is, not by its name: opened once as a directory descriptor, and every
// file of it then read, written, renamed and removed relative to that descriptor (openat, renameat,
// unlinkat, linkat, fstatat). A folder renamed while the program runs is followed; a new folder
// made meanwhile at the old name is never touched.
//
// The file services of this layer (Files.h, ReplaceFile.h, FolderClaim.h) take paths: a path that
// begins with the name of a held folder (as the hold was made: "/home/u/data/") stands for that
// folder's file, and is resolved relative to its descriptor. Any other path is used as it stands.
//
// Who holds it and for how long: Zx7 from its start until it returns (the log's last lines
// included); a plug-in's layer from its engine's start until the engine, its window and its queue
// are gone or the engine is given up; the visualiser for its whole life, or until it is given up (every file it reads or writes through its base
// folder). Holds of one name share one descriptor, which is closed when the last hold ends; from
// then on the name is used as it stands again.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

class DataFolderHold {
 public:
  DataFolderHold() = default;
  // Opens `folder` (O_RDONLY | O_DIRECTORY | O_CLOEXEC), or shares the descriptor of a hold of the
  // same name that still lives. A folder that cannot be opened is not held (held() false): its
  // paths are then used as they stand.
  explicit DataFolderHold(const std::string& folder);

  bool held() const { return entry_ != nullptr; }
  // The descriptor (-1 when not held); it stays open while any hold of the name lives.
  int descriptor() const;
  // Ends this hold now (as the destructor does).
  void release() { entry_.reset(); }

  struct Entry;

 private:
  std::shared_ptr<const Entry> entry_;
};

// Where a path leads: the descriptor of the held folder it lies in and the rest of the path (never
// empty: "." for the folder itself), or AT_FDCWD and the path itself. The folder stays open while
// this object lives.
struct FolderPath {
  std::shared_ptr<const DataFolderHold::Entry> keep;
  int dir;
  std::string name;
  const char* c_str() const { return name.c_str(); }
  // The folder part of `name` ("." when it has none) and its last part.
  std::string folderPart() const;
  std::string lastPart() const;
};
FolderPath sysFolderPath(const std::string& path);

// The owner a new file or folder at `at` is given: when the writer is root and the folder it is made
// in belongs to another user (root running the program in a user's folder), that user and the
// folder's group, so he can read, replace and append to it later; false otherwise (the writer's
// own, as for any new file).
bool sysNewEntryOwner(const FolderPath& at, uid_t& uid, gid_t& gid);
