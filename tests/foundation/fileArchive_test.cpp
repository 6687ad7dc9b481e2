// Content archives: the scrambling key, round trips through the writer, the index reader's edge
// cases, member loading with its size and checksum rules, and hostile indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "foundation/Strings.h"
#include "foundation/fileArchive.h"
#include "vfsTestUtil.h"

using namespace vfstest;

namespace {

using Buffer = std::unique_ptr<char[]>;

// Copies n bytes of a loaded buffer into a byte vector, so loaded content compares with the
// member's source bytes, zeros included.
LumpackBytes contents(const char* buffer, size_t n) {
  return LumpackBytes(reinterpret_cast<const uint8_t*>(buffer), reinterpret_cast<const uint8_t*>(buffer) + n);
}

// Each test gets a fresh folder for its archives and a LogCapture of what is logged. TearDown
// calls vfileResetForTests after every test, including those that change the member limit.
class FileArchiveTest : public ::testing::Test {
protected:
  void SetUp() override { dir = freshFolder("archives"); }
  void TearDown() override { vfileResetForTests(); }

  // Writes the archive into the test's folder and returns the full path that CVFileArchive opens.
  std::string write(const std::string& name, const LumpackArchive& archive) {
    return writeArchive(dir + name, archive);
  }

  LogCapture log;
  std::string dir;
};

TEST(Scrambling, KeyAndRegisterFollowTheFormat) {
  // The start value is part of the format: archives written before must stay readable.
  EXPECT_EQ(vfileCalcKey(""), VFILE_KEY_START);
  // For a one-character name, the 8-bit start value is rotated left by one bit and XORed with that
  // character. The empty name leaves the start value as it is.
  EXPECT_EQ(vfileCalcKey("a"), static_cast<uint8_t>(((VFILE_KEY_START << 1) | (VFILE_KEY_START >> 7)) ^ 'a'));

  uint8_t data[3] = {0x10, 0x20, 0x30};
  vfileScramble(data, 3, 0x81);
  // stored0 = 0x10 ^ 0x81; reg = rotl(0x81) ^ 0x10 = 0x03 ^ 0x10 = 0x13; stored1 = 0x20 ^ 0x13;
  // reg = rotl(0x13) ^ 0x20 = 0x26 ^ 0x20 = 0x06; stored2 = 0x30 ^ 0x06.
  EXPECT_EQ(data[0], 0x91);
  EXPECT_EQ(data[1], 0x33);
  EXPECT_EQ(data[2], 0x36);
}

// For lengths on both sides of 8 and 16 and keys 0, 0x5A and 0xFF, unscrambling in place and
// unscrambling into a separate buffer must both restore the plain bytes.
TEST(Scrambling, OnePassCopyMatchesTheRunningKeyAtEveryLength) {
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1000u, 4099u}) {
    for (uint8_t key : {0x00, 0x5A, 0xFF}) {
      LumpackBytes plain = randomBytes(n, static_cast<uint32_t>(n * 31 + key));
      LumpackBytes stored = plain;
      vfileScramble(stored.data(), n, key);
      LumpackBytes inPlace = stored;
      vfileUnscramble(inPlace.data(), n, key);
      LumpackBytes copied(n);
      vfileUnscrambleCopy(stored.data(), copied.data(), n, key);
      EXPECT_EQ(inPlace, plain) << "length " << n;
      EXPECT_EQ(copied, plain) << "length " << n << " key " << int(key);
    }
  }
}

