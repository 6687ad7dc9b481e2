// The log: line format, levels and tags, the text cut and newline warning, the owner's outlets and
// their gating, the hand-off of other threads' messages to the frame thread, logCallback's level
// letters and the fatal level on the frame thread and on other threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

const char* const kNoNewline = "\nERR  : LAST LOG STRING HAD NO NEWLINE AT THE END\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records what reaches the two outlets and on which thread.
class RecordingOwner : public ILogOwner {
public:
  void logToDisplay(const std::string& text) override {
    display.push_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  bool logHasSettings() const override { return hasSettings; }
  void logToSettings(const std::string& entry) override {
    settings.push_back(entry);
    threads.push_back(std::this_thread::get_id());
  }

  bool hasSettings = true;
  std::vector<std::string> display, settings;
  std::vector<std::thread::id> threads;
};

std::vector<std::string> g_sinkTexts;
void recordSink(const char* text) { g_sinkTexts.emplace_back(text); }

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    logResetForTests();
    std::remove("log.txt");
    logSetFileEnabled(true);
    g_sinkTexts.clear();
  }
  void TearDown() override { logResetForTests(); }

  // Logs at level 3 and returns the raised message ("<none>" when nothing was raised).
  static std::string raisedBy(void (*fn)()) {
    try {
      fn();
    } catch (VisException* e) {
      std::string message = e->message;
      delete e;
      return message;
    }
    return "<none>";
  }

  FakeClock clock{1000};
};

TEST_F(LogTest, LinesCarryElapsedTimeAndTag) {
  logPrint(LOG_INFO, "first %d\n", 1);
  clock.advance(1234);
  logPrint(LOG_WARN, "Cannot stat file! '%s'\n", "x");
  logPrint(LOG_OSD, "shown\n");
  logPrint(LOG_SEVERE, "bad\n");
  logPrint(17, "odd level\n");
  logPrint(-1, "negative level\n");
  logPrint(LOG_SILENT, "never written\n");
  EXPECT_EQ(readFile("log.txt"),
            "       0     : first 1\n"
            "    1234 warn: Cannot stat file! 'x'\n"
            "    1234 OSD : shown\n"
            "    1234 !!! : bad\n"
            "    1234     : odd level\n"
            "    1234     : negative level\n");
}

// When another process writes the same log.txt, each line says which process wrote it; the sink
// and the outlets get the text alone.
TEST_F(LogTest, AProcessTagNamesTheWriterOfEachLine) {
  RecordingOwner owner;
  logSetOwner(&owner);
  logSetCallback(recordSink);
  logSetProcessTag(true);
  logPrint(LOG_WARN, "shared\n");
  logPrint(LOG_INFO, "no newline");
  logSetProcessTag(false);
  logPrint(LOG_INFO, "alone\n");
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(readFile("log.txt"), "       0 warn: [pid " + pid + "] shared\n       0     : [pid " + pid +
                                     "] no newline" + kNoNewline + "       0     : alone\n");
  EXPECT_EQ(g_sinkTexts, (std::vector<std::string>{"shared\n", "no newline", "alone\n"}));
  EXPECT_EQ(owner.settings, std::vector<std::string>{"warn:shared\n"});
}

TEST_F(LogTest, ASilentFirstMessageTakesTheTimerBase) {
  logPrint(LOG_SILENT, "nothing\n");
  clock.advance(50);
  logPrint(LOG_INFO, "later\n");
  clock.advance(100000000);  // wide values keep the %8d field's minimum width only
  logPrint(LOG_INFO, "much later\n");
  EXPECT_EQ(readFile("log.txt"), "      50     : later\n100000050     : much later\n");
}

TEST_F(LogTest, ErrorIsWrittenThenRaised) {
  EXPECT_EQ(raisedBy([] { logPrint(LOG_ERROR, "fatal %s\n", "thing"); }), "fatal thing\n");
  EXPECT_EQ(readFile("log.txt"), "       0 ERR : fatal thing\n");
}

TEST_F(LogTest, TextWithoutFinalNewlineIsFollowedByTheWarningLine) {
  logPrint(LOG_WARN, "no end");
  logPrint(LOG_INFO, "%s", "");  // empty: no warning, and nothing ends the line
  logPrint(LOG_INFO, "next\n");
  EXPECT_EQ(readFile("log.txt"), std::string("       0 warn: no end") + kNoNewline +
                                     "       0     :        0     : next\n");
}

