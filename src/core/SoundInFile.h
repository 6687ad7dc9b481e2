// SndIn_File: plays raw sample data from a file in real time, one block per 5804 microseconds handed
// to update(). The file holds interleaved little-endian 16-bit stereo frames, left first. A file
// that cannot be opened is reported and the source delivers nothing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/SoundIn.h"

class SndIn_File : public SndIn {
public:
  // `path` is a path of the operating system, not of the virtual file system.
  explicit SndIn_File(const std::string& path);

  void update(int ms) override;
  bool isOpen() const { return file != nullptr; }

  int64_t targetTime = 0;
  int64_t producedTime = 0;

private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
};
