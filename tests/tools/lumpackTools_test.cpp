// lumpack's reading side and folder walk: listing with the engine's reader, extracting without
// ever writing outside the target folder, and the command line's list/extract modes and messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/Log.h"
#include "foundation/fileArchive.h"
#include "lumpackTools.h"
#include "lumpackWriter.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

LumpackMember member(const std::string& name, const std::string& data, bool compress = false) {
  LumpackMember m;
  m.name = name;
  m.data.assign(data.begin(), data.end());
  m.compress = compress;
  return m;
}

struct CliRun {
  int status;
  std::string out, err;
};

CliRun lumpack(const std::string& args) {
  const std::string command = std::string(LUMPACK_EXE) + " " + args + " >tt/out.txt 2>tt/err.txt";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile("tt/out.txt"), readFile("tt/err.txt")};
}

class LumpackTools : public ::testing::Test {
protected:
  void SetUp() override {
    logResetForTests();
    fs::remove_all("tt");
    fs::create_directories("tt");
  }
  void TearDown() override {
    logResetForTests();
    vfileSetMemberLimit(VFILE_MEMBER_LIMIT);
  }
};

TEST_F(LumpackTools, FolderWalkLeavesOutHiddenEntriesAndTheOutput) {
  for (const char* name : {"a.txt", "scenes/list.xml", ".hidden", ".git/config", ".git/objects/ab", "scenes/.cache/x",
                           "scenes/.swp", "out.lumarch"})
    writeFile(fs::path("tt/in") / name, name);
  size_t hidden = 0;
  EXPECT_EQ(lumpackFolderFiles("tt/in", "tt/in/out.lumarch", &hidden),
            (std::vector<std::string>{"a.txt", "scenes/list.xml"}));
  EXPECT_EQ(hidden, 4u);  // .hidden, .git, scenes/.cache, scenes/.swp (a hidden folder counts once)
  // The same archive reached by another spelling of its path is still left out.
  EXPECT_EQ(lumpackFolderFiles("tt/in", "tt/in/../in/./out.lumarch").size(), 2u);
  // An output that does not exist yet (or lies elsewhere) leaves the walk alone.
  EXPECT_EQ(lumpackFolderFiles("tt/in", "tt/other.lumarch").size(), 3u);
}

TEST_F(LumpackTools, ListShowsStorageAndChecksumAsTheReaderSeesThem) {
  LumpackArchive a;
  a.members.push_back(member("scenes/list.xml", std::string(3000, 'x'), true));
  a.members.push_back(member("raw.bin", "abc"));
  a.members.push_back(member("broken.txt", "hello"));
  a.members.back().crc = 12345;  // a checksum that does not match
  LumpackMember dropped = member("gone", "zz");
  dropped.fnlength = 0;  // the reader drops this entry
  ASSERT_TRUE(lumpackWrite(a, "tt/a.lumarch"));
  const LumpackListing listing = lumpackList("tt/a.lumarch");
  ASSERT_TRUE(listing.valid);
  ASSERT_EQ(listing.entries.size(), 3u);
  struct Expected {
    const char* name;
    uint32_t size;
    bool compressed, ok;
  };
  const Expected expected[] = {{"scenes/list.xml", 3000, true, true}, {"raw.bin", 3, false, true}, {"broken.txt", 5, false, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listing.entries[i].name, expected[i].name);
    EXPECT_EQ(listing.entries[i].size, expected[i].size);
    EXPECT_EQ(listing.entries[i].compressed, expected[i].compressed) << expected[i].name;
    EXPECT_EQ(listing.entries[i].checksumOk, expected[i].ok) << expected[i].name;
  }
  EXPECT_LT(listing.entries[0].storedLength, 3000u);
  ASSERT_EQ(listing.messages.size(), 2u);
  EXPECT_NE(listing.messages[0].find("CRC check fail"), std::string::npos);
  EXPECT_NE(listing.messages[1].find("Member 'broken.txt' of archive 'tt/a.lumarch' is damaged"), std::string::npos)
      << listing.messages[1];

  a.members.insert(a.members.begin() + 1, dropped);
  ASSERT_TRUE(lumpackWrite(a, "tt/b.lumarch"));
  const LumpackListing withDrop = lumpackList("tt/b.lumarch");
  std::string all;
  for (const std::string& m : withDrop.messages) all += m + "\n";
  EXPECT_NE(all.find("[fnlength]"), std::string::npos) << all;  // the dropped entry is reported

  writeFile("tt/not.lumarch", "PK\3\4 not an archive");
  const LumpackListing bad = lumpackList("tt/not.lumarch");
  EXPECT_FALSE(bad.valid);
  ASSERT_FALSE(bad.messages.empty());
  EXPECT_NE(bad.messages.back().find("[magic]"), std::string::npos);
}