// Covers stored and compressed members, both kinds empty, every byte value, and 300000 random
// bytes. Each member is read once after loadToMemory and once from the file, checking flags,
// name-derived key, size, content and trailing zero.
TEST_F(FileArchiveTest, RoundTripsThroughTheWriter) {
  LumpackBytes everyByte(512);
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<uint8_t>(i);
  LumpackArchive a;
  a.members = {member("scenes/list.xml", bytesOf("<scenes/>")),
               member("data/script.js", bytesOf(std::string(5000, 'x') + "tail"), true),
               member("bin/stored", everyByte), member("bin/packed", everyByte, true),
               member("empty/stored", {}), member("empty/packed", {}, true),
               member("big/random", randomBytes(300000, 7), true)};
  std::string path = write("round.lumarch", a);

  for (bool inMemory : {true, false}) {
    CVFileArchive archive(nullptr, path);
    ASSERT_TRUE(archive.isValid());
    if (inMemory) {
      ASSERT_TRUE(archive.loadToMemory());
    }
    ASSERT_EQ(archive.getMembers().size(), a.members.size());
    for (const LumpackMember& m : a.members) {
      CVFile* f = archive.findFile(m.name);
      ASSERT_NE(f, nullptr) << m.name;
      EXPECT_EQ(f->getFlags(), m.compress ? VFILE_FLAG_COMPRESSED : 0u);
      EXPECT_EQ(f->getKey(), vfileCalcKey(m.name));
      Buffer data(f->loadFile());
      ASSERT_NE(data, nullptr) << m.name;
      EXPECT_EQ(f->getSize(), m.data.size());
      EXPECT_EQ(contents(data.get(), f->getSize()), m.data) << m.name;
      EXPECT_EQ(data[f->getSize()], 0) << "trailing zero of " << m.name;
    }
  }
  // No line containing "!!!", the prefix the failures below are logged with, may appear.
  EXPECT_FALSE(log.mentions("!!!"));
}

// The index reader's edge cases; each row builds an archive and says what the reader makes of it.
struct HeaderCase {
  const char* what;
  LumpackArchive archive;
  bool valid;
  size_t members;
  const char* message;  // a level-5 message expected in the log, or null
};

// Builds an entry's first eight bytes: flags, then name length, each written least significant
// byte first. For example, a name length of 2048 becomes 00 08 00 00.
LumpackBytes entryHead(uint32_t flags, uint32_t fnlength) {
  LumpackBytes b;
  for (uint32_t v : {flags, fnlength})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

std::vector<HeaderCase> headerCases() {
  std::vector<HeaderCase> cases;
  auto one = [] {
    LumpackArchive a;
    a.members = {member("a.txt", bytesOf("alpha"))};
    return a;
  };
  {
    LumpackArchive a = one();
    a.magic = 0x12345678;
    cases.push_back({"wrong magic", a, false, 0, "[magic] 0x12345678 vs 0x375A574B"});
  }
  {
    LumpackArchive a = one();
    a.truncateTo = 6;
    // A file too short to hold the magic is still refused by the magic check.
    cases.push_back({"6-byte file", a, false, 0, "[magic] 0x1500DEAD vs 0x375A574B"});
  }
  {
    LumpackArchive a = one();
    a.version = 0x32302E31;  // "1.02"
    cases.push_back({"wrong version", a, false, 0, "wrong version of archive"});
  }
  {
    LumpackArchive a = one();
    // Ten bytes end inside the file count, the last field of the 12-byte header, and the count is
    // then reported as 00000000.
    a.truncateTo = 10;
    cases.push_back({"short filecount", a, false, 0, "[filecount] 00000000"});
  }
  {
    LumpackArchive a = one();
    a.filecount = 0;
    cases.push_back({"filecount 0", a, false, 0, "[filecount] 00000000"});
  }
  {
    LumpackArchive a = one();
    // Accepted counts end at 65536: 0 and 65537 are refused, while 65536 empty members load.
    a.filecount = 65537;
    cases.push_back({"filecount 65537", a, false, 0, "[filecount] 00010001"});
  }
  {
    LumpackArchive a;
    for (int i = 0; i < 65536; ++i) a.members.push_back(member(std::string("f").append(std::to_string(i)), {}));
    cases.push_back({"filecount 65536", a, true, 65536, nullptr});
  }
  {
    LumpackArchive a;
    a.members = {member(std::string(2047, 'n'), bytesOf("long name"))};
    cases.push_back({"fnlength 2047", a, true, 1, nullptr});
  }
  // A name length of 2047 is taken. 0 or 2048 drops only that entry, logs the fnlength failure and
  // leaves the archive valid with the one following member.
  for (uint32_t bad : {0u, 2048u}) {
    // The dropped entry's head is followed directly by a sound entry, which is read next.
    LumpackArchive a;
    LumpackMember broken = member("", {});
    broken.rawEntry = entryHead(0, bad);
    a.members = {broken, member("next", bytesOf("ok"))};
    cases.push_back({bad ? "fnlength 2048" : "fnlength 0", a, true, 1, "CVFile::loadHeader invalid archive [fnlength]"});
  }
  {
    // The file ends right after the index (empty member); the count claims one entry more.
    LumpackArchive a;
    a.members = {member("only", {})};
    a.filecount = 2;
    cases.push_back({"one entry missing", a, true, 1, "CVFile::loadHeader invalid archive [fileFlags]"});
    a.filecount = 3;
    cases.push_back({"two entries missing", a, false, 0, "[feof]"});
  }
  {
    LumpackArchive a;
    a.members = {member("truncated-name", {})};
    // 12 + 8 + 4 is the header, one entry head and 4 of the 14 name bytes. 12 + 8 + 14 + 10 keeps
    // the whole name and 10 bytes of the fields after it. Both leave the archive valid but empty.
    a.truncateTo = 12 + 8 + 4;
    cases.push_back({"name cut short", a, true, 0, "CVFile::loadHeader invalid archive [feof]"});
    a.truncateTo = 12 + 8 + 14 + 10;
    cases.push_back({"fields cut short", a, true, 0, "CVFile::loadHeader invalid archive [feof2]"});
  }
  return cases;
}

// Every row rewrites the same file and clears the log. The four-space "Loading archive" line is
// expected whether or not the archive is accepted.
TEST_F(FileArchiveTest, IndexEdgeCases) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.what);
    log.clear();
    std::string path = write("edge.lumarch", c.archive);
    CVFileArchive archive(nullptr, path);
    EXPECT_EQ(archive.isValid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(archive.getMembers().size(), c.members);
    }
    if (c.message) {
      EXPECT_TRUE(log.has("!!! ", c.message)) << log.text();
    } else {
      EXPECT_FALSE(log.mentions("!!!")) << log.text();
    }
    EXPECT_TRUE(log.has("    ", "Loading archive '" + path + "'"));
  }
}

