// One process's claim on the folder it keeps its files in. Two programs may run in one folder; the
// claim tells the second that the first is there (an advisory lock on the folder itself, held until
// the process ends), so that it can tell its log lines apart and leave the first one's temporary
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

// Claims `folder` for the rest of the process. Claimed: no other running process has claimed it;
// `whileAlone` (the clean-up of what an earlier program left) ran while no other claim could come
// in. HeldByAnother: another running process claimed it, whether the first or a later one. A second
// claim of a folder the process already holds answers HeldByAnother too: claim once.
FolderClaim sysClaimFolder(const std::string& folder, const std::function<void()>& whileAlone = nullptr);

// Removes the temporary files that sysReplaceFile leaves when the process ends during a write:
// regular files of `folder` named "<target>.tmp-" and six letters or digits, for the targets
// `ours` accepts. Only in sysClaimFolder's `whileAlone`: another process's write may be under
// way. Returns the names removed, sorted.
std::vector<std::string> sysRemoveStaleTemporaries(const std::string& folder, bool (*ours)(std::string_view target));
