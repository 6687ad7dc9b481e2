// scripts/run and scripts/setup-deps, run from a copy of scripts/ over stand-ins for apt-get,
// dpkg-query, sudo, cmake and xvfb-run that print on stderr what they were asked to do (and sleep,
// which waits for the stand-in Zx7 to have started): what each installs, where the demo is configured and built, and that scripts/run names each step before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

class Scripts : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::absolute("scripts_root");
    fs::remove_all(root);
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "stubs");
    for (const char* script : {"run", "setup-deps", "fuzz"})
      fs::copy_file(fs::path(VIRELUMA_SOURCE_DIR) / "scripts" / script, root / "scripts" / script);
    const fs::path stubs = root / "stubs";
    // dpkg-query reports every package missing unless FAKE_INSTALLED is set.
    writeScript(stubs / "dpkg-query", "[ -n \"$FAKE_INSTALLED\" ] && echo 'install ok installed'\nexit 0\n");
    writeScript(stubs / "apt-get", "echo \"[apt-get $*]\" >&2\n");
    writeScript(stubs / "sudo", "exec \"$@\"\n");
    // cmake --build DIR leaves what the real build leaves: the archive and a Zx7 that says where it ran.
    writeScript(stubs / "cmake",
                "echo \"[cmake $*]\" >&2\n"
                "if [ \"$1\" = --build ]; then\n"
                "  mkdir -p \"$2/plugins/standalone\"\n"
                "  echo archive > \"$2/demo.lumarch\"\n"
                "  printf '#!/bin/sh\\necho \"[Zx7 in ${PWD#$ROOT/}]\"\\n: > \"$ROOT/zx7-started\"\\n' > \"$2/plugins/standalone/Zx7\"\n"
                "  chmod +x \"$2/plugins/standalone/Zx7\"\n"
                "fi\n");
    // The headless run's wait ends only once the stand-in Zx7 has said where it runs (bounded at 60 s):
    // the stop it then sends can never come before, whatever the load.
    writeScript(stubs / "sleep",
                "i=0\nwhile [ ! -e \"$ROOT/zx7-started\" ] && [ $i -lt 6000 ]; do /bin/sleep 0.01; i=$((i+1)); done\n");
    writeScript(stubs / "xvfb-run", "echo \"[xvfb-run]\" >&2\nwhile [ \"$1\" != bash ]; do shift; done\nexec \"$@\"\n");
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs a script of the copy with the stand-ins first on PATH and no DISPLAY; stdout and stderr
  // together, in order.
  int run(const std::string& command, std::string& out, const std::string& env = "") {
    const std::string line = "cd " + root.string() + " && env -u DISPLAY PATH=" + (root / "stubs").string() +
                             ":\"$PATH\" ROOT=" + root.string() + " JOBS=2 SECONDS_HEADLESS=0 " + env + " " + command +
                             " > out.txt 2>&1";
    const int status = std::system(line.c_str());
    std::ifstream in(root / "out.txt");
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The line of `out` that starts with `head` (empty when none).
  static std::string lineStarting(const std::string& out, const std::string& head) {
    const std::string text = "\n" + out;
    const size_t at = text.find("\n" + head);
    std::string line = at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    if (!line.empty() && line.back() == ']') line.back() = ' ';  // the stand-ins' closing bracket
    return line;
  }

  fs::path root;
};

const char* const kTestAndBenchPackages[] = {"libgtest-dev", "libgmock-dev", "clang",        "libclang-rt-dev",
                                             "libbenchmark-dev", "liblua5.4-dev", "libmujs-dev", "duktape-dev",
                                             "libfftw3-dev", "libkissfft-dev", "fonts-dejavu-core"};