// A hostile archive: names that climb out of the folder, a duplicate, a member that fails its
// checksum, and links planted in the target folder beforehand. Only the sound members are
// written, and nothing outside the target changes.
TEST_F(LumpackTools, ExtractWritesNothingOutsideTheFolder) {
  writeFile("tt/outside/victim.txt", "original");
  fs::create_directories("tt/x");
  fs::create_symlink(fs::absolute("tt/outside"), "tt/x/link");                 // a folder link
  fs::create_symlink(fs::absolute("tt/outside/victim.txt"), "tt/x/over.txt");  // a file link

  LumpackArchive a;
  const char* hostile[] = {"../outside/evil1.txt", "/tmp/lumpack-evil2.txt", "sub/../../outside/evil3.txt",
                           "c:evil4.txt", "..", "link/evil5.txt", "sub/"};
  a.members.push_back(member("good/one.txt", "first"));
  for (const char* name : hostile) a.members.push_back(member(name, "evil"));
  a.members.push_back(member("good/one.txt", "second"));  // the engine reads the first
  a.members.push_back(member("over.txt", "replaced"));
  a.members.push_back(member("bad.txt", "data"));
  a.members.back().crc = 1;
  a.members.push_back(member("two.txt", std::string(500, 'q'), true));
  ASSERT_TRUE(lumpackWrite(a, "tt/hostile.lumarch"));

  const LumpackExtractReport report = lumpackExtract("tt/hostile.lumarch", "tt/x");
  ASSERT_TRUE(report.valid);
  EXPECT_EQ(report.written, (std::vector<std::string>{"good/one.txt", "over.txt", "two.txt"}));
  EXPECT_EQ(report.problems.size(), 9u);  // seven hostile names, the duplicate, the checksum
  for (const char* name : hostile) {
    bool reported = false;
    for (const std::string& p : report.problems) reported |= p.rfind("'" + std::string(name) + "'", 0) == 0;
    EXPECT_TRUE(reported) << name;
  }
  EXPECT_EQ(readFile("tt/x/good/one.txt"), "first");
  EXPECT_EQ(readFile("tt/x/two.txt"), std::string(500, 'q'));
  EXPECT_FALSE(fs::exists("tt/x/bad.txt"));
  // The planted file link was replaced by a file; its target is untouched.
  EXPECT_FALSE(fs::is_symlink("tt/x/over.txt"));
  EXPECT_EQ(readFile("tt/x/over.txt"), "replaced");
  EXPECT_EQ(readFile("tt/outside/victim.txt"), "original");
  // Outside: still only the victim.
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator("tt/outside")) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"victim.txt"});
  EXPECT_FALSE(fs::exists("/tmp/lumpack-evil2.txt"));
  EXPECT_FALSE(fs::exists("tt/evil1.txt"));
}

TEST_F(LumpackTools, CommandLineHelpListAndExtract) {
  const CliRun help = lumpack("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"-o ARCHIVE", "-C DIR", "-z", "-s", "-0..-9", "@LIST", "FOLDER", "hidden", "list ARCHIVE",
                             "extract ARCHIVE [DIR]"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  LumpackArchive a;
  a.members.push_back(member("one.txt", "1"));
  ASSERT_TRUE(lumpackWrite(a, "tt/one.lumarch"));
  const CliRun listed = lumpack("list tt/one.lumarch");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("         1          1  stored      ok        one.txt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("1 member, 1 byte unpacked\n"), std::string::npos) << listed.out;

  a.members.push_back(member("../escape.txt", "x"));
  a.members.push_back(member("two.txt", "22"));
  a.members.back().crc = 7;
  ASSERT_TRUE(lumpackWrite(a, "tt/mixed.lumarch"));
  const CliRun listedBad = lumpack("list tt/mixed.lumarch");
  EXPECT_EQ(listedBad.status, 1);
  EXPECT_NE(listedBad.out.find("BAD       two.txt"), std::string::npos) << listedBad.out;
  EXPECT_NE(listedBad.out.find("3 members, 4 bytes unpacked, 1 member failing\n"), std::string::npos) << listedBad.out;

  const CliRun extracted = lumpack("extract tt/mixed.lumarch tt/dest");
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(extracted.out, "lumpack: extracted 1 file to tt/dest, left out 2 members\n");
  EXPECT_NE(extracted.err.find("'../escape.txt': refused"), std::string::npos) << extracted.err;
  EXPECT_EQ(readFile("tt/dest/one.txt"), "1");
  EXPECT_FALSE(fs::exists("tt/escape.txt"));

  const CliRun notArchive = lumpack("extract tt/out.txt tt/dest2");
  EXPECT_EQ(notArchive.status, 1);
  EXPECT_NE(notArchive.err.find("cannot be read as an archive"), std::string::npos);
  EXPECT_FALSE(fs::exists("tt/dest2"));
}

TEST_F(LumpackTools, PackingMessagesSayWhatIsWrong) {
  fs::create_directories("tt/empty");
  writeFile("tt/onlyhidden/.git/HEAD", "ref");
  writeFile("tt/one/a.txt", "a");
  writeFile("tt/one/.DS_Store", "junk");
  struct Case {
    const char* args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"-o tt/e.lumarch tt/empty", 1, "lumpack: empty folder 'tt/empty': nothing to pack\n"},
      {"-o tt/e.lumarch tt/onlyhidden", 1, "holds only hidden entries"},
      {"tt/one", 2, "no archive to write: name it with -o ARCHIVE.lumarch"},
      {"-o tt/e.lumarch", 2, "nothing to pack"},
      {"-q -o tt/e.lumarch tt/one", 2, "unknown option '-q' (lumpack --help explains the options)"},
      {"-o tt/e.lumarch tt/one tt/one/a.txt", 1, "'tt/one' is a folder: pack a folder on its own"},
      {"-C tt/one -o tt/e.lumarch ../one/a.txt", 1, "'../one/a.txt' cannot be a member name"},
      {"list", 2, "list takes one archive"},
  };
  for (const Case& c : cases) {
    const CliRun r = lumpack(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << " -> " << r.err;
  }
  EXPECT_FALSE(fs::exists("tt/e.lumarch"));

  // Packing a folder into an archive inside it, twice: the archive never packs itself.
  for (int round = 0; round < 2; ++round) {
    const CliRun r = lumpack("-o tt/one/self.lumarch tt/one");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lumpack: left out 1 hidden entry (names starting with '.')\n"
                     "lumpack: wrote tt/one/self.lumarch: 1 file, " +
                         std::to_string(fs::file_size("tt/one/self.lumarch")) + " bytes\n");
  }
  const LumpackListing listing = lumpackList("tt/one/self.lumarch");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "a.txt");
  // Explicitly naming the archive being written is refused too.
  const CliRun self = lumpack("-C tt/one -o tt/one/self.lumarch a.txt self.lumarch");
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("'self.lumarch' is the archive being written: leave it out"), std::string::npos) << self.err;
}

