// The virtual file system: mounting, lookup and listing order across archives, plain files and
// built-ins, remounting, names that would leave the base folder, fatal misuse, the built-in
// images, and loads racing with mounts on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/Strings.h"
#include "foundation/builtinFont.h"
#include "foundation/fileSystem.h"
#include "platform/Files.h"
#include "vfsTestUtil.h"

using namespace vfstest;

namespace {

using Buffer = std::unique_ptr<char[]>;

// Returns the loaded bytes as text. The length starts at 12345 so that a null result shows whether
// vfileLoad reset it: "<null>" when it came back 0, "<null with length>" when it did not.
std::string loadText(const std::string& name) {
  unsigned int length = 12345;
  Buffer data(vfileLoad(name, &length));
  if (!data) return length == 0 ? "<null>" : "<null with length>";
  return std::string(data.get(), length);
}

// Members are added in the order given, and either all of them are compressed or none are.
LumpackArchive archiveOf(std::vector<std::pair<std::string, std::string>> files, bool compress = false) {
  LumpackArchive a;
  for (auto& [name, text] : files) a.members.push_back(member(name, bytesOf(text), compress));
  return a;
}

// Each test resets the file system before and after it runs, so nothing carries over between
// tests. It gets a freshly emptied "vfs_base/" folder as its base, and log records the engine's
// lines for has/mentions checks.
class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    vfileResetForTests();
    base = freshFolder("vfs_base");
  }
  void TearDown() override { vfileResetForTests(); }

  // The file name is relative to the base folder.
  void pack(const std::string& file, const LumpackArchive& a) { writeArchive(base + file, a); }

  LogCapture log;
  std::string base;
};

TEST_F(FileSystemTest, LookupAndListingOrderAcrossArchivesPlainFilesAndBuiltins) {
  // Listing sorts case-insensitively: "a_first" mounts before "B_second"; the last mounted wins.
  pack("a_first.lumarch", archiveOf({{"data/script.js", "from A"}, {"data/only_a.js", "A only"},
                                     {"tex/UI/logo.png", "not the logo"}, {"data/sub/deep.js", "deep"}}));
  // Written compressed. Its member "data/" is listed like any other member, as the listing below
  // shows.
  pack("B_second.lumarch", archiveOf({{"data/script.js", "from B"}, {"data/", "named like the folder"}}, true));
  // Compared case-insensitively, "ignored" sorts after "B_second", so it would win if mounted. The
  // "from B" result below shows that this upper-case extension is not mounted.
  pack("ignored.LUMARCH", archiveOf({{"data/script.js", "never mounted"}}));
  // This file is on disk but never registered, which is why loading it below finds nothing.
  writeText(base + "data_plain.js", "plain");
  std::filesystem::create_directories(base + "data");
  writeText(base + "data/script.js", "plain shadowed");
  writeText(base + "data/loose.js", "loose");

  vfileInit(base);
  CVFileSystem* fs = vfileGetFileSystem();
  // These are registered after the archives mount, yet "data/script.js" still loads "from B": an
  // archive member takes precedence over a plain file of the same name.
  fs->addFile("data/script.js");
  fs->addFile("data/loose.js");

  EXPECT_EQ(loadText("data/script.js"), "from B");
  EXPECT_EQ(loadText("data/only_a.js"), "A only");
  EXPECT_EQ(loadText("data/loose.js"), "loose");
  EXPECT_EQ(loadText("data_plain.js"), "<null>");  // loose files are not part of the tree by themselves
  EXPECT_TRUE(log.has("!!! ", "vfileLoad: File 'data_plain.js' not found"));

  // One entry per source, duplicates kept. The registered plain files come first in registration
  // order, then each archive in mount order with its members in order. A's "data/sub/deep.js" is
  // absent, so members in deeper folders are not listed.
  EXPECT_EQ(vfileList("data/"), (std::vector<std::string>{"data/script.js", "data/loose.js", "data/script.js",
                                                          "data/only_a.js", "data/script.js", "data/"}));

  // Built-ins come first for loading and sizing and are never listed.
  unsigned int length = 0;
  // Archive A also holds this name with "not the logo", yet the bytes loaded equal the built-in's.
  Buffer logo(vfileLoad("tex/UI/logo.png", &length));
  ASSERT_NE(logo, nullptr);
  unsigned int builtinLength = 0;
  const char* builtin = vfileFindBuiltin("tex/UI/logo.png", &builtinLength);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(length, builtinLength);
  EXPECT_EQ(std::memcmp(logo.get(), builtin, length), 0);
  // The loaded buffer carries a zero byte just past its length.
  EXPECT_EQ(logo[length], 0);
  EXPECT_EQ(vfileSize("tex/UI/logo.png"), builtinLength);
  EXPECT_EQ(vfileList("tex/UI/"), (std::vector<std::string>{"tex/UI/logo.png"}));  // the archive's member only
  EXPECT_TRUE(vfileExists("tex/UI/logo.png"));   // through the archive
  // font.png exists only as a built-in, so a false here shows that vfileExists skips built-ins.
  EXPECT_FALSE(vfileExists("tex/UI/font.png"));  // built-ins are not consulted

  // 6 is the length of "from B", the winning member.
  EXPECT_EQ(vfileSize("data/script.js"), 6u);
  EXPECT_EQ(vfileSize("nowhere"), 0u);
  EXPECT_TRUE(log.has("!!! ", "vfileSize: File 'nowhere' not found"));
}