TEST_F(Scripts, RunInstallsBuildsAndStartsOnlyTheDemoAndSaysSo) {
  std::string out;
  ASSERT_EQ(run("scripts/run", out), 0) << out;
  // Each step is announced before it happens, in this order.
  const char* const steps[][2] = {
      {"run: installing", "[apt-get install "},
      {"run: configuring build-demo/", "[cmake -S . -B build-demo "},
      {"run: building Zx7 and the demo archive", "[cmake --build build-demo -j2 --target Zx7 demo_archive]"},
      {"run: no DISPLAY: running Zx7 in build-demo/run/", "[Zx7 in build-demo/run]"},
  };
  size_t from = 0;
  for (const auto& [say, action] : steps) {
    const size_t said = out.find(say, from), done = out.find(action, from);
    ASSERT_NE(said, std::string::npos) << say << "\n" << out;
    ASSERT_NE(done, std::string::npos) << action << "\n" << out;
    EXPECT_LT(said, done) << say << "\n" << out;
    from = done;
  }
  EXPECT_NE(out.find("run: done; the log is build-demo/run/log.txt"), std::string::npos) << out;

  const std::string install = lineStarting(out, "[apt-get install");
  for (const char* needed : {"build-essential", "cmake", "libglew-dev", "libtinyxml-dev", "libsodium-dev", "xvfb", "libgl1-mesa-dri"})
    EXPECT_NE(install.find(std::string(" ") + needed + " "), std::string::npos) << needed << ": " << install;
  for (const char* extra : kTestAndBenchPackages)
    EXPECT_EQ(install.find(std::string(" ") + extra + " "), std::string::npos) << extra << ": " << install;

  const std::string configure = lineStarting(out, "[cmake -S");
  for (const char* option : {"-DVIRELUMA_TESTS=OFF", "-DVIRELUMA_BENCH=OFF"})
    EXPECT_NE(configure.find(option), std::string::npos) << option << ": " << configure;
  // The suite's build folder is left to scripts/test, with its own options.
  EXPECT_EQ(out.find(" build "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "build"));
  EXPECT_TRUE(fs::exists(root / "build-demo/run/demo.lumarch"));
}

TEST_F(Scripts, SetupDepsInstallsEverythingByDefaultAndNothingTwice) {
  std::string out;
  ASSERT_EQ(run("scripts/setup-deps", out), 0) << out;
  const std::string install = lineStarting(out, "[apt-get install");
  for (const char* package : kTestAndBenchPackages)
    EXPECT_NE(install.find(std::string(" ") + package + " "), std::string::npos) << package << ": " << install;
  EXPECT_NE(install.find(" libglew-dev"), std::string::npos) << install;

  for (const char* mode : {"", "--run"}) {
    ASSERT_EQ(run(std::string("scripts/setup-deps ") + mode, out, "FAKE_INSTALLED=1"), 0) << mode << ": " << out;
    EXPECT_EQ(out, "") << mode;  // everything present: nothing to do
  }
  EXPECT_EQ(run("scripts/setup-deps --bench", out), 2);
  EXPECT_NE(out.find("usage: scripts/setup-deps [--run]"), std::string::npos) << out;
}

// scripts/fuzz over stand-ins of the fuzz build (each target prints how it was run): FUZZ_SCALE
// scales the bounded run's input counts, written as a whole number, a fraction or a decimal (as in
// FUZZ_SCALE=0.2); anything else is refused before building.
TEST_F(Scripts, FuzzScalesTheInputCountsByAWholeNumberAFractionOrADecimal) {
  fs::create_directory_symlink(fs::path(VIRELUMA_SOURCE_DIR) / "tests", root / "tests");
  const fs::path build = root / "build-fuzz";
  fs::create_directories(build / "vmasm");
  for (const char* seeder : {"fileArchive_seeds", "image_seeds", "natives_seeds", "updater_seeds"})
    writeScript(build / seeder, "exit 0\n");
  for (const char* target : {"fileArchive_fuzz", "script_fuzz", "vm_fuzz", "image_fuzz", "imagetweak_fuzz",
                             "natives_fuzz", "scenelist_fuzz", "settings_fuzz", "updater_fuzz"})
    writeScript(build / target, "echo \"[$(basename \"$0\") $2]\" >&2\n");
  writeScript(build / "vmasm" / "vmasm", "for out; do :; done; touch \"$out\"\n");  // the last argument

  const struct {
    const char* scale;
    const char* runs;  // of fileArchive_fuzz, 250000 inputs at scale 1
  } cases[] = {{"1", "250000"}, {"2", "500000"}, {"1/5", "50000"}, {"0.2", "50000"}, {"1.5", "375000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    std::string out;
    ASSERT_EQ(run("scripts/fuzz", out, std::string("FUZZ_ONLY=fileArchive_fuzz FUZZ_SCALE=") + c.scale), 0) << out;
    EXPECT_NE(out.find(std::string("[fileArchive_fuzz -runs=") + c.runs + "]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[vm_fuzz"), std::string::npos) << out;
  }
  for (const char* bad : {"0", "0.0", "-1", "abc", "1/0", ".5"}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_EQ(run("scripts/fuzz", out, std::string("FUZZ_SCALE=") + bad), 2) << out;
    EXPECT_NE(out.find("FUZZ_SCALE must be"), std::string::npos) << out;
    EXPECT_EQ(out.find("[cmake"), std::string::npos) << out;
  }
}

}  // namespace
