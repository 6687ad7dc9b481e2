// Helpers for the image tests: a log owner that keeps each line with its level, a scratch base
// folder served through the virtual file system, and pictures built from bytes.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "graphics/image/Image.h"

class ImageLog : public ILogOwner {
public:
  ImageLog() {
    logResetForTests();
    logSetOwner(this);
  }
  ~ImageLog() override { logResetForTests(); }
  void logToDisplay(const std::string&) override {}
  bool logHasSettings() const override { return true; }
  // Levels 2, 3 and 5 arrive as "tag:text": "warn:" is level 2.
  void logToSettings(const std::string& entry) override { entries.push_back(entry); }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const std::string& e : entries)
      if (e.compare(0, 5, "warn:") == 0) out.push_back(e.substr(5));
    return out;
  }
  std::vector<std::string> entries;
};

// A fresh base folder, mounted as the virtual file system; files are written there and registered.
class ImageFolder {
public:
  explicit ImageFolder(const std::string& name) : base(std::filesystem::absolute(name).string() + "/") {
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    vfileResetForTests();
    vfileInit(base);
  }
  ~ImageFolder() { vfileResetForTests(); }
  void add(const std::string& name, const std::string& bytes) {
    std::ofstream(base + name, std::ios::binary) << bytes;
    vfileGetFileSystem()->addFile(name);
  }
  std::string base;
};

inline std::vector<uint8_t> pixelsOf(const CImage& image) {
  return std::vector<uint8_t>(image.data, image.data + image.byteSize());
}

inline std::unique_ptr<CImage> imageFrom(int width, int height, bool alpha, const std::vector<uint8_t>& bytes) {
  auto* data = new unsigned char[bytes.size()];
  std::copy(bytes.begin(), bytes.end(), data);
  return std::make_unique<CImage>(width, height, alpha, data);
}

// Lowers the image caps for one test and puts them back.
class LimitsScope {
public:
  explicit LimitsScope(ImageLimits limits) : old(imageSetLimits(limits)) {}
  ~LimitsScope() { imageSetLimits(old); }

private:
  ImageLimits old;
};