TEST_F(FileSystemTest, PlainFileIsFoundOnlyWhenNoArchiveHoldsTheName) {
  pack("one.lumarch", archiveOf({{"thumbnails/a.png", "archived"}}));
  std::filesystem::create_directories(base + "thumbnails");
  writeText(base + "thumbnails/a.png", "loose a");
  writeText(base + "thumbnails/b.png", "loose b");
  writeText(base + "thumbnails/.hidden", "hidden");
  vfileInit(base);
  CVFileSystem* fs = vfileGetFileSystem();
  // Registers the folder's files, except that ".hidden" stays out, as checked below.
  fs->addDirectory("thumbnails/");
  // The archived copy outranks the loose a.png, while b.png exists only loose.
  EXPECT_EQ(loadText("thumbnails/a.png"), "archived");
  EXPECT_EQ(loadText("thumbnails/b.png"), "loose b");
  EXPECT_FALSE(vfileExists("thumbnails/.hidden"));

  // Registering again replaces the record (and takes the new size).
  writeText(base + "thumbnails/b.png", "loose b, rewritten");
  // After this call b.png appears once in the listing, so the record was replaced, not added
  // again. a.png appears twice, as a plain file and as an archive member.
  fs->addFile("thumbnails/b.png");
  EXPECT_EQ(vfileList("thumbnails/"),
            (std::vector<std::string>{"thumbnails/a.png", "thumbnails/b.png", "thumbnails/a.png"}));
  // "loose b, rewritten" is 5+1+1+1+1+9 = 18 bytes.
  EXPECT_EQ(vfileSize("thumbnails/b.png"), 18u);
}

TEST_F(FileSystemTest, FolderNamedLikeAnArchiveIsNotMounted) {
  pack("a.lumarch", archiveOf({{"x", "a1"}}));
  // A folder whose name ends in the archive extension.
  ASSERT_TRUE(sysMakeDirectory(base + "x.lumarch"));
  vfileInit(base);
  EXPECT_EQ(vfileGetFileSystem()->getArchive(base + "x.lumarch"), nullptr);
  // The folder is rejected when it is opened, so no log line mentions the magic check.
  EXPECT_TRUE(log.has("!!! ", "CVFileArchive couldn't open archive '" + base + "x.lumarch'")) << log.text();
  EXPECT_FALSE(log.mentions("[magic]")) << log.text();
  // The real archive beside it still mounts.
  EXPECT_EQ(loadText("x"), "a1");
}