TEST_F(LogTest, LongTextIsCutTo32767Characters) {
  std::string big(40000, 'x');
  big += "\n";
  logPrint(LOG_INFO, "%s", big.c_str());
  std::string expected = "       0     : " + std::string(32767, 'x') + kNoNewline;
  EXPECT_EQ(readFile("log.txt"), expected);

  // The raised copy of a fatal message is cut the same way.
  std::string raised;
  try {
    logPrint(LOG_ERROR, "%s", big.c_str());
  } catch (VisException* e) {
    raised = e->message;
    delete e;
  }
  EXPECT_EQ(raised, std::string(32767, 'x'));
}

TEST_F(LogTest, FileSwitchAndDirectory) {
  logSetFileEnabled(false);
  logPrint(LOG_INFO, "not written\n");
  EXPECT_EQ(readFile("log.txt"), "");

  ASSERT_TRUE(sysMakeDirectory("logdir"));
  std::remove("logdir/log.txt");
  logSetFileEnabled(true);
  logSetDirectory("logdir\\");  // normalised to "logdir/"
  logPrint(LOG_INFO, "in the folder\n");
  EXPECT_EQ(readFile("logdir/log.txt"), "       0     : in the folder\n");
  EXPECT_EQ(readFile("log.txt"), "");

  // An unwritable location loses the line but nothing else.
  logSetDirectory("no/such/folder");
  RecordingOwner owner;
  logSetOwner(&owner);
  logPrint(LOG_WARN, "lost line\n");
  EXPECT_EQ(owner.settings, std::vector<std::string>{"warn:lost line\n"});
}

// One run writes at most the file limit to "log.txt" (lines from earlier runs do not count), then
// one line saying so; nothing more reaches the file, while the outlets and the sink go on.
TEST_F(LogTest, OneRunWritesAtMostTheFileLimit) {
  std::ofstream("log.txt") << "earlier run\n";
  const std::string line = "       0     : 0123456789\n";
  logSetFileLimit(3 * line.size() + 1);
  RecordingOwner owner;
  logSetOwner(&owner);
  logSetCallback(&recordSink);
  for (int i = 0; i < 3; ++i) logPrint(LOG_INFO, "0123456789\n");
  logPrint(LOG_OSD, "passes the limit\n");
  logPrint(LOG_WARN, "w\n");  // would fit the byte left, but the file has stopped
  logPrint(LOG_INFO, "x");
  const std::string stop = "       0 !!! : log.txt stops here: this run has written its limit of " +
                           std::to_string(3 * line.size() + 1) + " bytes\n";
  EXPECT_EQ(readFile("log.txt"), "earlier run\n" + line + line + line + stop);
  EXPECT_EQ(owner.display, std::vector<std::string>{"passes the limit\n"});
  EXPECT_EQ(owner.settings, std::vector<std::string>{"warn:w\n"});
  EXPECT_EQ(g_sinkTexts.size(), 6u);

  // The newline warning line counts with its line: both fit, or the stop line comes instead.
  const std::string warned = std::string("       0     : ab") + kNoNewline;
  for (size_t limit : {warned.size(), warned.size() - 1}) {
    std::remove("log.txt");
    logResetForTests();
    logSetFileEnabled(true);
    logSetFileLimit(limit);
    logPrint(LOG_INFO, "ab");
    const std::string text = readFile("log.txt");
    if (limit == warned.size())
      EXPECT_EQ(text, warned);
    else
      EXPECT_EQ(text.rfind("       0 !!! : log.txt stops here", 0), 0u) << text;
  }
}

TEST_F(LogTest, SinkReceivesEveryNonSilentText) {
  logSetCallback(&recordSink);
  logPrint(LOG_SILENT, "silent\n");
  logPrint(LOG_INFO, "info\n");
  logPrint(LOG_OSD, "osd");
  EXPECT_EQ(raisedBy([] { logPrint(LOG_ERROR, "fatal\n"); }), "fatal\n");
  EXPECT_EQ(g_sinkTexts, (std::vector<std::string>{"info\n", "osd", "fatal\n"}));
}

TEST_F(LogTest, WithoutOwnerOnlyTheFileIsWritten) {
  RecordingOwner owner;
  logSetOwner(&owner);
  logSetOwner(nullptr);
  logPrint(LOG_OSD, "osd\n");
  logPrint(LOG_WARN, "warn\n");
  EXPECT_TRUE(owner.display.empty());
  EXPECT_TRUE(owner.settings.empty());
  EXPECT_EQ(readFile("log.txt"), "       0 OSD : osd\n       0 warn: warn\n");
}

