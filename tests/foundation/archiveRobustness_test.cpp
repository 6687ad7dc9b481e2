// The archive reader against damaged files: every byte of a small sound archive flipped or
// overwritten, every truncation, and a fixed set of random multi-byte mutations. Each damaged
// archive is read with and without its image in memory and every member is loaded; nothing may
// crash or touch memory outside a buffer (the sanitizer build checks), and whatever loads must
// still pass its checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "foundation/Strings.h"
#include "foundation/fileArchive.h"
#include "vfsTestUtil.h"

using namespace vfstest;

namespace {

LumpackBytes soundArchive() {
  LumpackArchive a;
  LumpackBytes pattern(300);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * i % 251);
  a.members = {member("a.txt", bytesOf("hello archive")), member("b.bin", pattern, true), member("c", {}),
               member("d/e.js", bytesOf("var x = 1; var x = 1; var x = 1;"), true)};
  return lumpackBuild(a);
}

struct Tally {
  int archives = 0, valid = 0, loaded = 0, refused = 0;
};

// Reads one damaged image both ways and loads every member. Each image gets a file of its own
// (rewriting one file over and over is slow on some file systems).
void exercise(const LumpackBytes& image, const std::string& dir, Tally& tally) {
  const std::string path = dir + std::to_string(tally.archives) + ".lumarch";
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    ASSERT_TRUE(f);
    if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f.get());
  }
  ++tally.archives;
  for (bool inMemory : {true, false}) {
    CVFileArchive archive(nullptr, path);
    if (!archive.isValid()) continue;
    ++tally.valid;
    if (inMemory) archive.loadToMemory();
    std::vector<CVFile*> all;
    archive.findFiles("", all);
    archive.findFiles("d/", all);
    for (const CVFile& m : archive.getMembers()) {
      CVFile* f = archive.findFile(m.getName());
      ASSERT_NE(f, nullptr);
      std::unique_ptr<char[]> data(f->loadFile());
      if (!data) {
        ++tally.refused;
        continue;
      }
      ++tally.loaded;
      EXPECT_EQ(crcCalc(data.get(), static_cast<int>(f->getSize()), 0), f->getCrc());
      EXPECT_EQ(data[f->getSize()], 0);
    }
  }
}

TEST(ArchiveRobustness, DamagedArchivesFailCleanly) {
  logResetForTests();  // thousands of refusals: keep them out of "log.txt"
  std::string dir = freshFolder("robustness");
  const LumpackBytes sound = soundArchive();
  Tally tally;

  for (size_t at = 0; at < sound.size(); ++at) {
    for (uint8_t change : {0x01, 0x80, 0xFF}) {
      LumpackBytes image = sound;
      if (change == 0xFF)
        image[at] = 0xFF;
      else
        image[at] ^= change;
      exercise(image, dir, tally);
    }
  }
  for (size_t length = 0; length < sound.size(); ++length)
    exercise(LumpackBytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(length)), dir, tally);

  std::mt19937 rng(20261212);
  for (int round = 0; round < 400; ++round) {
    LumpackBytes image = sound;
    int changes = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < changes; ++i) {
      size_t at = rng() % image.size();
      if (rng() % 2 && at + 4 <= image.size()) {
        uint32_t v = rng() % 3 == 0 ? 0xFFFFFFFFu - rng() % 64 : rng();  // often near the 32-bit edge
        for (int k = 0; k < 4; ++k) image[at + k] = static_cast<uint8_t>(v >> (8 * k));
      } else {
        image[at] = static_cast<uint8_t>(rng());
      }
    }
    if (rng() % 8 == 0) image.resize(rng() % image.size());
    exercise(image, dir, tally);
  }

  // The damage reached every stage: headers refused, entries read, members loaded and refused.
  EXPECT_GT(tally.archives, 1000);
  EXPECT_LT(tally.valid, 2 * tally.archives);
  EXPECT_GT(tally.loaded, 0);
  EXPECT_GT(tally.refused, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