TEST_F(FileSystemTest, MountingRemovingAndReloading) {
  pack("a.lumarch", archiveOf({{"x", "a1"}}));
  pack("b.lumarch", archiveOf({{"x", "b1"}}));
  // The magic is zeroed so that reading rejects this archive with the "[magic]" message.
  pack("broken.lumarch", [] {
    LumpackArchive a = archiveOf({{"x", "broken"}});
    a.magic = 0;
    return a;
  }());
  vfileInit(base);
  CVFileSystem* fs = vfileGetFileSystem();
  EXPECT_EQ(fs->getBaseDir(), base);
  EXPECT_NE(fs->getArchive(base + "a.lumarch"), nullptr);
  EXPECT_NE(fs->getArchive(base + "b.lumarch"), nullptr);
  EXPECT_EQ(fs->getArchive(base + "broken.lumarch"), nullptr);
  EXPECT_TRUE(log.has("!!! ", "CVFileArchive invalid archive '" + base + "broken.lumarch' [magic]"));
  // b.lumarch mounts after a.lumarch in name order, so its "x" wins.
  EXPECT_EQ(loadText("x"), "b1");

  log.clear();
  // A second add only warns. The mount order stays the same, and the two-entry listing below shows
  // the archive was not added twice.
  fs->addArchive(base + "a.lumarch");
  EXPECT_TRUE(log.has("warn", "Archive " + base + "a.lumarch has already been added!"));
  EXPECT_EQ(loadText("x"), "b1");
  EXPECT_EQ(vfileList("").size(), 2u);

  // Reloading reads the files again and keeps the mount order.
  pack("a.lumarch", archiveOf({{"x", "a2"}, {"y", "new in a"}}));
  pack("b.lumarch", archiveOf({{"x", "b2"}}));
  log.clear();
  fs->reloadArchives();
  EXPECT_TRUE(log.has("    ", "Removing archive " + base + "a.lumarch"));
  EXPECT_TRUE(log.has("    ", "Reloading archive " + base + "b.lumarch"));
  // b still wins and a's new member "y" is visible, so the reload kept both archives in their old
  // order.
  EXPECT_EQ(loadText("x"), "b2");
  EXPECT_EQ(loadText("y"), "new in a");

  fs->removeArchive(base + "b.lumarch");
  EXPECT_EQ(loadText("x"), "a2");
  fs->removeArchive(base + "b.lumarch");  // nothing mounted by that path: nothing happens
  // getFullPath prefixes the base folder, giving the same path that was removed.
  fs->addArchive(fs->getFullPath("b.lumarch"));
  EXPECT_EQ(loadText("x"), "b2");  // mounted last: highest priority again
  vfileShutdown();
  // After shutdown, even getting the file system raises the fatal error.
  EXPECT_TRUE(raisesFatal([&] { vfileGetFileSystem(); })) << "no file system after shutdown";
}

TEST_F(FileSystemTest, ChecksumFailureAndSizeCorrectionThroughTheFileSystem) {
  LumpackArchive a = archiveOf({{"bad", "bad bytes"}, {"eight", "12345678"}});
  // Forces the stored checksum to disagree with the bytes, so loading must fail the CRC check.
  a.members[0].crc = 1;
  // The header claims 10 bytes for an 8-byte member.
  a.members[1].size = 10;
  pack("a.lumarch", a);
  vfileInit(base);
  EXPECT_EQ(loadText("bad"), "<null>");
  EXPECT_TRUE(log.has("!!! ", "CVFile::loadFile CRC check fail"));
  // A checksum failure must not be reported as a missing file.
  EXPECT_FALSE(log.mentions("not found"));

  // Before loading, the size comes from the header (10). Loading corrects it to the real 8.
  EXPECT_EQ(vfileSize("eight"), 10u);
  EXPECT_EQ(loadText("eight"), "12345678");
  EXPECT_EQ(vfileSize("eight"), 8u);
}

