// Helpers for the archive and file-system tests: log capture, scratch folders, byte patterns.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "lumpackWriter.h"
#include "support/LogCapture.h"

namespace vfstest {

using ::LogCapture;

// A fresh empty folder below the working folder, with a trailing "/".
inline std::string freshFolder(const std::string& name) {
  std::filesystem::remove_all(name);
  std::filesystem::create_directories(name);
  return name + "/";
}

inline LumpackBytes bytesOf(const std::string& text) { return LumpackBytes(text.begin(), text.end()); }

inline LumpackBytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  LumpackBytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline LumpackMember member(const std::string& name, LumpackBytes data, bool compress = false) {
  LumpackMember m;
  m.name = name;
  m.data = std::move(data);
  m.compress = compress;
  return m;
}

inline std::string writeArchive(const std::string& path, const LumpackArchive& archive) {
  std::string error;
  if (!lumpackWrite(archive, path, &error)) throw std::runtime_error(error);
  return path;
}

// True when fn raises the engine's fatal error (which it then deletes).
template <class Fn>
bool raisesFatal(Fn&& fn) {
  try {
    fn();
  } catch (VisException* e) {
    delete e;
    return true;
  }
  return false;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace vfstest