TEST_F(LogTest, OwnerOutletsByLevel) {
  RecordingOwner owner;
  logSetOwner(&owner);
  logPrint(LOG_SILENT, "silent\n");
  logPrint(LOG_INFO, "info\n");
  logPrint(LOG_WARN, "Cannot stat file! '%s'\n", "a");
  EXPECT_EQ(raisedBy([] { logPrint(LOG_ERROR, "fatal\n"); }), "fatal\n");
  logPrint(LOG_OSD, "!styled message\n");
  logPrint(LOG_SEVERE, "severe");
  logPrint(9, "odd\n");
  EXPECT_EQ(owner.display, std::vector<std::string>{"!styled message\n"});
  EXPECT_EQ(owner.settings, (std::vector<std::string>{"warn:Cannot stat file! 'a'\n", "ERR :fatal\n",
                                                      "!!! :severe"}));
}

TEST_F(LogTest, SettingsCopiesWaitForTheOwnersSettings) {
  RecordingOwner owner;
  owner.hasSettings = false;
  logSetOwner(&owner);
  logPrint(LOG_WARN, "early warning\n");
  logPrint(LOG_SEVERE, "early severe\n");
  logPrint(LOG_OSD, "display works\n");
  EXPECT_TRUE(owner.settings.empty());
  EXPECT_EQ(owner.display, std::vector<std::string>{"display works\n"});
  owner.hasSettings = true;
  logPrint(LOG_WARN, "now kept\n");
  EXPECT_EQ(owner.settings, std::vector<std::string>{"warn:now kept\n"});
  EXPECT_EQ(readFile("log.txt"),
            "       0 warn: early warning\n       0 !!! : early severe\n       0 OSD : display works\n"
            "       0 warn: now kept\n");
}

// Outlets are called after the log's lock is released, so an outlet may log itself.
class ReentrantOwner : public RecordingOwner {
public:
  void logToDisplay(const std::string& text) override {
    RecordingOwner::logToDisplay(text);
    logPrint(LOG_INFO, "display got %zu chars\n", text.size());
  }
};

TEST_F(LogTest, OutletsMayLogThemselves) {
  ReentrantOwner owner;
  logSetOwner(&owner);
  logPrint(LOG_OSD, "hello\n");
  EXPECT_EQ(readFile("log.txt"), "       0 OSD : hello\n       0     : display got 6 chars\n");
}

TEST_F(LogTest, OtherThreadsHandTheirCopiesToTheFrameThread) {
  RecordingOwner owner;
  logSetOwner(&owner);
  std::thread loader([] {
    logPrint(LOG_WARN, "from loader %d\n", 1);
    logPrint(LOG_OSD, "loader osd\n");
    logPrint(LOG_INFO, "loader info\n");
    logDrainPending();  // not the owner's thread: delivers nothing
  });
  loader.join();

  // The file line is written at once; the outlets have not been touched.
  EXPECT_EQ(readFile("log.txt"),
            "       0 warn: from loader 1\n       0 OSD : loader osd\n       0     : loader info\n");
  EXPECT_TRUE(owner.display.empty());
  EXPECT_TRUE(owner.settings.empty());

  logDrainPending();
  EXPECT_EQ(owner.settings, std::vector<std::string>{"warn:from loader 1\n"});
  EXPECT_EQ(owner.display, std::vector<std::string>{"loader osd\n"});
  for (std::thread::id id : owner.threads) EXPECT_EQ(id, std::this_thread::get_id());

  logDrainPending();  // drained once only
  EXPECT_EQ(owner.settings.size(), 1u);
}

TEST_F(LogTest, OtherThreadsMessagesWithoutOwnerAreNotQueued) {
  std::thread loader([] { logPrint(LOG_WARN, "nobody owns the log\n"); });
  loader.join();
  RecordingOwner owner;
  logSetOwner(&owner);
  logDrainPending();
  EXPECT_TRUE(owner.settings.empty());
}

