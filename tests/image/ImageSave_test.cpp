// Saving: PNG without alpha read back through the decoder, the TGA bytes, and writes that fail
// leave no file (or the old one).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "ImageTestUtil.h"
#include "graphics/image/ImageIO.h"
#include "support/FileSizeLimit.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

TEST(ImageSave, RgbaIsWrittenAsRgbPngAndTheImageKeepsItsAlpha) {
  ImageFolder folder("save_png");
  const std::vector<uint8_t> rgba = noise(5 * 3 * 4, 1);
  std::unique_ptr<CImage> image = imageFrom(5, 3, true, rgba);
  // The upper-case ".PNG" extension must also be accepted.
  ASSERT_TRUE(imageSave(*image, folder.base + "shot.PNG"));
  EXPECT_TRUE(image->hasAlpha);
  EXPECT_EQ(pixelsOf(*image), rgba);

  // imageLoad takes a name in the virtual file system, so the file written under folder.base is
  // registered first.
  vfileGetFileSystem()->addFile("shot.PNG");
  std::unique_ptr<CImage> back = imageLoad("shot.PNG");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->hasAlpha);
  std::vector<uint8_t> rgb;
  // The expected read-back is each pixel's first three bytes, with alpha dropped.
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
  EXPECT_EQ(pixelsOf(*back), rgb);
}

TEST(ImageSave, TgaBytes) {
  ImageFolder folder("save_tga");
  std::unique_ptr<CImage> image = imageFrom(2, 1, true, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(imageSave(*image, folder.base + "a.tga"));
  // After the header, each RGBA pixel is written as its first three bytes in reverse order without
  // alpha: {1,2,3,4} becomes 3,2,1.
  const std::string expected = std::string("\0\0\2\0\0\0\0\0\0\0\0\0\2\0\1\0\x18\x20", 18) + "\3\2\1\7\6\5";
  EXPECT_EQ(fileBytes(folder.base + "a.tga"), expected);

  // The reader gives it back as RGBA with full alpha.
  FILE* f = std::fopen((folder.base + "a.tga").c_str(), "rb");
  ASSERT_TRUE(f);
  std::unique_ptr<CImage> back = imageReadTga(f);
  std::fclose(f);
  ASSERT_TRUE(back);
  // Reading the 24-bit file back restores the original order and sets alpha to 255.
  EXPECT_EQ(pixelsOf(*back), (std::vector<uint8_t>{1, 2, 3, 255, 5, 6, 7, 255}));
}

TEST(ImageSave, TgaReaderRowOrderAndRefusals) {
  ImageFolder folder("read_tga");
  auto read = [&](const std::string& bytes) {
    // Each call overwrites t.tga, so every read sees only the bytes it was given.
    std::ofstream(folder.base + "t.tga", std::ios::binary) << bytes;
    FILE* f = std::fopen((folder.base + "t.tga").c_str(), "rb");
    std::unique_ptr<CImage> image = imageReadTga(f);
    std::fclose(f);
    return image;
  };
  // 1 x 2, 32 bits, bottom row first, with a 3-byte id field.
  std::string header("\3\0\2\0\0\0\0\0\0\0\0\0\1\0\2\0\x20\0", 18);
  std::unique_ptr<CImage> image = read(header + "abc" + "\1\2\3\4" + "\5\6\7\x8");
  ASSERT_TRUE(image);
  // The pixel stored second comes out first. Within each pixel the first three bytes are reversed
  // and the fourth kept: 5,6,7,8 becomes 7,6,5,8.
  EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{7, 6, 5, 8, 3, 2, 1, 4}));
  // The header asks for two pixels but only one follows, so the read must fail rather than return
  // a partial image.
  EXPECT_FALSE(read(header + "abc" + "\1\2\3\4"));  // short
  std::string rle = header;
  // Setting header byte 2 to 10 must make the reader refuse the file.
  rle[2] = 10;
  EXPECT_FALSE(read(rle + "abc" + "\1\2\3\4\5\6\7\x8"));
  std::string sixteen = header;
  // A depth byte of 16 must also be refused.
  sixteen[16] = 16;
  EXPECT_FALSE(read(sixteen + "abc" + "\1\2\3\4"));
}

TEST(ImageSave, FailedWritesLeaveNoFileAndReportIt) {
  ImageFolder folder("save_fail");
  std::unique_ptr<CImage> image = imageFrom(2, 2, false, noise(12, 2));
  EXPECT_FALSE(imageSave(*image, folder.base + "missing/folder/a.png"));
  // Saving to a .bmp name must fail without creating the file.
  EXPECT_FALSE(imageSave(*image, folder.base + "a.bmp"));
  EXPECT_FALSE(std::filesystem::exists(folder.base + "a.bmp"));
  std::filesystem::create_directory(folder.base + "dir.png");
  EXPECT_FALSE(imageSave(*image, folder.base + "dir.png"));
  // A 70000-pixel-wide image must be refused as TGA and leave no file behind.
  std::unique_ptr<CImage> wide = imageFrom(70000, 1, false, std::vector<uint8_t>(70000 * 3));
  EXPECT_FALSE(imageSave(*wide, folder.base + "wide.tga"));
  EXPECT_FALSE(std::filesystem::exists(folder.base + "wide.tga"));
  // Only the folder's own entries remain: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.base), {}), 1);
}

TEST(ImageSave, AFileSizeLimitCutLeavesTheOldFile) {
  ImageFolder folder("save_fsize");
  const std::string path = folder.base + "shot.png";
  std::ofstream(path, std::ios::binary) << "old picture";
  std::unique_ptr<CImage> image = imageFrom(128, 128, false, noise(128 * 128 * 3, 3));

  bool written;
  {
    // The limit holds only inside this block. The save below must fail and keep the old contents.
    FileSizeLimit cut(4096);
    ASSERT_TRUE(cut.active);
    written = imageSave(*image, path);
  }

  EXPECT_FALSE(written);
  EXPECT_EQ(fileBytes(path), "old picture");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.base), {}), 1);
  // With the limit lifted, the same save succeeds and exceeds 4096 bytes, so the earlier failure
  // came from the limit.
  EXPECT_TRUE(imageSave(*image, path));
  EXPECT_GT(fileBytes(path).size(), 4096u);
}

}  // namespace
