// Image-operation scripts: the functions through the interpreter, errors that keep earlier edits,
// hostile scripts on a thread of their own, and two runs at once.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ImageTestUtil.h"
#include "graphics/image/ImageTweak.h"
#include "platform/RunAllowance.h"
#include "script/ScriptValue.h"

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

struct TweakRow {
  std::string script;
  int width, height;
  bool alpha;
  std::vector<uint8_t> in;
  int outWidth, outHeight;
  bool outAlpha;
  std::vector<uint8_t> out;
};

TEST(ImageTweak, FunctionsThroughTheInterpreter) {
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  const std::vector<uint8_t> rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<TweakRow> table = {
      {"", 2, 1, false, rgb, 2, 1, false, rgb},
      {"grey()", 2, 1, false, std::vector<uint8_t>(6, 255), 2, 1, false, std::vector<uint8_t>(6, 254)},
      {"hue(0)", 2, 1, false, rgb, 2, 1, false, rgb},
      {"hue(1)", 2, 1, false, rgb, 2, 1, false, {20, 30, 10, 50, 60, 40}},
      {"hue(-1)", 2, 1, false, rgb, 2, 1, false, {30, 10, 20, 60, 40, 50}},
      {"matrix(1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0)", 2, 1, false, rgb, 2, 1, false, rgb},
      {"matrix(0,0,0,0,0.5, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,0.5,0)", 2, 1, true, rgba, 2, 1, true,
       {128, 20, 30, 20, 128, 60, 70, 40}},
      {"scale(4,2)", 2, 1, false, rgb, 4, 2, false, {10, 20, 30, 10, 20, 30, 40, 50, 60, 40, 50, 60,
                                                     10, 20, 30, 10, 20, 30, 40, 50, 60, 40, 50, 60}},
      {"scale(width/2,height);scale(width/2,height)", 2, 1, false, rgb, 1, 1, false, {10, 20, 30}},
      {"blurCh(3,0,0,0,1)", 2, 1, false, rgb, 2, 1, false, rgb},
      {"blur(1)", 2, 1, false, rgb, 2, 1, false, {25, 35, 45, 40, 50, 60}},
      {"noalpha();blur(1)", 2, 1, true, rgba, 2, 1, false, {30, 40, 50, 50, 60, 70}},
      {"atoc()", 2, 1, true, rgba, 2, 1, true, {40, 40, 40, 40, 80, 80, 80, 80}},
      {"flip()", 1, 2, false, rgb, 1, 2, false, {40, 50, 60, 10, 20, 30}},
      {"remapRGB(0x00FF00, 0xFF0000, 0x0000FF)", 2, 1, false, rgb, 2, 1, false, {19, 9, 29, 49, 39, 59}},
      {"resize(3,1,-16776961)", 1, 1, true, {1, 2, 3, 4}, 3, 1, true, {0, 0, 255, 255, 1, 2, 3, 4, 0, 0, 255, 255}},
      // Integers saturate at 0x7FFFFFFF: an opaque colour must be written as a negative number.
      {"resize(3,1,0xFF0000FF)", 1, 1, true, {1, 2, 3, 4}, 3, 1, true,
       {255, 255, 255, 127, 1, 2, 3, 4, 255, 255, 255, 127}},
      {"scale(width*bpp, height)", 1, 1, true, {1, 2, 3, 4}, 4, 1, true, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
  };
  for (const TweakRow& row : table) {
    SCOPED_TRACE(row.script);
    ImageLog log;
    std::unique_ptr<CImage> image = imageFrom(row.width, row.height, row.alpha, row.in);
    imageTweak(*image, row.script);
    EXPECT_EQ(image->width, row.outWidth);
    EXPECT_EQ(image->height, row.outHeight);
    EXPECT_EQ(image->hasAlpha, row.outAlpha);
    EXPECT_EQ(pixelsOf(*image), row.out);
    EXPECT_TRUE(log.entries.empty());
  }
}

TEST(ImageTweak, AnErrorKeepsTheEarlierEdits) {
  ImageLog log;
  std::unique_ptr<CImage> image = imageFrom(1, 2, false, {1, 2, 3, 4, 5, 6});
  imageTweak(*image, "flip(); nosuch(); flip()");
  EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_EQ(log.warnings()[0].rfind("ImageTweak JS Error: ", 0), 0u) << log.warnings()[0];
}

TEST(ImageTweak, SizesOutsideTheCapsLeaveTheImageAndSayWhy) {
  for (const char* script : {"scale(1e9,1e9)", "scale(0,-5)", "resize(0,4,0)", "resize(16385,1,0)"}) {
    SCOPED_TRACE(script);
    ImageLog log;
    std::unique_ptr<CImage> image = imageFrom(1, 1, false, {1, 2, 3});
    imageTweak(*image, script);
    EXPECT_EQ(image->width, 1);
    EXPECT_EQ(image->height, 1);
    EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("refused"), std::string::npos);
  }
}

