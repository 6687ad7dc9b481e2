// The authoring guide against the engine: its native table names every registered native with its
// id and signature and nothing else, and the numbers its vmasm constants give are the engine's.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "AuthoringGuide.h"
#include "core/SceneNatives.h"
#include "core/SoundAnalyser.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/vertexBuffers.h"

namespace {

// name -> value of the ".equ" lines of a vmasm text.
std::map<std::string, long> equates(const std::string& text) {
  std::map<std::string, long> values;
  const std::regex equ(R"(^\.equ\s+(\w+)\s+(\S+))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, equ)) values[m[1]] = std::strtol(m[2].str().c_str(), nullptr, 0);
  }
  return values;
}

// The guide's block of constants: its vmasm block without a file tag.
std::map<std::string, long> guideConstants() {
  for (const GuideBlock& b : authoringGuideBlocks(authoringGuideText()))
    if (b.language == "vmasm" && b.file.empty()) return equates(b.body);
  return {};
}

TEST(AuthoringGuide, TheNativeTableHasEveryRegisteredNativeByIdAndSignature) {
  const std::string guide = authoringGuideText();
  ASSERT_FALSE(guide.empty()) << VIRELUMA_AUTHORING_GUIDE;
  const std::regex row(R"(^\| (\d+) \| `([^`]+)` \|)");
  std::map<int, std::string> rows;
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const int id = std::stoi(m[1]);
    EXPECT_EQ(rows.count(id), 0u) << "row " << id << " twice";
    rows[id] = m[2];
  }
  const VMNRow* natives = vmnRows();
  for (int id = 0; id < VMN_NATIVE_COUNT; ++id)
    EXPECT_EQ(rows[id], natives[id].signature) << "native " << id;
  EXPECT_EQ(rows.size(), size_t(VMN_NATIVE_COUNT));
}

TEST(AuthoringGuide, TheConstantsAreTheNumbersTheEngineReads) {
  const std::map<std::string, long> guide = guideConstants();
  const std::pair<const char*, long> engine[] = {
      {"VIS_SOUND_LEVEL", VIS_SOUND_LEVEL},     {"VIS_BAND_LOW", VIS_BAND_LOW},
      {"VIS_BAND_MID", VIS_BAND_MID},           {"VIS_BAND_HIGH", VIS_BAND_HIGH},
      {"VIS_ONSET", VIS_ONSET},                 {"VIS_WAVEFORM", VIS_WAVEFORM},
      {"VIS_SPECTRUM", VIS_SPECTRUM},           {"VIS_WAVE_HISTORY", VIS_WAVE_HISTORY},
      {"VIS_ONSET_SMOOTHED", VIS_ONSET_SMOOTHED}, {"VIS_BEAT_PHASE", VIS_BEAT_PHASE},
      {"VIS_BEAT_POSITION", VIS_BEAT_POSITION}, {"VIS_ONSET_LOWER", VIS_ONSET_LOWER},
      {"VIS_ONSET_UPPER", VIS_ONSET_UPPER},     {"VIS_BEAT_RATE", VIS_BEAT_RATE},
      {"GL_DEPTH_TEST", _GL_DEPTH_TEST},        {"GL_DEPTH_MASK", _GL_DEPTH_MASK},
      {"GL_CULL_FACE", _GL_CULL_FACE},          {"GL_BLEND_SRC", _GL_BLEND_SRC},
      {"GL_BLEND_DST", _GL_BLEND_DST},          {"GL_COLOR", _GL_COLOR},
      {"GL_TEXTURE_WRAP", _GL_TEXTURE_WRAP},    {"GL_SCREEN_WIDTH", _GL_SCREEN_WIDTH},
      {"GL_SCREEN_HEIGHT", _GL_SCREEN_HEIGHT},  {"GL_TEXTURE_WIDTH", _GL_TEXTURE_WIDTH},
      {"GL_TEXTURE_HEIGHT", _GL_TEXTURE_HEIGHT}, {"GL_VIEWPORT_WIDTH", _GL_VIEWPORT_WIDTH},
      {"GL_VIEWPORT_HEIGHT", _GL_VIEWPORT_HEIGHT}, {"GL_SRC_ALPHA", _GL_SRC_ALPHA},
      {"GL_ONE_MINUS_SRC_ALPHA", _GL_ONE_MINUS_SRC_ALPHA}, {"GL_SRC_COLOR", _GL_SRC_COLOR},
      {"GL_ONE_MINUS_SRC_COLOR", _GL_ONE_MINUS_SRC_COLOR}, {"GL_DST_COLOR", _GL_DST_COLOR},
      {"GL_ONE_MINUS_DST_COLOR", _GL_ONE_MINUS_DST_COLOR}, {"GL_REPEAT", _GL_REPEAT},
      {"GL_CLAMP", _GL_CLAMP},                  {"FORMAT_V3", V3},
      {"FORMAT_T2V3", T2V3},                    {"FORMAT_N3V3", N3V3},
      {"FORMAT_T2N3V3", T2N3V3},                {"FORMAT_T2C4N3V3", T2C4N3V3},
      {"FORMAT_T3T3T3N3V3", T3T3T3N3V3},        {"PRIM_POINTS", _GL_POINTS},
      {"PRIM_LINES", _GL_LINES},                {"PRIM_LINE_STRIP", _GL_LINE_STRIP},
      {"PRIM_TRIANGLES", _GL_TRIANGLES},        {"PRIM_QUADS", _GL_QUADS},
      {"MATRIX_MODELVIEW", _GL_MODELVIEW},      {"MATRIX_PROJECTION", _GL_PROJECTION},
      {"MATRIX_TEXTURE", _GL_TEXTURE},
  };
  for (const auto& [name, value] : engine) {
    ASSERT_EQ(guide.count(name), 1u) << name;
    EXPECT_EQ(guide.at(name), value) << name;
  }
}

// A constant the worked example defines for itself has the value the constants block gives it.
TEST(AuthoringGuide, TheExampleUsesTheConstantsBlocksNumbers) {
  const std::map<std::string, long> constants = guideConstants();
  ASSERT_FALSE(constants.empty());
  int programs = 0;
  for (const GuideBlock& b : authoringGuideBlocks(authoringGuideText())) {
    if (b.language != "vmasm" || b.file.empty()) continue;
    ++programs;
    for (const auto& [name, value] : equates(b.body)) {
      if (constants.count(name) == 0) continue;
      EXPECT_EQ(value, constants.at(name)) << b.file << ": " << name;
    }
  }
  EXPECT_GT(programs, 0);
}

}  // namespace
