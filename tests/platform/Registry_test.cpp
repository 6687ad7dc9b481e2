// The registry stand-in: keys and values in two trees, kept in a file that survives a reload,
// subtrees removed whole, names that need escaping, and the data folder as its home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
  void SetUp() override {
    fs::remove_all(folder);
    regSetFileForTests((folder / "sub" / "registry.txt").string());
  }
  void TearDown() override { regSetFileForTests(""); }
  fs::path folder = fs::absolute("registry_test");
};

TEST_F(Registry, ValuesLiveInTheirTreeAndKeyNamesIgnoreCase) {
  EXPECT_FALSE(regKeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "", "/lib/a.so"));
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "clsid\\{x}\\InprocServer32", "ThreadingModel", "Apartment"));
  EXPECT_TRUE(fs::exists(folder / "sub" / "registry.txt")) << "missing folders are made";
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}\\inprocserver32", ""), "/lib/a.so");
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}", ""), std::nullopt);
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, "CLSID")) << "the other tree is apart";
  EXPECT_EQ(regSubKeys(HKEY_CLASSES_ROOT, "CLSID"), (std::vector<std::string>{"{X}"}));
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "", "/lib/b.so"));
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", ""), "/lib/b.so") << "replaced";
}

TEST_F(Registry, DeletingATreeTakesEverythingBelowAndLeavesTheParentAndSiblings) {
  ASSERT_TRUE(regSetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\One\\Properties", "name", "1"));
  ASSERT_TRUE(regSetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\Two", "name", "2"));
  ASSERT_TRUE(regDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\ONE"));
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\One"));
  EXPECT_TRUE(regKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects"));
  EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\Two", "name"), "2");
  EXPECT_TRUE(regDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Effects\\One")) << "already gone is fine";
  EXPECT_FALSE(regDeleteTree(HKEY_LOCAL_MACHINE, "")) << "a root stays";
}

TEST_F(Registry, TabsNewlinesAndBackslashesInNamesAndTextsSurviveTheFile) {
  const std::string odd = "a\tb\nc\\d";
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "K", odd, odd));
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "K", "empty", ""));
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "K", odd), odd);
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "K", "empty"), "");
  // Lines the file does not know are skipped; the rest still loads.
  std::ofstream(folder / "sub" / "registry.txt", std::ios::app) << "garbage\nV\torphan\tvalue\nK\tHKEY_NOWHERE\tX\n";
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "K", odd), odd);
  EXPECT_EQ(regSubKeys(HKEY_CLASSES_ROOT, ""), (std::vector<std::string>{"K"}));
}

TEST_F(Registry, TheFileLivesInTheUserDataFolder) {
  regSetFileForTests("");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  EXPECT_EQ(regFilePath(), folder.string() + "/Vireluma/registry.txt");
  ASSERT_TRUE(regCreateKey(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_TRUE(fs::exists(folder / "Vireluma" / "registry.txt"));
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

// Root registering in a user's data folder: the folders it makes there and the file are the user's,
// so his own later runs can write them.
TEST_F(Registry, WhatRootMakesInAUsersFolderIsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  fs::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 1234, 5678), 0);
  regSetFileForTests((folder / "sub" / "deeper" / "registry.txt").string());
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}", "", "kept"));
  for (const fs::path& made : {folder / "sub", folder / "sub" / "deeper", folder / "sub" / "deeper" / "registry.txt"}) {
    SCOPED_TRACE(made.string());
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

}  // namespace

// A registry file the process may not read (or a pipe of its name) is never written over: a change
// fails, and the file stays as it was. The reading side runs as user 65534 when the test is root.
TEST_F(Registry, AFileThatCannotBeReadIsNotWrittenOver) {
  ASSERT_TRUE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{X}", "", "kept"));
  const fs::path file = folder / "sub" / "registry.txt";
  std::ifstream in(file, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::permissions(folder / "sub", fs::perms::all);
  fs::permissions(file, fs::perms::none);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{Y}", "", "new")) _exit(4);
    if (regCreateKey(HKEY_LOCAL_MACHINE, "Software")) _exit(5);
    if (regDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{X}")) _exit(6);
    _exit(0);
  }
  ASSERT_GT(pid, 0);  // waitpid(-1) would await any child
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream after(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);

  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{Y}", "", "new"));
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, "CLSID\\{Y}", ""), std::nullopt);
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);

  // A regular file whose read fails part-way (EIO: this process's memory, read from address 0)
  // gives no tree to save over it.
  fs::remove(file);
  fs::create_symlink("/proc/self/mem", file);
  EXPECT_FALSE(regSetValue(HKEY_CLASSES_ROOT, "CLSID\\{Y}", "", "new"));
  EXPECT_FALSE(regCreateKey(HKEY_LOCAL_MACHINE, "Software"));
  EXPECT_FALSE(regDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{X}"));
  EXPECT_TRUE(fs::is_symlink(file)) << "written over";
}
