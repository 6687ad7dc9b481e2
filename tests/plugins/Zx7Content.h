// Content archives the Zx7 tests put beside the demo: members given as (name, text) pairs.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lumpackWriter.h"

using Zx7Members = std::vector<std::pair<std::string, std::string>>;

// Writes an archive of `members` at `path` (mounted after the demo's when its name sorts last, so
// its files win).
inline void writeArchive(const std::filesystem::path& path, const Zx7Members& members) {
  LumpackArchive archive;
  for (const auto& [name, text] : members) {
    LumpackMember member;
    member.name = name;
    member.data.assign(text.begin(), text.end());
    archive.members.push_back(member);
  }
  const LumpackBytes bytes = lumpackBuild(archive);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeArchive(const std::filesystem::path& path, const std::string& name, const std::string& text) {
  writeArchive(path, Zx7Members{{name, text}});
}
