// lumpack's reading side and folder walk: listing and extracting archives with the engine's own
// reader, and choosing the files of a folder to pack.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One member as the engine reads it.
struct LumpackEntry {
  std::string name;
  uint32_t size = 0;          // unpacked length
  uint32_t storedLength = 0;  // bytes in the archive
  bool compressed = false;
  bool checksumOk = false;  // the member loads and its checksum matches
};

// The reader's verdict on an archive: its members in index order, and what the reader said about
// the archive and its entries (header faults, dropped entries, failed members), one line each.
struct LumpackListing {
  bool valid = false;
  std::vector<LumpackEntry> entries;
  std::vector<std::string> messages;
};

// Reads `path` as the engine does and loads every member to test its checksum.
LumpackListing lumpackList(const std::string& path);

struct LumpackExtractReport {
  bool valid = false;  // the archive could be read at all
  std::vector<std::string> written;   // member names written, in index order
  std::vector<std::string> problems;  // one line per member left out, saying why
};

// Writes every member of the archive below `dir` (created when missing). A member is written only
// when its name passes the engine's own name check and the path stays inside `dir`: no name that
// climbs out, no symbolic link followed, an existing file replaced rather than written through.
// Members that fail their checksum and later members with an already used name (the engine reads
// the first) are left out.
LumpackExtractReport lumpackExtract(const std::string& archivePath, const std::string& dir);

// The files below `folder` to pack, as member names ("/"-separated, sorted). Hidden files and
// folders (names starting with ".") are left out and counted in `hidden`; so is `exclude` (the
// archive being written) when it lies in the folder.
std::vector<std::string> lumpackFolderFiles(const std::filesystem::path& folder, const std::filesystem::path& exclude,
                                            size_t* hidden = nullptr);

// "1 file", "2 files".
std::string lumpackCount(size_t n, const char* one, const char* many);