TEST_F(FileSystemTest, NamesNeverLeaveTheBaseFolder) {
  struct Row {
    const char* name;
    bool plain;
  };
  const Row rows[] = {
      {"thumbnails/a.png", true}, {"a..b/c", true},     {"./x", true},          {"..", false},
      {"../x", false},            {"a/../../x", false}, {"a\\..\\x", false},    {"/etc/passwd", false},
      {"\\x", false},             {"C:/x", false},      {"C:x", false},         {"", false},
      {"a/..", false},            {"...", true},
  };
  // Refused: any ".." component, separated by either slash, a leading slash or backslash, a drive
  // letter with or without a slash, and the empty name. ".." inside a component ("a..b") and "..."
  // are allowed.
  for (const Row& r : rows) EXPECT_EQ(vfileIsPlainName(r.name), r.plain) << r.name;

  // Written relative to the working folder, so it sits next to vfs_base and is reachable as
  // "../outside.txt".
  writeText("outside.txt", "outside");
  vfileInit(base);
  CVFileSystem* fs = vfileGetFileSystem();
  // A refused name gives an empty full path.
  EXPECT_EQ(fs->getFullPath("../outside.txt"), "");
  EXPECT_EQ(fs->getFullPath("scenes.lumarch"), base + "scenes.lumarch");
  fs->addFile("../outside.txt");
  // Both calls are refused; the warning checked below names the file.
  fs->addDirectory("../");
  EXPECT_TRUE(log.has("warn", "CVFileSystem refused a name outside the base directory '../outside.txt'"));
  EXPECT_FALSE(vfileExists("../outside.txt"));
  EXPECT_TRUE(vfileList("../").empty());
}

TEST_F(FileSystemTest, MisuseIsFatal) {
  // Before vfileInit, each of these calls raises the fatal error.
  EXPECT_TRUE(raisesFatal([&] { vfileGetFileSystem(); }));
  EXPECT_TRUE(raisesFatal([&] { vfileLoad("x", nullptr); }));
  EXPECT_TRUE(raisesFatal([&] { vfileShutdown(); }));
  // A base folder without a trailing "/" is fatal.
  EXPECT_TRUE(raisesFatal([&] { vfileInit("no_slash"); }));
  // Clears whatever the failed calls left, so the next init starts from nothing.
  vfileResetForTests();
  vfileInit(base);
  // Initialising a second time is fatal.
  EXPECT_TRUE(raisesFatal([&] { vfileInit(base); }));
  EXPECT_TRUE(log.has("ERR ", "CVFileSystem not initialised"));
  EXPECT_TRUE(log.has("ERR ", "ASSERT FAILED AT"));
}

// Reads the PNG header fields: width, height, bit depth, colour type.
struct PngHeader {
  uint32_t width, height;
  int depth, colourType;
};

