// The lumpack command line: packing a folder, a list and single files, the compression modes, and
// refusing names that would leave the archive's root. Archives are read back with the engine's
// own reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/Log.h"
#include "foundation/fileArchive.h"
#include "lumpackWriter.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so nested paths such as cli/in/scenes/list.xml can be written
// in one call.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the built tool through the shell with its output discarded, and returns its exit status, or
// -1 when it did not exit normally (for example, killed by a signal).
int lumpack(const std::string& args) {
  std::string command = std::string(LUMPACK_EXE) + " " + args + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns "<missing>" when no member has the name and "<null>" when loadFile gives nothing.
// Otherwise it builds the text from getSize() bytes, so zero bytes inside the data survive; the
// unique_ptr releases loadFile's buffer with delete[].
std::string load(CVFileArchive& archive, const std::string& name) {
  CVFile* f = archive.findFile(name);
  if (!f) return "<missing>";
  std::unique_ptr<char[]> data(f->loadFile());
  return data ? std::string(data.get(), f->getSize()) : "<null>";
}

class LumpackCli : public ::testing::Test {
protected:
  // Clears cli first so every test starts from the same four files: 4000 repeated letters that
  // compress well, all 256 byte values (which do not shrink), an empty file and a short script.
  void SetUp() override {
    logResetForTests();
    fs::remove_all("cli");
    std::string everyByte;
    for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
    text = std::string(4000, 'a') + "\n<scenes/>\n";
    writeFile("cli/in/scenes/list.xml", text);
    writeFile("cli/in/tex/bytes.bin", everyByte);
    writeFile("cli/in/empty.txt", "");
    writeFile("cli/in/data/script.js", "var x = 1;");
    bytes = everyByte;
  }
  std::string text, bytes;
};

TEST_F(LumpackCli, PacksAFolderSortedWithCompressionWhereItHelps) {
  ASSERT_EQ(lumpack("-o cli/folder.lumarch cli/in"), 0);
  CVFileArchive archive(nullptr, "cli/folder.lumarch");
  ASSERT_TRUE(archive.isValid());
  ASSERT_TRUE(archive.loadToMemory());
  std::vector<std::string> names;
  for (const CVFile& f : archive.getMembers()) names.push_back(f.getName());
  // Members come out sorted by path, whatever order the folder walk gives.
  EXPECT_EQ(names, (std::vector<std::string>{"data/script.js", "empty.txt", "scenes/list.xml", "tex/bytes.bin"}));
  EXPECT_EQ(load(archive, "scenes/list.xml"), text);
  EXPECT_EQ(load(archive, "tex/bytes.bin"), bytes);
  EXPECT_EQ(load(archive, "empty.txt"), "");
  EXPECT_EQ(archive.findFile("scenes/list.xml")->getFlags(), VFILE_FLAG_COMPRESSED);
  EXPECT_EQ(archive.findFile("tex/bytes.bin")->getFlags(), 0u);  // does not shrink: stored
}

TEST_F(LumpackCli, ModesListsAndFiles) {
  // -z compresses every member, even the 256-byte file that would not shrink, while -s stores
  // every member.
  ASSERT_EQ(lumpack("-z -1 -o cli/z.lumarch cli/in"), 0);
  ASSERT_EQ(lumpack("-s -o cli/s.lumarch cli/in"), 0);
  CVFileArchive z(nullptr, "cli/z.lumarch"), s(nullptr, "cli/s.lumarch");
  for (const CVFile& f : z.getMembers()) EXPECT_EQ(f.getFlags(), VFILE_FLAG_COMPRESSED) << f.getName();
  for (const CVFile& f : s.getMembers()) EXPECT_EQ(f.getFlags(), 0u) << f.getName();
  EXPECT_EQ(load(z, "tex/bytes.bin"), bytes);
  EXPECT_EQ(load(s, "scenes/list.xml"), text);

  // The list mixes a comment line, a blank line and a CRLF ending; only the two names count, and
  // they come before the file given after them.
  writeFile("cli/in/pack.list", "# scene data\nscenes/list.xml\n\ndata/script.js\r\n");
  ASSERT_EQ(lumpack("-C cli/in -o cli/list.lumarch @pack.list tex/bytes.bin"), 0);
  CVFileArchive listed(nullptr, "cli/list.lumarch");
  ASSERT_EQ(listed.getMembers().size(), 3u);
  EXPECT_EQ(listed.getMembers()[0].getName(), "scenes/list.xml");
  EXPECT_EQ(listed.getMembers()[1].getName(), "data/script.js");
  EXPECT_EQ(load(listed, "tex/bytes.bin"), bytes);
}

TEST_F(LumpackCli, RefusesBadInput) {
  writeFile("cli/in/bad.list", "../outside.txt\n");
  // Every refused run must leave no archive behind, as the check at the end confirms.
  EXPECT_NE(lumpack("-C cli/in -o cli/bad.lumarch @bad.list"), 0);
  EXPECT_NE(lumpack("-o cli/bad.lumarch /etc/hostname"), 0);
  EXPECT_NE(lumpack("-o cli/bad.lumarch cli/in/missing.txt"), 0);
  EXPECT_EQ(lumpack("cli/in"), 2);  // no output named
  EXPECT_FALSE(fs::exists("cli/bad.lumarch"));
}

}  // namespace
