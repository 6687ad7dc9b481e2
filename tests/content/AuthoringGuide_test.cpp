// The authoring guide against the engine: its native table names every registered native with its
// id and signature and nothing else, and the numbers its vmasm constants give are the engine's.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "AuthoringGuide.h"
#include "core/SceneNatives.h"
#include "core/SoundAnalyser.h"
#include "core/SoundIn.h"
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

// The analyser fed one block per frame, as the plug-ins feed it.
struct AnalyserRig : ISoundAnalyserHost {
  static constexpr double kBlockSeconds = 256.0 / 44100.0;
  SndIn queue;
  CSoundAnalyser an{*this};
  std::mt19937 noise{7};
  long frames = 0;

  AnalyserRig() { an.processAllBlocks = true; }
  SndIn* getSound() const override { return const_cast<SndIn*>(&queue); }
  float getTimePass() const override { return static_cast<float>(kBlockSeconds); }
  float getFrameTimeSmoothed() const override { return static_cast<float>(kBlockSeconds); }

  // `seconds` of 10 ms noise clicks at `bpm` (silence when bpm is 0); `after` sees each block's result.
  template <class Fn>
  void feed(double seconds, double bpm, Fn&& after) {
    const long period = bpm > 0 ? std::lround(44100.0 * 60.0 / bpm) : 0;
    for (long b = 0; b < std::lround(seconds / kBlockSeconds); ++b) {
      auto block = sndAllocBlock();
      for (int i = 0; i < SND_BLOCK_FRAMES; ++i, ++frames) {
        const bool click = period > 0 && frames % period < 441;
        const int16_t v = click ? static_cast<int16_t>(static_cast<int>(noise() % 52000) - 26000) : 0;
        block->left[i] = block->right[i] = v;
      }
      queue.push(std::move(block));
      an.update();
      after(an);
    }
  }
};

// The number the guide gives in `pattern` (one group), or -1 when it gives none.
double guideNumber(const std::string& guide, const char* pattern) {
  std::smatch m;
  return std::regex_search(guide, m, std::regex(pattern)) ? std::stod(m[1]) : -1.0;
}

// What the guide says of the beat is what the analyser does: in silence the level stays 0 while a
// beat fires every second and the beat values move; clicks faster than the tempo it names read at
// half their tempo, slower ones at their own; and when the clicks just under that tempo stop, the
// beat phase climbs well past 1, and no further than the number it names, before the next beat.
TEST(AuthoringGuide, WhatItSaysOfTheBeatIsWhatTheAnalyserDoes) {
  const std::string guide = std::regex_replace(authoringGuideText(), std::regex(R"(\s+)"), " ");  // lines joined
  const double halfAbove = guideNumber(guide, R"(faster than about (\d+) bpm reads at half)");
  const double phaseUpTo = guideNumber(guide, R"(up to about (\d+(?:\.\d+)?) for a fast tempo)");
  ASSERT_GT(halfAbove, 0) << "the guide names the tempo above which beats read at half";
  ASSERT_GT(phaseUpTo, 0) << "the guide names how far the beat phase climbs";
  EXPECT_NE(guide.find("in silence a beat fires every second"), std::string::npos);

  {
    SCOPED_TRACE("silence");
    AnalyserRig rig;
    int beats = 0;
    float lastPosition = 0, lastRate = 0, lastPhase = 0;
    int positionMoves = 0, rateMoves = 0, phaseMoves = 0;
    rig.feed(6.0, 0, [&](const CSoundAnalyser& an) {
      EXPECT_EQ(an.level, 0.0f);
      beats += an.beatPhase == 0.0f;
      positionMoves += an.beatPosition != lastPosition;
      rateMoves += an.beatRate != lastRate;
      phaseMoves += an.beatPhase != lastPhase;
      lastPosition = an.beatPosition, lastRate = an.beatRate, lastPhase = an.beatPhase;
    });
    EXPECT_GE(beats, 5);  // one every second, and the first block's
    EXPECT_LE(beats, 7);
    EXPECT_GT(positionMoves, 500);
    EXPECT_GT(phaseMoves, 500);
    EXPECT_GE(rateMoves, 4);
  }
  const struct {
    double bpm, reads;
  } tempos[] = {{halfAbove * 1.15, halfAbove * 1.15 / 2}, {halfAbove * 0.85, halfAbove * 0.85}};
  for (const auto& t : tempos) {
    SCOPED_TRACE(t.bpm);
    AnalyserRig rig;
    std::vector<double> beats;
    long block = 0;
    rig.feed(24.0, t.bpm, [&](const CSoundAnalyser& an) {
      ++block;
      if (an.beatPhase == 0.0f && block * AnalyserRig::kBlockSeconds > 12) beats.push_back(block * AnalyserRig::kBlockSeconds);
    });
    ASSERT_GE(beats.size(), 5u);
    const double read = 60.0 * static_cast<double>(beats.size() - 1) / (beats.back() - beats.front());
    EXPECT_NEAR(read / t.reads, 1.0, 0.05) << read << " bpm";
  }
  {
    SCOPED_TRACE("phase after a fast tempo");
    AnalyserRig rig;
    rig.feed(20.0, halfAbove * 0.95, [](const CSoundAnalyser&) {});
    float highest = 0;
    rig.feed(1.5, 0, [&](const CSoundAnalyser& an) { highest = std::max(highest, an.beatPhase); });
    EXPECT_GT(highest, 2.0) << "a late beat takes the phase well past 1";
    EXPECT_LE(highest, phaseUpTo + 0.5);
  }
}

}  // namespace
