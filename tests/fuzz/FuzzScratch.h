// A scratch folder for a fuzz target's files ("/tmp/<target>.XXXXXX/"), removed when the process
// exits normally.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string fuzzScratchFolder(const char* target) {
  static std::string folder;
  std::string pattern = std::string("/tmp/") + target + ".XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder + "/";
}