// A member above the engine's member limit: list marks it failing and extract leaves it out with
// the reader's line, both without unpacking it; packing refuses a file above the limit before
// reading it (a sparse file here, so the test stays cheap).
TEST_F(LumpackTools, MembersAboveTheMemberLimitAreNeitherExtractedNorPacked) {
  LumpackArchive a;
  a.members.push_back(member("big.bin", std::string(4097, '\0'), true));
  a.members.push_back(member("small.txt", "fits"));
  ASSERT_TRUE(lumpackWrite(a, "tt/big.lumarch"));
  vfileSetMemberLimit(4096);
  const std::string refusal =
      "CVFile::loadFile 'big.bin' in archive 'tt/big.lumarch' refused: 4097 bytes unpacked, more than the 4096 a "
      "member may have";
  const LumpackListing listing = lumpackList("tt/big.lumarch");
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_FALSE(listing.entries[0].checksumOk);
  EXPECT_TRUE(listing.entries[1].checksumOk);
  EXPECT_EQ(listing.messages, std::vector<std::string>{refusal});
  const LumpackExtractReport report = lumpackExtract("tt/big.lumarch", "tt/big");
  EXPECT_EQ(report.written, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(report.problems, std::vector<std::string>{"'big.bin': not written: " + refusal});
  EXPECT_FALSE(fs::exists("tt/big/big.bin"));

  writeFile("tt/huge/huge.bin", "");
  fs::resize_file("tt/huge/huge.bin", VFILE_MEMBER_LIMIT + 1);
  const CliRun packed = lumpack("-o tt/huge.lumarch tt/huge");
  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find("'tt/huge/huge.bin' is too large for an archive member: 67108865 bytes, the engine reads "
                            "at most 67108864"),
            std::string::npos)
      << packed.err;
  EXPECT_FALSE(fs::exists("tt/huge.lumarch"));
}

// A folder or file that is not there is named as missing (not as a bad member name, whatever its
// form), with where it was looked for when -C moves the search, and no archive is written.
TEST_F(LumpackTools, MissingInputsAreNamedAsMissing) {
  writeFile("tt/one/a.txt", "a");
  writeFile("tt/one/gone.list", "a.txt\ngone.txt\n");
  struct Case {
    const char* inputs;
    const char* err;
  };
  const Case cases[] = {
      {"/no/such/folder", "lumpack: '/no/such/folder' does not exist\n"},
      {"tt/no/such/folder", "lumpack: 'tt/no/such/folder' does not exist\n"},
      {"tt/missing.txt", "lumpack: 'tt/missing.txt' does not exist\n"},
      {"tt/one/a.txt /no/such/file.txt", "lumpack: '/no/such/file.txt' does not exist\n"},
      {"-C tt/one missing.txt", "lumpack: 'missing.txt' does not exist (looked for 'tt/one/missing.txt')\n"},
      {"-C tt/one @gone.list", "lumpack: 'gone.txt' does not exist (looked for 'tt/one/gone.txt')\n"},
  };
  for (const Case& c : cases) {
    const CliRun r = lumpack(std::string("-o tt/x.lumarch ") + c.inputs);
    EXPECT_EQ(r.status, 1) << c.inputs;
    EXPECT_EQ(r.err, c.err) << c.inputs;
    EXPECT_EQ(r.out, "") << c.inputs;
    EXPECT_FALSE(fs::exists("tt/x.lumarch")) << c.inputs;
  }
}

}  // namespace
