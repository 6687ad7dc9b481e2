// Text, path and version helpers, the checksum, the OS file helpers and List.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Files.h"

namespace {

// Backslashes become forward slashes and a missing trailing slash is added. A path that already
// ends in a slash, such as "/" or "a/b/", is returned as given.
TEST(Strings, PathNormalise) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\data", "C:/data/"}, {"a/b/", "a/b/"}, {"a\\b\\", "a/b/"}, {"x", "x/"}, {"/", "/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(pathNormalise(in), out) << in;
}

TEST(Strings, CaseAndAffixes) {
  EXPECT_EQ(strToLower("MiXeD 123 \xC9Z"), "mixed 123 \xC9z");  // only ASCII letters change
  EXPECT_TRUE(strStartsWith("scenes/a.xml", "scenes/"));
  // An empty prefix or suffix matches any text. A prefix or suffix longer than the text never
  // matches, so "" with suffix "a" is false.
  EXPECT_TRUE(strStartsWith("abc", ""));
  EXPECT_FALSE(strStartsWith("ab", "abc"));
  EXPECT_TRUE(strEndsWith("base.lumarch", ".lumarch"));
  EXPECT_FALSE(strEndsWith("BASE.LUMARCH", ".lumarch"));  // case matters
  EXPECT_TRUE(strEndsWith("abc", ""));
  EXPECT_FALSE(strEndsWith("h", ".lumarch"));
  EXPECT_FALSE(strEndsWith("", "a"));
}

// The five XML special characters become their named entities. Every other byte is copied
// unchanged, including bytes above 0x7F, and empty input gives empty output.
TEST(Strings, EscapeXml) {
  EXPECT_EQ(strEscapeXml("a<b&c"), "a&lt;b&amp;c");
  EXPECT_EQ(strEscapeXml("\"'<>&"), "&quot;&apos;&lt;&gt;&amp;");
  EXPECT_EQ(strEscapeXml("plain \xE9 text"), "plain \xE9 text");
  EXPECT_EQ(strEscapeXml(""), "");
}

