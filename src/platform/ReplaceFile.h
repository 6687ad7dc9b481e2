// Writing a whole file so that it is either the complete new content or left as it was: the data
// goes to a temporary file in the same folder, which is renamed over the target only after every
// byte was written and the file closed without error (a full disk or a write error leaves the old
// file, or no file, and no temporary behind). The name itself is replaced: a symbolic link there
// becomes a plain file; callers that must keep a link replace the file sysResolveLinks finds.
//
// The temporary's data is flushed to the disk before it takes the target's name, and the folder
// after (a power cut leaves the old file or the new, whole). A file replaced keeps its permissions,
// its owner and its group; where the owner cannot be kept (another user's file, written by one who
// may not give files away), nothing is replaced and the cause is said. A new file that root writes
// in another user's folder is that user's. A name with several hard links is replaced for this name
// only: the other names keep the old file.
//
// Paths in a held data folder (DataFolder.h) are resolved relative to its descriptor.
//
// The temporary is named "<target>" + kTemporaryMark + six letters or digits, a form of the engine's
// own that no person would choose (a target's name too long for that is shortened, see
// sysTemporaryBase), and its writer holds an exclusive flock on it from its creation
// until it has taken the target's name or is removed: the start's clean-up (FolderClaim.h) removes
// only temporaries of this form that it can lock.
#pragma once
#include <cstddef>
#include <string>

inline constexpr char kTemporaryMark[] = ".tmp-vireluma-";
inline constexpr size_t kTemporaryLetters = 6;
inline constexpr size_t kTemporaryKeptTail = 24;

// The part of a temporary's name before kTemporaryMark for the target name `name` (one name, no
// folder): the name itself, or, when the whole would pass NAME_MAX, its head and its last
// kTemporaryKeptTail bytes around "~", to fit exactly.
std::string sysTemporaryBase(const std::string& name);

// True when `path` now holds exactly `data`. On failure, `error` (if not null) receives the OS
// cause and nothing at `path` has changed.
bool sysReplaceFile(const std::string& path, const void* data, size_t length, std::string* error = nullptr);

// The file `path` leads to: symbolic links are followed (a relative link from its own folder) until
// a name that is no link or names nothing yet. False, with the OS cause in `error`, for a loop of
// links (more than 40 in a row) or a link that cannot be read.
bool sysResolveLinks(const std::string& path, std::string& target, std::string* error = nullptr);

// Renames `from` (a file, folder or link) to `name`, or when that is taken to the first free one of
// name + ".1", ".2", ...; never replaces anything that exists (a dangling link counts as existing).
// `chosen` receives the name used.
bool sysRenameToFreeName(const std::string& from, const std::string& name, std::string& chosen,
                         std::string* error = nullptr);

// Writes `data` as the new file `path`, whole or not at all, and never over anything there: the
// name is claimed only when nothing holds it (a dangling link, a FIFO or a file another program
// wrote a moment ago all count as taken). The data goes to a temporary file first, which then takes
// the name with renameat2(RENAME_NOREPLACE), or link(2) where the file system has no such rename.
enum class NewFileResult { Written, Taken, Failed };
NewFileResult sysWriteNewFile(const std::string& path, const void* data, size_t length, std::string* error = nullptr);

// Test-only: 0 as the system offers it; 1 as a file system without RENAME_NOREPLACE (link(2) then);
// 2 as one without either (the name is created with O_EXCL and written in place).
void sysSetNewFileFallbackForTests(int level);

// Test-only: `hook` runs with the temporary's path once it is written and closed, just before it
// takes its name (nullptr: none); in a held data folder the path is relative to that folder.
void sysSetTemporaryHookForTests(void (*hook)(const char* temporary));

// Test-only: every lock a writer takes on its temporary fails with `error` (ENOLCK: a file system
// without locks), or 0 to lock as the system does.
void sysSetLockFailureForTests(int error);
// Tests and benchmarks: `flushFd` takes the place of fdatasync/fsync (a file's data before its
// rename, its folder after), null for the system's.
void sysSetFlushForTests(int (*flushFd)(int fd));
// Tests: true makes temporaries the named way, as on a file system without unnamed files (O_TMPFILE).
void sysSetNamedTemporariesForTests(bool named);
