// The log's line format, levels, tags and the fatal level.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Clock.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    logResetForTests();
    std::remove("log.txt");
    logSetFileEnabled(true);
  }
  void TearDown() override { logResetForTests(); }
  FakeClock clock{1000};
};

TEST_F(LogTest, LinesCarryElapsedTimeAndTag) {
  logPrint(LOG_INFO, "first %d\n", 1);
  clock.advance(1234);
  logPrint(LOG_WARN, "Cannot stat file! '%s'\n", "x");
  logPrint(LOG_OSD, "shown\n");
  logPrint(LOG_SEVERE, "bad\n");
  logPrint(17, "odd level\n");
  logPrint(LOG_SILENT, "never written\n");
  EXPECT_EQ(readFile("log.txt"),
            "       0     : first 1\n"
            "    1234 warn: Cannot stat file! 'x'\n"
            "    1234 OSD : shown\n"
            "    1234 !!! : bad\n"
            "    1234     : odd level\n");
}

TEST_F(LogTest, ErrorIsWrittenThenRaised) {
  try {
    logPrint(LOG_ERROR, "fatal %s\n", "thing");
    FAIL() << "level 3 must raise";
  } catch (VisException* e) {
    EXPECT_EQ(e->message, "fatal thing\n");
    delete e;
  }
  EXPECT_EQ(readFile("log.txt"), "       0 ERR : fatal thing\n");
}

}  // namespace