// "Yes", "TRUE" and "true" count as true, as does a string of decimal digits with at least one
// non-zero digit. Signs, spaces, trailing letters, words like "no" and the empty string give
// false.
TEST(Strings, ParseBool) {
  const std::pair<const char*, bool> cases[] = {
      {"Yes", true},
      {"TRUE", true},
      {"true", true},
      {"007", true},
      {"1", true},
      {"0", false},
      {"000", false},
      {"1a", false},
      {"", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"no", false},
      {"yes ", false},
      // Long digit strings: no overflow, no wrap to zero.
      {"4294967296", true},
      {"18446744073709551616", true},
      {"99999999999999999999999999999999", true},
      {"00000000000000000000000000000000", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strParseBool(text), expected) << '"' << text << '"';
}

// Each version is read as one decimal number, and the candidate must be strictly greater. So "1.7"
// beats 1.67, but "1.100" reads as 1.1 and loses. An equal version is not newer, and "" reads as
// 0, so "0.5" beats it. "2.0 beta" reads as 2.0, so "2.01" is newer.
TEST(Strings, VersionIsNewer) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"1.67", "1.68", true},  {"1.67", "1v68", true},  {"1.67", "v1.68", false},
      {"1.67", "1.7", true},   {"1.67", "1.100", false}, {"1.67", "1.67", false},
      {"1.68", "1.67", false}, {"", "0.5", true},       {"abc", "0", false},
      {"2.0 beta", "2.01", true},
      // Decimal numbers only: what is no decimal number reads as the one it starts with, or 0.
      {"1.67", "inf", false},  {"1.67", "nan", false},  {"1.67", "0x10", false},
      {"0x10", "0.5", true},   {"inf", "1.0", true},    {"1.67", "1e1", true},
      {"1.67", "2x", true},    {"1.67", "-inf", false}, {"0", "infinity", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(versionIsNewer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST(Strings, FileExtensionAndAbsolutePaths) {
  // The extension is the suffix from the last dot in the part before ';'. "tex/a.b.png;blur(2.5)"
  // gives ".png", while "noext;x.y" has no dot before ';' and gives "".
  EXPECT_EQ(strFileExtension("tex/a.b.png;blur(2.5)"), ".png");
  EXPECT_EQ(strFileExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(strFileExtension("noext;x.y"), "");
  EXPECT_FALSE(pathIsAbsoluteStub("/abs"));

  // A path is absolute when it starts with a slash or backslash, or with one letter, a colon and a
  // slash or backslash. "C:", "c:x", "ab:/" and a drive part later in the path are all relative.
  const std::pair<const char*, bool> cases[] = {
      {"C:/x", true},   {"C:\\x", true}, {"/x", true},     {"\\x", true},  {"x/C:/", false},
      {"ab:/", false},  {"", false},     {"C:", false},    {"c:x", false}, {"rel/path", false},
  };
  for (const auto& [path, absolute] : cases) EXPECT_EQ(osIsAbsolutePath(path), absolute) << path;
}

TEST(Strings, Utf16WithByteOrderMarkBecomes8Bit) {
  // After the 0xFF 0xFE mark the bytes are read as little-endian 16-bit units. 'h', 'i' and 0x00E9
  // fit in one byte and are copied; 0x20AC does not and becomes '_'.
  const unsigned char bytes[] = {0xFF, 0xFE, 'h', 0, 'i', 0, 0xE9, 0, 0xAC, 0x20, '!'};
  char* in = new char[sizeof bytes];
  std::memcpy(in, bytes, sizeof bytes);
  std::unique_ptr<char[]> out(strFromUtf16(in, sizeof bytes));  // odd trailing byte ignored
  EXPECT_STREQ(out.get(), "hi\xE9_");

  // Without the mark the input pointer itself is returned, so `same` takes ownership of `plain`
  // and frees it exactly once.
  char* plain = new char[3]{'a', 'b', 0};
  std::unique_ptr<char[]> same(strFromUtf16(plain, 2));
  EXPECT_EQ(same.get(), plain);
}

// In UTF-8 mode the XML reader takes a lead byte's whole sequence whatever follows: a text ending
// inside one would take it past the terminating zero, so that sequence is cut.
TEST(Strings, XmlReaderTextEndsOnNoIncompleteSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a>abc\xF0", "<a>abc"},
      {"<a>abc\xF0\x9F\x98", "<a>abc"},
      {"<a>abc\xE2\x82", "<a>abc"},
      {"<a>abc\xC3", "<a>abc"},
      {"\xF0\xC3", ""},                                 // a cut that leaves another
      {"ab\xE2\xF0\x9F", "ab"},
      {"<a>\xF0\x9F\x98\x80", "<a>\xF0\x9F\x98\x80"},  // whole sequences stay
      {"<a>\xE2\x82\xAC", "<a>\xE2\x82\xAC"},
      {"<a>\xC3\xA9", "<a>\xC3\xA9"},
      {"<a>\x80\xBF\xC0\xC1\xF5\xFF", "<a>\x80\xBF\xC0\xC1\xF5\xFF"},  // bytes it takes alone
      {"", ""},
      {std::string("<a>x\0\xC3\xA9", 7), "<a>x"},  // read up to its first zero, as the reader reads
      {std::string("<a>x\xE2\0\x82\xAC", 8), "<a>x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xmlReaderText(in), out) << in;
}

TEST(CrcCalc, KnownValues) {
  const unsigned char ff = 0xFF, x80 = 0x80, zero = 0;
  EXPECT_EQ(crcCalc(&ff, 1, 0), 0xFFFFFFFFu);  // bytes above 0x7F are sign-extended
  EXPECT_EQ(crcCalc(&x80, 1, 0), 0xFFFFFF80u);
  // Traced from seed 0: rotating 0 gives 0, ^0x61 gives 0x61. Rotating gives 0xC2, ^0x62 gives
  // 0xA0. Rotating gives 0x140, ^0x63 gives 0x123.
  EXPECT_EQ(crcCalc("abc", 3, 0), 0x123u);
  EXPECT_EQ(crcCalc("", 0, 7), 7u);
  // A zero or negative length reads nothing and returns the seed unchanged.
  EXPECT_EQ(crcCalc("abc", -5, 7), 7u);
  EXPECT_EQ(crcCalc(&zero, 1, 0x80000001u), 0x00000003u);  // the rotation wraps the top bit
  // Chaining with the previous value as seed equals one pass.
  const char text[] = "The quick brown fox jumps over the lazy dog";
  // 43 is the text's length without its terminating zero. Splitting it after 10 bytes and passing
  // the first result as the seed must reproduce the one-pass value.
  uint32_t whole = crcCalc(text, 43, 0x1234);
  EXPECT_EQ(crcCalc(text + 10, 33, crcCalc(text, 10, 0x1234)), whole);
}

// The checksum's definition, one byte at a time.
uint32_t crcReference(const unsigned char* p, int length, uint32_t seed) {
  uint32_t value = seed;
  // Each step rotates the value left by one bit and XORs in the byte widened through signed char.
  // The byte 0x80 therefore contributes 0xFFFFFF80, not 0x80.
  for (int i = 0; i < length; ++i)
    value = ((value << 1) | (value >> 31)) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
  return value;
}

// Seeds include 0 and a value with only the top bit set. Every length up to 300 is checked from
// offset 3, and lengths around 1024 plus the full 4999 from offset 1, so starts away from the
// buffer's start and uneven tails are both covered.
TEST(CrcCalc, MatchesTheByteByByteDefinitionAtEveryLengthAndOffset) {
  std::vector<unsigned char> data(5000);
  // A fixed-seed linear congruential step fills the data, taking the top eight bits of each state,
  // so every run checks the same bytes.
  uint32_t x = 99;
  for (unsigned char& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }
  for (uint32_t seed : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) {
    for (int length = 0; length <= 300; ++length)
      ASSERT_EQ(crcCalc(data.data() + 3, length, seed), crcReference(data.data() + 3, length, seed))
          << "length " << length << " seed " << seed;
    for (int length : {1023, 1024, 1025, 4999})
      ASSERT_EQ(crcCalc(data.data() + 1, length, seed), crcReference(data.data() + 1, length, seed));
  }
  // Runs of 0xFF and 0x80 stress the sign extension of folded bytes.
  std::vector<unsigned char> high(777, 0xFF);
  // Every third byte is 0x80 and the rest 0xFF, so both sign-extended patterns alternate through
  // the buffer.
  for (size_t i = 0; i < high.size(); i += 3) high[i] = 0x80;
  EXPECT_EQ(crcCalc(high.data(), 777, 5), crcReference(high.data(), 777, 5));
}

// Collects the texts the log is given.
std::vector<std::string> g_logged;
// Appends each logged text, so tests can compare the exact lines a call produced.
void collect(const char* text) { g_logged.emplace_back(text); }

class OsFiles : public ::testing::Test {
protected:
  // Resetting, then installing the callback and clearing g_logged, leaves each test starting with
  // an empty record of what it logs.
  void SetUp() override {
    logResetForTests();
    logSetCallback(&collect);
    g_logged.clear();
  }
  void TearDown() override { logResetForTests(); }

  static void write(const char* path, const std::string& content) {
    // The stream is a temporary destroyed at the end of the statement, so the file is flushed and
    // closed before the code under test opens it.
    std::ofstream(path, std::ios::binary) << content;
  }
};

// osFileLoad(path, n) returns n bytes followed by a zero, and embedded zeros are kept. Asking for
// fewer bytes than the file holds is accepted. Asking for 0 gives a one-byte buffer holding only
// the zero. None of these calls logs anything.
TEST_F(OsFiles, LoadGivesATerminatedBuffer) {
  write("five.bin", std::string("he\0lo", 5));
  std::unique_ptr<char[]> all(osFileLoad("five.bin", 5));
  ASSERT_TRUE(all);
  EXPECT_EQ(std::memcmp(all.get(), "he\0lo\0", 6), 0);

  std::unique_ptr<char[]> head(osFileLoad("five.bin", 2));  // asking for less is fine
  ASSERT_TRUE(head);
  EXPECT_STREQ(head.get(), "he");

  std::unique_ptr<char[]> none(osFileLoad("five.bin", 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none[0], '\0');
  EXPECT_TRUE(g_logged.empty());
}

// Asking for 8 bytes from a 3-byte file fails and logs both counts. A missing file logs two lines.
// A length of -1 fails with the fourth line, which is only counted.
TEST_F(OsFiles, ShortReadAndMissingFileFail) {
  write("short.bin", "abc");
  EXPECT_EQ(osFileLoad("short.bin", 8), nullptr);
  EXPECT_EQ(osFileLoad("missing.bin", 4), nullptr);
  EXPECT_EQ(osFileLoad("short.bin", -1), nullptr);
  ASSERT_EQ(g_logged.size(), 4u);
  EXPECT_EQ(g_logged[0], "osFileLoad: Unable to read entire file! 3 vs. 8 in 'short.bin'\n");
  EXPECT_EQ(g_logged[1], "osFileLoad: Unable to open file! 'missing.bin'\n");
  EXPECT_EQ(g_logged[2], "osFileLoad: 'missing.bin': No such file or directory\n");
}

// osFileExists stays silent for a missing file, while osFileSize returns 0 and logs the stat
// failure. osFileStat returns 0 and fills size, or -1.
TEST_F(OsFiles, SizeAndExistence) {
  write("seven.bin", "1234567");
  EXPECT_EQ(osFileSize("seven.bin"), 7);
  EXPECT_TRUE(osFileExists("seven.bin"));
  EXPECT_FALSE(osFileExists("missing.bin"));
  EXPECT_TRUE(g_logged.empty());

  EXPECT_EQ(osFileSize("missing.bin"), 0);
  EXPECT_EQ(g_logged, std::vector<std::string>{"Cannot stat file! 'missing.bin'\n"});

  FileStatus st;
  EXPECT_EQ(osFileStat("seven.bin", st), 0);
  EXPECT_EQ(st.size, 7u);
  EXPECT_EQ(osFileStat("missing.bin", st), -1);
}

// Only a regular file opens: a folder does not where the engine comes from (here fopen would take
// it), and a FIFO no one writes is refused at once, never waited on (an alarm ends a regression
// instead of hanging the suite). Each refusal names the file and what it is.
TEST_F(OsFiles, OnlyARegularFileOpens) {
  ASSERT_TRUE(sysMakeDirectory("folder.lumarch"));
  ::unlink("pipe.lumarch");
  ASSERT_EQ(::mkfifo("pipe.lumarch", 0644), 0);
  struct Case {
    const char* name;
    const char* kind;
  };
  // If a call below blocks, the default action of SIGALRM ends the process after ten seconds;
  // alarm(0) after the loop cancels it.
  alarm(10);
  for (const Case& c : {Case{"folder.lumarch", "a folder"}, Case{"pipe.lumarch", "a FIFO"}}) {
    SCOPED_TRACE(c.name);
    g_logged.clear();
    EXPECT_FALSE(osFileExists(c.name));
    EXPECT_EQ(osFileLoad(c.name, 0), nullptr);
    EXPECT_EQ(g_logged, (std::vector<std::string>{std::string("osFileLoad: Unable to open file! '") + c.name + "'\n",
                                                  std::string("osFileLoad: '") + c.name + "' is not a regular file (" +
                                                      c.kind + ")\n"}));
    std::string why;
    EXPECT_EQ(sysOpenForReading(c.name, &why), nullptr);
    EXPECT_EQ(why, std::string("not a regular file (") + c.kind + ")");
    EXPECT_EQ(sysOpenForAppending(c.name, &why), nullptr);
    EXPECT_EQ(why, std::string("not a regular file (") + c.kind + ")");
  }
  alarm(0);
  ::unlink("pipe.lumarch");
}

// 0x80000000 is one more than the largest 32-bit int, so osFileSize returns 0 and logs one line
// naming the file. At 0x7FFFFFFF the size comes back as is.
TEST_F(OsFiles, FileTooLargeForAnIntIsRefused) {
  // A sparse file: no disk space is used.
  write("huge.bin", "");
  ASSERT_EQ(::truncate("huge.bin", 0x80000000LL), 0);
  EXPECT_EQ(osFileSize("huge.bin"), 0);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_NE(g_logged[0].find("huge.bin"), std::string::npos);
  ASSERT_EQ(::truncate("huge.bin", 0x7FFFFFFFLL), 0);
  EXPECT_EQ(osFileSize("huge.bin"), 0x7FFFFFFF);
  std::remove("huge.bin");
}

// The expected order is not byte order, which would put "Sub" and "_patch.lumarch" before
// "b.lumarch". It matches comparing with letters folded to upper case, where '_' (0x5F) follows
// 'S' (0x53). "." and ".." are listed, and a missing folder gives an empty list.
TEST_F(OsFiles, ListDirectoryIsSortedAndComplete) {
  ASSERT_TRUE(sysMakeDirectory("listing"));
  ASSERT_TRUE(sysMakeDirectory("listing/Sub"));
  for (const char* name : {"listing/b.lumarch", "listing/A.lumarch", "listing/_patch.lumarch"})
    write(name, "x");
  const std::vector<std::string> expected = {".",         "..",  "A.lumarch",
                                             "b.lumarch", "Sub", "_patch.lumarch"};
  EXPECT_EQ(osListDirectory("listing/"), expected);
  EXPECT_TRUE(osListDirectory("no-such-folder/").empty());
}

// Capacity starts at 32, and 70 pushes end at 96. That fits growth in steps of 32 (64 at the 33rd
// push, 96 at the 65th), while doubling would give 128. push returns the new entry's index; find
// returns the first matching index, or -1.
TEST(ListTest, PushGrowsAndKeepsEntries) {
  List list;
  EXPECT_EQ(list.capacity, 32);
  EXPECT_EQ(list.size(), 0);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(list.push(i * 10), i);
  EXPECT_EQ(list.capacity, 96);
  EXPECT_EQ(list.size(), 70);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(list.get(i), i * 10);
  EXPECT_EQ(list.find(420), 42);
  EXPECT_EQ(list.find(5), -1);

  // compact trims capacity to the count of 70. resize(3) leaves capacity 3, and clear empties the
  // list but keeps that capacity.
  list.compact();
  EXPECT_EQ(list.capacity, 70);
  list.resize(3);  // shrinking below the count drops the tail
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(list.get(2), 20);
  list.clear();
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.capacity, 3);
}

TEST(ListTest, RemoveShiftsAndAssertsOnBadIndex) {
  logResetForTests();
  List list;
  for (int v : {1, 2, 3, 4}) list.push(v);
  // Removing index 1 from [1,2,3,4] shifts later entries down, giving [1,3,4]; swapping 0 and 2
  // then gives [4,3,1].
  list.remove(1);
  list.swap(0, 2);
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list.get(0), 4);
  EXPECT_EQ(list.get(1), 3);
  EXPECT_EQ(list.get(2), 1);
  list.set(1, 9);
  EXPECT_EQ(list.get(1), 9);

  // Both -1 and 3 (equal to the size) are out of range. remove throws a heap-allocated
  // VisException pointer, which the catch must delete. Its message starts with the List assertion
  // prefix, and the list keeps all three entries.
  for (int bad : {-1, 3}) {
    std::string message;
    try {
      list.remove(bad);
    } catch (VisException* e) {
      message = e->message;
      delete e;
    }
    EXPECT_EQ(message.rfind("ASSERT FAILED AT List:", 0), 0u) << message;
    EXPECT_EQ(list.size(), 3);
  }
}

}  // namespace