TEST_F(FileArchiveTest, MissingArchiveFile) {
  // A missing archive file leaves the archive invalid and logs the path it tried.
  CVFileArchive archive(nullptr, dir + "absent.lumarch");
  EXPECT_FALSE(archive.isValid());
  EXPECT_TRUE(log.has("!!! ", "CVFileArchive couldn't open archive '" + dir + "absent.lumarch'"));
}

TEST_F(FileArchiveTest, FindingMembers) {
  LumpackArchive a;
  // Two members share "scenes/a.xml", one is named "scenes/" itself, and one lies a folder deeper.
  a.members = {member("scenes/", bytesOf("dir-named")), member("scenes/a.xml", bytesOf("first")),
               member("scenes/sub/b.xml", bytesOf("deep")), member("scenes/a.xml", bytesOf("second")),
               member("top.xml", bytesOf("top")), member("scenes/c.js", bytesOf("script"))};
  CVFileArchive archive(nullptr, write("find.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());

  // findFile matches the whole name exactly, letter case included, and of duplicates returns the
  // first, here "first".
  CVFile* first = archive.findFile("scenes/a.xml");
  ASSERT_NE(first, nullptr);
  Buffer data(first->loadFile());
  EXPECT_STREQ(data.get(), "first");
  EXPECT_EQ(archive.findFile("Scenes/a.xml"), nullptr);  // case-sensitive
  EXPECT_EQ(archive.findFile("scenes/a.xm"), nullptr);

  auto names = [](const std::vector<CVFile*>& files) {
    std::vector<std::string> out;
    for (CVFile* f : files) out.push_back(f->getName());
    return out;
  };
  std::vector<CVFile*> found;
  // A folder prefix returns, in index order, the names directly inside it, including duplicates
  // and the "scenes/" entry but not "scenes/sub/b.xml". The empty prefix returns only names
  // without a slash.
  archive.findFiles("scenes/", found);
  EXPECT_EQ(names(found), (std::vector<std::string>{"scenes/", "scenes/a.xml", "scenes/a.xml", "scenes/c.js"}));
  found.clear();
  archive.findFiles("", found);
  EXPECT_EQ(names(found), (std::vector<std::string>{"top.xml"}));
  found.clear();
  // Same folder rule, then only names ending in ".xml" are kept.
  archive.findFilesByExtension("scenes/", ".xml", found);
  EXPECT_EQ(names(found), (std::vector<std::string>{"scenes/a.xml", "scenes/a.xml"}));
}

// The index claims 10 bytes for 8 stored bytes, and getSize reports 10 until the first load. That
// load returns the 8 bytes, logs the mismatch and corrects the size to 8, so a second load logs
// nothing.
TEST_F(FileArchiveTest, StoredSizeMismatchIsCorrectedOnce) {
  LumpackMember m = member("eight", bytesOf("12345678"));
  m.size = 10;
  LumpackArchive a;
  a.members = {m};
  CVFileArchive archive(nullptr, write("size.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());
  CVFile* f = archive.findFile("eight");
  EXPECT_EQ(f->getSize(), 10u);
  Buffer first(f->loadFile());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f->getSize(), 8u);
  EXPECT_STREQ(first.get(), "12345678");
  EXPECT_TRUE(log.has("!!! ", "archived size doesn't match for uncompressed file eight - 10 v 8"));
  log.clear();
  Buffer second(f->loadFile());
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(log.mentions("doesn't match"));
}

// The data inflates to 20 bytes fewer than the declared size. The load keeps the declared size
// with the gap zero-filled, so a checksum computed over the zero-padded bytes passes and no size
// mismatch is logged.
TEST_F(FileArchiveTest, ShortInflateCountsMissingBytesAsZero) {
  LumpackBytes data = bytesOf("compressed but shorter than claimed");
  LumpackBytes padded = data;
  padded.resize(data.size() + 20, 0);
  LumpackMember m = member("short", data, true);
  m.size = static_cast<uint32_t>(padded.size());
  m.crc = crcCalc(padded.data(), static_cast<int>(padded.size()), 0);
  LumpackArchive a;
  a.members = {m};
  CVFileArchive archive(nullptr, write("short.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());
  CVFile* f = archive.findFile("short");
  Buffer out(f->loadFile());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(contents(out.get(), f->getSize()), padded);
  EXPECT_FALSE(log.mentions("size mismatch"));
}

// An empty member has checksum 0 and loads as a buffer holding only the terminating zero.
TEST_F(FileArchiveTest, EmptyMemberIsOneZeroByte) {
  LumpackArchive a;
  a.members = {member("none", {})};
  CVFileArchive archive(nullptr, write("empty.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());
  CVFile* f = archive.findFile("none");
  EXPECT_EQ(f->getCrc(), 0u);
  Buffer out(f->loadFile());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(f->getSize(), 0u);
  EXPECT_EQ(out[0], 0);
}

TEST_F(FileArchiveTest, ChecksumFailureGivesNull) {
  // A wrong checksum makes loadFile return null and log the CRC failure, for stored and compressed
  // members alike.
  for (bool compress : {false, true}) {
    LumpackMember m = member("bad", bytesOf("payload"), compress);
    m.crc = 0xDEADBEEF;
    LumpackArchive a;
    a.members = {m};
    CVFileArchive archive(nullptr, write("crc.lumarch", a));
    ASSERT_TRUE(archive.loadToMemory());
    log.clear();
    EXPECT_EQ(archive.findFile("bad")->loadFile(), nullptr);
    EXPECT_TRUE(log.has("!!! ", "CVFile::loadFile CRC check fail"));
  }
}

// Indexes that point anywhere: every row must load as null after a level-5 message, with the
// image in memory and without it, and never touch memory outside the buffers.
struct HostileCase {
  const char* what;
  bool compress;
  // The offset, stored length and size a row damages. The loop copies all three into the victim's
  // index entry.
  std::optional<uint32_t> offset, storedLength, size;
  const char* message;
};

TEST_F(FileArchiveTest, HostileIndexesFailCleanly) {
  // In "span wraps 32 bits", 0xFFFFFFF0 + 0x20 is 0x100000010, which does not fit in 32 bits and
  // truncates to 0x10.
  const HostileCase cases[] = {
      {"offset past the end", false, 0x00100000, {}, {}, "archive not long enough"},
      {"offset at the very end", false, 0xFFFFFFFF, {}, {}, "archive not long enough"},
      {"span wraps 32 bits", false, 0xFFFFFFF0, 0x20, 0x20, "archive not long enough"},
      {"stored length runs past the end", false, {}, 0x7FFFFFF0, 0x7FFFFFF0, "archive not long enough"},
      {"stored length 4 GiB", false, {}, 0xFFFFFFFF, {}, "absurd"},
      {"compressed size 4 GiB", true, {}, {}, 0xFFFFFFFF, "absurd"},
      {"compressed size beyond deflate's ratio", true, {}, {}, 0x10000000, "absurd"},
      {"compressed span past the end", true, 0x7FFFFF00, {}, {}, "archive not long enough"},
      {"compressed garbage", true, {}, {}, 50000, "CRC check fail"},
  };
  // The guards behind the member limit, reached with the limit out of the way.
  vfileSetMemberLimit(UINT64_MAX);  // TearDown puts it back
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    LumpackMember m = member("victim", bytesOf("some honest bytes of content"), c.compress);
    m.offset = c.offset;
    m.storedLength = c.storedLength;
    m.size = c.size;
    // Sixty-four random bytes replace the compressed data, and the declared 50000 bytes is not
    // refused as absurd, so the failure is reached at the checksum.
    if (std::string(c.what) == "compressed garbage") m.stored = randomBytes(64, 3);
    LumpackArchive a;
    a.members = {m, member("neighbour", bytesOf("fine"))};
    std::string path = write("hostile.lumarch", a);
    for (bool inMemory : {true, false}) {
      CVFileArchive archive(nullptr, path);
      ASSERT_TRUE(archive.isValid());
      if (inMemory) archive.loadToMemory();
      log.clear();
      EXPECT_EQ(archive.findFile("victim")->loadFile(), nullptr);
      EXPECT_TRUE(log.has("!!! ", c.message)) << log.text();
      // A damaged member's line names the member and the archive it came from.
      if (std::string(c.message) != "absurd") {
        EXPECT_TRUE(log.has("!!! ", "Member 'victim' of archive '" + path + "' is damaged")) << log.text();
      }
      // The neighbour must still load after the victim fails, in both modes.
      Buffer fine(archive.findFile("neighbour")->loadFile());
      ASSERT_NE(fine, nullptr);
      EXPECT_STREQ(fine.get(), "fine");
    }
  }
}

TEST_F(FileArchiveTest, DeflateAtItsLimitIsNotRefused) {
  // Long zero runs compress about as far as deflate goes; they must still load.
  LumpackArchive a;
  a.members = {member("zeros", LumpackBytes(8 << 20, 0), true)};
  CVFileArchive archive(nullptr, write("zeros.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());
  CVFile* f = archive.findFile("zeros");
  // Requires a stored length more than 1000 times smaller than the unpacked size. The absurd-size
  // check must accept such a ratio, and the member still loads in full.
  ASSERT_LT(static_cast<uint64_t>(f->getStoredLength()) * 1000, f->getSize());
  Buffer out(f->loadFile());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(f->getSize(), 8u << 20);
}

// A member larger than the member limit is refused before anything is allocated or inflated, with
// a line naming the member and its archive; one at the limit loads. Both storage kinds, with the
// image in memory and read from the file.
TEST_F(FileArchiveTest, MembersAboveTheLimitAreRefusedBeforeInflating) {
  struct Case {
    const char* what;
    size_t bytes;
    bool compress;
    bool loads;
  };
  const Case cases[] = {
      {"compressed at the limit", 4096, true, true},
      {"stored at the limit", 4096, false, true},
      {"compressed one byte more", 4097, true, false},
      {"stored one byte more", 4097, false, false},
  };
  // At a limit of 4096, members of exactly 4096 bytes load. 4097 bytes is refused with exactly one
  // line naming member, archive, size and limit, whether the member is stored or compressed, in
  // memory or read from the file.
  vfileSetMemberLimit(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LumpackArchive a;
    a.members = {member("scenes/list.xml", LumpackBytes(c.bytes, 0), c.compress)};
    const std::string path = write("limit.lumarch", a);
    for (bool inMemory : {true, false}) {
      CVFileArchive archive(nullptr, path);
      if (inMemory) {
        ASSERT_TRUE(archive.loadToMemory());
      }
      log.clear();
      Buffer out(archive.findFile("scenes/list.xml")->loadFile());
      ASSERT_EQ(out != nullptr, c.loads) << log.text();
      if (c.loads) continue;
      EXPECT_EQ(log.lines(), std::vector<std::string>{"!!! : CVFile::loadFile 'scenes/list.xml' in archive '" + path +
                                                      "' refused: 4097 bytes unpacked, more than the 4096 a "
                                                      "member may have"});
    }
  }
  // Restores the default limit before the oversized-member check below.
  vfileSetMemberLimit(VFILE_MEMBER_LIMIT);

  // At the default limit: a member declaring 2 000 000 000 bytes from 1.95 MB (inside deflate's
  // ratio) is refused at once, without its buffer.
  LumpackMember bomb = member("data/script.js", bytesOf("x"), true);
  bomb.stored = randomBytes(1950000, 7);
  bomb.storedLength = 1950000;
  // 2000000000 / 1950000 is about 1026 to 1. The expected line is the member-limit refusal quoting
  // the declared size, so the default limit lies below two billion bytes.
  bomb.size = 2000000000;
  LumpackArchive a;
  a.members = {bomb};
  CVFileArchive archive(nullptr, write("bomb.lumarch", a));
  ASSERT_TRUE(archive.loadToMemory());
  log.clear();
  EXPECT_EQ(archive.findFile("data/script.js")->loadFile(), nullptr);
  EXPECT_TRUE(log.has("!!! ", "'data/script.js' in archive '" + dir + "bomb.lumarch' refused: 2000000000 bytes"))
      << log.text();
}

TEST_F(FileArchiveTest, VanishedArchiveFileIsNotFatal) {
  LumpackArchive a;
  a.members = {member("m", bytesOf("data"))};
  std::string path = write("gone.lumarch", a);
  // Without loadToMemory, each load reopens the archive by its path. Once the file is removed, the
  // load returns null and logs that path.
  CVFileArchive archive(nullptr, path);  // image not loaded: members are read from the file
  ASSERT_TRUE(archive.isValid());
  std::filesystem::remove(path);
  EXPECT_EQ(archive.findFile("m")->loadFile(), nullptr);
  EXPECT_TRUE(log.has("!!! ", "CVFile::loadFile couldn't open archive '" + path + "'"));
}

// A CVFile for a plain file records 4 bytes at construction. After the file grows, loadFile reads
// all 9 bytes, updates getSize and logs a warning instead of failing.
TEST_F(FileArchiveTest, PlainFileThatGrewLoadsAtItsNewSize) {
  writeText(dir + "thumb.png", "1234");
  CVFile f(nullptr, dir + "thumb.png");
  EXPECT_TRUE(f.isValid());
  EXPECT_EQ(f.getSize(), 4u);
  writeText(dir + "thumb.png", "123456789");
  Buffer data(f.loadFile());
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data.get(), "123456789");
  EXPECT_EQ(f.getSize(), 9u);
  EXPECT_TRUE(log.has("warn", "CVFile::loadFile - file size has changed for '" + dir + "thumb.png'"));
}

}  // namespace