// Runs the script on a thread of its own (as the loader does) and hands back what was logged.
std::vector<std::string> runOnThread(CImage& image, const std::string& script) {
  ImageLog log;
  std::thread([&] { imageTweak(image, script); }).join();
  logDrainPending();
  return log.warnings();
}

TEST(ImageTweak, HostileScriptsEndOnTheLoaderThread) {
  const struct {
    std::string script;
    std::string error;
  } table[] = {
      {"function f(){ f(); } f()", "nesting too deep"},
      {"while (1) blur(64)", "Script ran too long"},
      {"for (var i = 0; i < 8000; i++) for (var j = 0; j < 8000; j++) hue(0.5)", "Script ran too long"},
      {"while (1) { scale(1e9,1e9); }", "refused"},
      {"while (1) { scale(0,-5); }", "refused"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.script);
    std::unique_ptr<CImage> image = imageFrom(128, 128, true, noise(128 * 128 * 4, 1));
    std::vector<std::string> lines = runOnThread(*image, row.script);
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (const std::string& l : lines) found = found || l.find(row.error) != std::string::npos;
    EXPECT_TRUE(found) << lines.back();
    EXPECT_EQ(lines.back().rfind("ImageTweak JS Error: ", 0), 0u) << lines.back();
  }
}

TEST(ImageTweak, TwoRunsAtOnceGiveTheSameResult) {
  const std::string script = "hue(0.3); blur(3); scale(50, 40); grey(); matrix(1,0,0,0,0.1, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,0.5,0)";
  const std::vector<uint8_t> bytes = noise(64 * 48 * 3, 5);
  std::unique_ptr<CImage> reference = imageFrom(64, 48, false, bytes);
  imageTweak(*reference, script);
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<CImage> a = imageFrom(64, 48, false, bytes), b = imageFrom(64, 48, false, bytes);
    std::thread ta([&] { imageTweak(*a, script); }), tb([&] { imageTweak(*b, script); });
    ta.join();
    tb.join();
    EXPECT_EQ(pixelsOf(*a), pixelsOf(*reference));
    EXPECT_EQ(pixelsOf(*b), pixelsOf(*reference));
    EXPECT_EQ(a->width, 50);
    EXPECT_TRUE(a->hasAlpha);
  }
}

TEST(ImageTweak, ACancelledRunStopsAtItsNextImageFunctionSilently) {
  ImageLog log;
  std::unique_ptr<CImage> image = imageFrom(1, 2, false, {1, 2, 3, 4, 5, 6});
  ImageCancel cancel{true};
  imageTweak(*image, "flip()", &cancel);
  EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(log.entries.empty());
}

// A cancel (the texture released, the cache ending) ends a script at its next time test, also one
// that calls no image function, silently (before: such a script ran on to "Script ran too long",
// about a second, while the cache's end waited for it).
TEST(ImageTweak, ACancelEndsAScriptThatCallsNoImageFunction) {
  ImageLog log;
  std::unique_ptr<CImage> image = imageFrom(1, 2, false, {1, 2, 3, 4, 5, 6});
  const struct {
    const char* script;
    bool cancelled;
    bool cut;  // ended at a time test
  } cases[] = {
      {"var x = 0; for (var i = 0; i < 8000; i++) for (var j = 0; j < 8000; j++) x++; flip()", true, true},
      {"var x = 0; for (var i = 0; i < 100; i++) x++; flip()", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ImageCancel cancel{c.cancelled};
    const uint64_t cutsBefore = ScriptWorkBudget::cuts();
    imageTweak(*image, c.script, &cancel);
    EXPECT_EQ(ScriptWorkBudget::cuts() - cutsBefore, c.cut ? 1u : 0u);
    EXPECT_TRUE(log.entries.empty()) << log.entries.front();
  }
  EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));  // the uncancelled flip only
}

// A stop request (the program is stopping) ends a script at once and silently: no error of the
// script's own (before: it ran on for a second to "Script ran too long", which it then reported).
TEST(ImageTweak, AStopRequestEndsAScriptAtOnceSilently) {
  ImageLog log;
  std::unique_ptr<CImage> image = imageFrom(2, 1, false, {10, 20, 30, 40, 50, 60});
  runStopAll();
  imageTweak(*image, "for (var i = 0; i < 8000; i++) for (var j = 0; j < 8000; j++) hue(1)");
  runStopCleared();
  EXPECT_TRUE(log.entries.empty()) << log.entries.front();
}

}  // namespace
