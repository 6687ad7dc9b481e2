// The registry stand-in: keys and values in two trees, kept in a file that survives a reload,
// subtrees removed whole, names that need escaping, and the data folder as its home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