TEST_F(LogTest, FatalErrorOnAnotherThreadIsCaughtAtItsEntry) {
  RecordingOwner owner;
  logSetOwner(&owner);
  bool finished = true;
  bool reachedAfterError = false;
  std::thread loader([&] {
    finished = logGuard([&] {
      logPrint(LOG_ERROR, "decoder failed on %s\n", "tex/a.png");
      reachedAfterError = true;
    });
  });
  loader.join();
  EXPECT_FALSE(finished);
  EXPECT_FALSE(reachedAfterError);
  EXPECT_EQ(readFile("log.txt"), "       0 ERR : decoder failed on tex/a.png\n");
  logDrainPending();
  EXPECT_EQ(owner.settings, std::vector<std::string>{"ERR :decoder failed on tex/a.png\n"});

  EXPECT_TRUE(logGuard([] { logPrint(LOG_INFO, "fine\n"); }));
}

TEST_F(LogTest, CallbackLettersSelectTheLevel) {
  struct Case {
    const char* line;
    const char* fileLine;  // "" when nothing is written
  };
  const Case cases[] = {
      {".silent\n", ""},
      {"Iinfo\n", "       0     : info\n"},
      {"Wwarned 100%\n", "       0 warn: warned 100%\n"},
      {"Ssevere\n", "       0 !!! : severe\n"},
      {"Qunknown letter\n", "       0     : unknown letter\n"},
      {"wlower case is not a warning\n", "       0     : lower case is not a warning\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::remove("log.txt");
    logCallback(c.line);
    EXPECT_EQ(readFile("log.txt"), c.fileLine) << c.line;
  }
  logCallback(nullptr);

  std::remove("log.txt");
  EXPECT_EQ(raisedBy([] { logCallback("Efatal from the VM\n"); }), "fatal from the VM\n");
  EXPECT_EQ(readFile("log.txt"), "       0 ERR : fatal from the VM\n");
}

TEST_F(LogTest, AssertionIsFatalWithFileAndLine) {
  VIS_ASSERT(1 + 1 == 2);
  EXPECT_EQ(readFile("log.txt"), "");
  int line = 0;
  std::string message;
  try {
    line = __LINE__ + 1;
    VIS_ASSERT(1 + 1 == 3);
  } catch (VisException* e) {
    message = e->message;
    delete e;
  }
  EXPECT_EQ(message, "ASSERT FAILED AT " + std::string(__FILE__) + ":" + std::to_string(line) + "\n");
}

TEST(VisException, Constructors) {
  EXPECT_EQ(VisException().message, "");
  EXPECT_EQ(VisException("text").message, "text");
  EXPECT_EQ(VisException(nullptr).message, "");
  EXPECT_EQ(VisException("code %d", 42).message, "code 42");
}

}  // namespace

namespace {

std::vector<std::string> g_alerts;
void recordAlert(const char* text) { g_alerts.emplace_back(text); }

// log.txt that cannot be written (a folder there; a FIFO, which is never written to or waited on)
// is said once a run through the alert sink, with the cause, and once on the owner's display at its
// next drain; the messages still reach the owner.
TEST_F(LogTest, ALogThatCannotBeWrittenIsSaidOnce) {
  struct Case {
    const char* what;
    bool fifo;
    const char* cause;
  };
  for (const Case& c : {Case{"a folder", false, "is not a regular file (a folder)"}, Case{"a FIFO", true, "is not a regular file (a FIFO)"}}) {
    SCOPED_TRACE(c.what);
    logResetForTests();
    g_alerts.clear();
    std::filesystem::remove_all("log.txt");
    if (c.fifo)
      ASSERT_EQ(::mkfifo("log.txt", 0644), 0);
    else
      std::filesystem::create_directory("log.txt");
    logSetFileEnabled(true);
    logSetAlertSink(&recordAlert);
    RecordingOwner owner;
    logSetOwner(&owner);
    alarm(10);
    for (int i = 0; i < 3; ++i) logPrint(LOG_WARN, "message %d\n", i);
    alarm(0);
    ASSERT_EQ(g_alerts.size(), 1u);
    EXPECT_EQ(g_alerts[0].rfind("log.txt cannot be written: ", 0), 0u) << g_alerts[0];
    EXPECT_NE(g_alerts[0].find(c.cause), std::string::npos) << g_alerts[0];
    EXPECT_EQ(owner.settings.size(), 3u);
    logDrainPending();
    logDrainPending();
    EXPECT_EQ(owner.display, std::vector<std::string>{g_alerts[0]});
    logSetOwner(nullptr);
    std::filesystem::remove_all("log.txt");
  }
}

}  // namespace
