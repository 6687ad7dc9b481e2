// Whole-file replacement: complete new content or the old file untouched, never a temporary left.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

#include "platform/Files.h"
#include "platform/ReplaceFile.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ReplaceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = "replace_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    sysMakeDirectory(dir);
    for (const std::string& name : sysListDirectory(dir))
      if (name != "." && name != "..") std::remove((dir + "/" + name).c_str());
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const std::string& name : sysListDirectory(dir))
      if (name != "." && name != "..") out.push_back(name);
    return out;
  }
  std::string dir;
};

TEST_F(ReplaceFileTest, CreatesAndReplaces) {
  std::string path = dir + "/a.bin";
  std::string data("x\0y\r\n", 5);
  ASSERT_TRUE(sysReplaceFile(path, data.data(), data.size()));
  EXPECT_EQ(readFile(path), data);
  ASSERT_TRUE(sysReplaceFile(path, "new", 3));
  EXPECT_EQ(readFile(path), "new");
  ASSERT_TRUE(sysReplaceFile(path, "", 0));
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.bin"});
}

TEST_F(ReplaceFileTest, MissingFolderFailsWithCause) {
  std::string error;
  EXPECT_FALSE(sysReplaceFile(dir + "/no/such/a.bin", "x", 1, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(sysReplaceFile("", "x", 1));
}

TEST_F(ReplaceFileTest, TargetThatIsAFolderStaysAndNoTemporaryRemains) {
  std::string path = dir + "/sub";
  ASSERT_TRUE(sysMakeDirectory(path));
  EXPECT_FALSE(sysReplaceFile(path, "x", 1));
  FileStatus st;
  ASSERT_TRUE(sysFileStat(path, st));
  EXPECT_TRUE(st.isDirectory);
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

// A full disk seen through the file-size limit: the write fails part-way; the old file must
// stay as it was.
TEST_F(ReplaceFileTest, FailedWriteKeepsTheOldFile) {
  std::string path = dir + "/a.lumarch";
  writeFile(path, "old content");
  std::string big(100000, 'z');
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, savedLimit{};
  getrlimit(RLIMIT_FSIZE, &savedLimit);
  limit.rlim_cur = 4096;
  limit.rlim_max = savedLimit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool ok = sysReplaceFile(path, big.data(), big.size());
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.lumarch"});
}

}  // namespace
