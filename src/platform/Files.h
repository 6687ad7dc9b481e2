// File-system services: status, directory listing and the data folder. Sizes are 64-bit.
// Listings are sorted case-insensitively (as Windows lists an NTFS folder), so everything that
// depends on listing order (archive priority) is the same on every machine.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct FileStatus {
  bool exists = false;
  bool isDirectory = false;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;  // seconds since the Unix epoch
};

// Fills `status` and returns true when `path` exists; false (status.exists false) otherwise.
bool sysFileStat(const std::string& path, FileStatus& status);

// What a name is, without following a symbolic link: nothing (or a folder on the way is missing),
// a regular file, anything else that exists (a folder, a link, a device or pipe), or a name that
// cannot be looked at (no access).
enum class EntryKind { Missing, RegularFile, Other, Unreadable };
EntryKind sysEntryKind(const std::string& path);

// Removes `path` only when it is a regular file, never through a link: looked at and unlinked
// relative to its folder without following the name, so a link, folder or anything else there
// stays (the name taken by a link a moment after the look removes only that link, never what it
// leads to). RegularFile: removed; Other: left; Missing; Unreadable: not removed (errno kept).
EntryKind sysRemoveRegularFile(const std::string& path);

// Every entry of `directory` (with or without a trailing "/"), "." and ".." and sub-folders
// included, sorted case-insensitively (ASCII letters compared upper-cased, as NTFS does, so
// "_a" comes after "Zz"), ties broken byte-wise. Empty when it cannot be read.
std::vector<std::string> sysListDirectory(const std::string& directory);

// Case-insensitive ASCII ordering used by directory listings.
bool sysNameLess(const std::string& a, const std::string& b);

// fopen for binary reading ("rb") of a regular file only. The name is opened without waiting (a
// FIFO no one writes would hold the open for good) and its type checked on what was opened: a
// folder gives errno EISDIR, as on Windows; a FIFO, device or socket errno EINVAL. Null on failure,
// with the cause in `why` when given ("not a regular file (a FIFO)", or the system's text).
FILE* sysOpenForReading(const std::string& path, std::string* why = nullptr);

// fopen for appending ("a") to a regular file, created when missing, with the same checks as
// sysOpenForReading: a FIFO, device or folder at the name is refused, never written to or waited on.
// A link of another user's at the name (root running in a user's folder) is followed only to a
// file of that user's (sysForeignLinkRefusal).
FILE* sysOpenForAppending(const std::string& path, std::string* why = nullptr);

// Why the writer may not write through the symbolic link at `path` to `target` (where the links
// from it lead), or empty when it may: a link another user made (root running in a user's folder)
// leads only to what that user owns himself, or, for a target not there yet, into a folder he owns.
// A link of the writer's own, or no link, is followed as it is.
std::string sysForeignLinkRefusal(const std::string& path, const std::string& target);

// "a folder", "a FIFO", "a device", "a socket", "a link" or "a regular file" for a stat mode.
const char* sysKindName(unsigned mode);

// Creates a folder (one level); true when it exists afterwards.
bool sysMakeDirectory(const std::string& path);

// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) + "/Vireluma/".
std::string sysUserDataFolder();
