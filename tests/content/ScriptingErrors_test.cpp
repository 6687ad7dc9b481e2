// The scripting guide's example of a script error: its script, from the guide's text, run as the
// start-up script with its frame hook called as the engine calls it, writes the lines the guide
// quotes into log.txt (the timestamps aside), in that order; the next frames add nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "AuthoringGuide.h"
#include "ScriptTestHost.h"
#include "core/Script.h"
#include "foundation/fileSystem.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

TEST(ScriptingGuideErrors, TheQuotedLinesAreWhatTheExampleWrites) {
  std::string quoted;
  fs::path scratch = fs::absolute("scripting_errors");
  fs::remove_all(scratch);
  for (const GuideBlock& b : authoringGuideBlocks(guideText(VIRELUMA_SCRIPTING_GUIDE))) {
    if (b.quote == "jserror") quoted = b.body;
    if (b.file.rfind("errors/", 0) == 0) {
      const fs::path path = scratch / b.file.substr(7);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << b.body;
    }
  }
  ASSERT_FALSE(quoted.empty()) << "no block tagged quote=jserror";
  ASSERT_TRUE(fs::exists(scratch / "data/script.js")) << "no block tagged errors/data/script.js";

  LogCapture log;
  vfileResetForTests();
  vfileInit(scratch.string() + "/");
  vfileGetFileSystem()->addDirectory("data/");
  scripttest::RecordingHost host;
  {
    CScript script(&host);
    script.executeFile("data/script.js");
    for (int frame = 0; frame < 3; ++frame) script.execute("if (onFrame!=undefined) onFrame();");
    // The warnings as log.txt has them, the timestamps aside; a message of several lines goes on in
    // lines of its own, without a stamp.
    std::vector<std::string> lines;
    std::istringstream text(log.text());
    const std::regex stamped(R"(^ *[0-9]+ (.*)$)");
    bool inWarning = false;
    for (std::string l; std::getline(text, l);) {
      std::smatch m;
      if (std::regex_match(l, m, stamped)) {
        inWarning = m[1].str().rfind("warn:", 0) == 0;
        if (inWarning) lines.push_back(m[1]);
      } else if (inWarning) {
        lines.push_back(l);
      }
    }
    std::vector<std::string> expected;
    std::istringstream in(quoted);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) expected.push_back(l);
    EXPECT_EQ(lines, expected) << log.text();
  }
  vfileResetForTests();
}

}  // namespace