// The signature takes 8 bytes, then IHDR's length (4) and type at 12, width at 16, height at 20,
// depth at 24 and colour type at 25. A whole IHDR chunk ends at byte 33.
PngHeader pngHeader(const char* data, unsigned int length) {
  // Big-endian read: the bytes 00 00 02 00 give 512.
  auto be32 = [&](int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  EXPECT_GT(length, 33u);
  EXPECT_EQ(std::memcmp(data, "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(data + 12, "IHDR", 4), 0);
  return {be32(16), be32(20), static_cast<unsigned char>(data[24]), static_cast<unsigned char>(data[25])};
}

TEST(BuiltinFiles, FontAndLogoAreRgbaPngsOfTheirSizes) {
  unsigned int length = 0;
  const char* font = vfileFindBuiltin("tex/UI/font.png", &length);
  ASSERT_NE(font, nullptr);
  PngHeader f = pngHeader(font, length);
  EXPECT_EQ(f.width, 512u);
  EXPECT_EQ(f.height, 512u);
  EXPECT_EQ(f.depth, 8);
  EXPECT_EQ(f.colourType, 6);  // RGBA
  const char* logo = vfileFindBuiltin("tex/UI/logo.png", &length);
  ASSERT_NE(logo, nullptr);
  PngHeader l = pngHeader(logo, length);
  EXPECT_EQ(l.width, 256u);
  EXPECT_EQ(l.height, 256u);
  EXPECT_EQ(l.colourType, 6);
  // Lookup is case-sensitive, and a miss sets the length to 0.
  EXPECT_EQ(vfileFindBuiltin("tex/UI/Font.png", &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(BuiltinFiles, GlyphWidthTableFollowsTheDisplaysRules) {
  // 16 cells across and 16 down make the 256 glyphs checked below.
  static_assert(FONT_ATLAS_SIZE == 16 * FONT_CELL_SIZE);
  float widest = 0;
  for (int c = 0; c < 256; ++c) {
    float w = fontGlyphWidths[c];
    EXPECT_GE(w, 0.0f) << c;
    EXPECT_LE(w, 0.75f) << c;
    // Every width is a whole number of 32nds: 0.5625 * 32 = 18.
    EXPECT_EQ(w * 32, static_cast<float>(static_cast<int>(w * 32))) << "not a whole pixel at " << c;
    // Tab, line feed and carriage return are zero width. Other control codes, and 128 to 159, take
    // 18/32.
    if (c == 9 || c == 10 || c == 13) {
      EXPECT_EQ(w, 0.0f) << c;
    } else if (c < 32 || (c >= 128 && c < 160)) {
      EXPECT_EQ(w, 0.5625f) << c;
    }
    widest = std::max(widest, w);
  }
  // 7/32 for space and 13/32 for every digit.
  EXPECT_EQ(fontGlyphWidths[' '], 0.21875f);
  for (int c = '0'; c <= '9'; ++c) EXPECT_EQ(fontGlyphWidths[c], 0.40625f) << c;
  EXPECT_GT(fontGlyphWidths['W'], fontGlyphWidths['i']);
  EXPECT_LE(widest, 0.75f);
}

// The loader thread keeps loading while this thread mounts, removes and reloads: every load is
// whole (one of the archives' versions of the file) or null, never torn or a crash.
TEST_F(FileSystemTest, LoadsStayWholeWhileArchivesComeAndGo) {
  // The two versions differ in length and content, so a load mixing them matches neither.
  const std::string bigA(200000, 'a'), bigB(150000, 'b');
  pack("a.lumarch", archiveOf({{"tex/big.bin", bigA}, {"data/x.js", "A"}}, true));
  pack("b.lumarch", archiveOf({{"tex/big.bin", bigB}, {"data/x.js", "B"}}));
  // Stops log lines from being written to the file while the race runs.
  logResetForTests();  // the race logs "not found" many times; keep it out of the file
  vfileInit(base);
  CVFileSystem* fs = vfileGetFileSystem();

  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, missing{0}, torn{0};
  std::thread loader([&] {
    logGuard([&] {
      while (!stop) {
        for (const char* name : {"tex/big.bin", "data/x.js"}) {
          unsigned int length = 0;
          Buffer data(vfileLoad(name, &length));
          // Counted as missing: this happens while neither archive holds the name.
          if (!data) {
            ++missing;
            continue;
          }
          std::string got(data.get(), length);
          bool ok = got == bigA || got == bigB || got == "A" || got == "B";
          ok ? ++whole : ++torn;
        }
      }
    });
  });
  // Each of the 40 rounds remounts b. Every 4th round also reloads, and every 8th unmounts both
  // archives and mounts them again in the same order.
  for (int round = 0; round < 40; ++round) {
    fs->removeArchive(base + "b.lumarch");
    fs->addArchive(base + "b.lumarch");
    if (round % 4 == 0) fs->reloadArchives();
    if (round % 8 == 0) {
      fs->removeArchive(base + "a.lumarch");
      fs->removeArchive(base + "b.lumarch");
      fs->addArchive(base + "a.lumarch");
      fs->addArchive(base + "b.lumarch");
    }
  }
  while (whole.load() < 20) std::this_thread::yield();
  stop = true;
  loader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(whole.load(), 0);
  // Both archives end mounted with b last, so b's "B" wins.
  EXPECT_EQ(loadText("data/x.js"), "B");
}

}  // namespace
