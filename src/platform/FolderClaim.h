// One process's claim on the folder it keeps its files in. Two programs may run in one folder; the
// claim tells the second that the first is there (an advisory lock on the folder itself, held while
// the claim lasts), so that it can tell its log lines apart and leave the first one's temporary
// files alone.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class FolderClaim {
  Claimed,        // no other process holds the folder
  HeldByAnother,  // another process holds it too
  Unknown,        // the folder cannot be opened or locked (no such folder, a file system without locks)
};

// A claim on `folder` for as long as the object lives (a plug-in's, for as long as its engine runs).
// Claimed: no other running process had claimed it; `whileAlone` (the clean-up of what an earlier
// program left) ran while no other claim could come in. HeldByAnother: another running process (or
// another claim of this one) holds it, whether the first or a later one.
// Another process may hold the folder alone (its clean-up, or a program that keeps it so): a hold
// waits up to 5 s for it (Wait::Yes) or not at all (Wait::No: a plug-in's engine starting on the
// player's thread), and when it still cannot share the folder, it is HeldByAnother without holding
// it yet: retry() (each frame) takes its share as soon as it can.
class FolderHold {
 public:
  enum class Wait { Yes, No };
  FolderHold() = default;
  explicit FolderHold(const std::string& folder, const std::function<void()>& whileAlone = nullptr,
                      Wait wait = Wait::Yes);
  FolderHold(FolderHold&& other) noexcept;
  FolderHold& operator=(FolderHold&& other) noexcept;
  ~FolderHold();

  FolderClaim claim() const { return claim_; }
  // Whether the folder is held (shared) now.
  bool holds() const { return held_; }
  // Takes the share a hold could not take at its start, without waiting; nothing when it holds it.
  void retry();
  // Ends the claim now (as the destructor does).
  void release();
  // Keeps the claim for the rest of the process: it ends with the process.
  void keepForLife() { fd_ = -1; }

 private:
  int fd_ = -1;
  bool held_ = false;
  FolderClaim claim_ = FolderClaim::Unknown;
};

// Claims `folder` for the rest of the process (FolderHold kept for life). A second claim of a folder
// the process already holds answers HeldByAnother: claim once.
FolderClaim sysClaimFolder(const std::string& folder, const std::function<void()>& whileAlone = nullptr);

// Removes the temporary files that sysReplaceFile leaves when the process ends during a write:
// regular files of `folder` (or of its `subfolder`, a plain name, when not empty) named "<target>"
// + kTemporaryMark + six letters or digits, for the targets `ours` accepts, that no live writer
// holds (each is locked, checked to be the same file, then removed). No link is followed: a
// `subfolder` that is a link is left alone, as is any entry that is not a regular file. Only in
// sysClaimFolder's `whileAlone`. Returns the names removed, sorted.
std::vector<std::string> sysRemoveStaleTemporaries(const std::string& folder, const std::string& subfolder,
                                                   bool (*ours)(std::string_view target));
