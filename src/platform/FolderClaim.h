// One process's claim on the folder it keeps its files in. Two programs may run in one folder; the
// claim tells the second that the first is there (an advisory lock on the folder itself, held until
// the process ends), so that it can tell its log lines apart and leave the first one's temporary
// files alone.
#pragma once
#include <string>
#include <string_view>
#include <vector>

enum class FolderClaim {
  Claimed,        // this process holds the folder now
  HeldByAnother,  // another process holds it
  Unknown,        // the folder cannot be opened or locked (no such folder, a file system without locks)
};

// Claims `folder` for the rest of the process. A second claim of a folder the process already holds
// answers HeldByAnother too: claim once.
FolderClaim sysClaimFolder(const std::string& folder);

// Removes the temporary files that sysReplaceFile leaves when the process ends during a write:
// regular files of `folder` named "<target>.tmp-" and six letters or digits, for the targets
// `ours` accepts. Only for a folder this process has claimed: another process's write may be under
// way. Returns the names removed, sorted.
std::vector<std::string> sysRemoveStaleTemporaries(const std::string& folder, bool (*ours)(std::string_view target));
