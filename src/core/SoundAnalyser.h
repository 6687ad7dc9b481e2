// CSoundAnalyser: turns the visualiser's sound blocks into the values scene programs read (vis ids
// 100 to 113): the level, three band deviations, a log-frequency spectrum, the waveform and its
// history, an onset signal with its smoothed value and envelopes, and a beat tracker (phase since
// the last beat, a phase-locked position and its rate). update() runs once per frame on the frame
// thread, right after the sound source was handed the frame time; nothing allocates after
// construction. Blocks taken from the queue are kept (the last 16) for the wave history.
#pragma once
#include <array>
#include <memory>

#include "core/SoundIn.h"

// What the analyser reads of its visualiser each frame.
class ISoundAnalyserHost {
public:
  virtual ~ISoundAnalyserHost() = default;
  // The lent sound source, or null.
  virtual SndIn* getSound() const = 0;
  // The filtered frame time, seconds (0 to 0.5).
  virtual float getTimePass() const = 0;
  // The raw frame time smoothed for the analyser, seconds.
  virtual float getFrameTimeSmoothed() const = 0;
};

// The vis ids of the analyser's values.
enum SoundVisId {
  VIS_SOUND_LEVEL = 100,
  VIS_BAND_LOW = 101,
  VIS_BAND_MID = 102,
  VIS_BAND_HIGH = 103,
  VIS_ONSET = 104,
  VIS_WAVEFORM = 105,     // 512 floats
  VIS_SPECTRUM = 106,     // 512 floats
  VIS_WAVE_HISTORY = 107, // 4096 floats
  VIS_ONSET_SMOOTHED = 108,
  VIS_BEAT_PHASE = 109,
  VIS_BEAT_POSITION = 110,
  VIS_ONSET_LOWER = 111,
  VIS_ONSET_UPPER = 112,
  VIS_BEAT_RATE = 113,
};

constexpr int SOUND_SPECTRUM_SIZE = 512;
constexpr int SOUND_KEPT_BLOCKS = 16;
constexpr int SOUND_WAVE_HISTORY = SOUND_KEPT_BLOCKS * SND_BLOCK_FRAMES;  // 4096

// One onset predictor: tracks the deviation of one band of the log spectrum from its running mean
// and predicts it from its own autocorrelation over the last 512 steps.
class CBandPredictor {
public:
  CBandPredictor() { reset(); }
  void reset();
  // An inclusive range of log-frequency bins.
  void setRange(int first, int last);
  float step(const float* spectrumLeft, const float* spectrumRight);
  float getOutput() const { return output; }

  static constexpr int kHistory = 1024;
  static constexpr int kTaps = 512;

private:
  // A ring of the last 1024 deviations. Each value is stored twice, at i and i + 1024, so every
  // window of the ring is one contiguous run.
  float history[2 * kHistory];
  // taps[j]: autocorrelation at lag 511 - j of the last 512 deviations, divided by 512.
  float taps[kTaps];
  int firstBin;
  int lastBin;
  float mean;
  int index;  // next write position in the ring
  float output;
};

class CSoundAnalyser {
public:
  explicit CSoundAnalyser(ISoundAnalyserHost& vis);
  CSoundAnalyser(const CSoundAnalyser&) = delete;
  CSoundAnalyser& operator=(const CSoundAnalyser&) = delete;

  // Once per frame: takes this frame's share of the queue and analyses it block by block.
  void update();
  // One block, spanning an estimated `bt` seconds of frame time: the stages below in order.
  void analyse(const SndBlock& block, float bt);

  // The stages of analyse (public for the benchmark's split).
  // Slides the block into the windows and takes their FFT magnitudes; returns the sum of squares.
  double transformWindows(const SndBlock& block);
  // Folds and tilts the magnitudes, resamples them to the log spectra, smooths their product.
  void resampleSpectra(double g);
  // Band values and their smoothed normalised deviations.
  void updateBands(double g);
  // Steps the eight predictors; returns the onset.
  float stepPredictors();
  // Onset smoothing and envelopes, the beat detector and the phase-locked position.
  void updateBeat(float bt);

  // The last 4096 frames, oldest first: left / 32768 and / or right / 32768 summed; 0 where no
  // block has been kept yet.
  void getWaveHistory(bool useLeft, bool useRight, float* out) const;

  // The value behind a single-value vis id; false for any other id.
  bool getVisFloat(int id, float& value) const;
  // The number of floats behind an array vis id (512, 512, 4096), or 0 for any other id.
  static int getVisFloatvLength(int id);
  // Writes the floats of an array vis id to `dest` (getVisFloatvLength(id) of them); false for any
  // other id.
  bool getVisFloatv(int id, float* dest) const;

  // The smoothing factor of the spectrum and the bands for a block of `bt` seconds when frames take
  // `frameTime` seconds: a half-life of a quarter frame, at every frame rate.
  static float spectrumSmoothing(float bt, float frameTime);

  // Set by the plug-in layer: take every queued block each frame.
  bool processAllBlocks = false;

  // Outputs, as they stand after the last update.
  std::array<float, SOUND_SPECTRUM_SIZE> spectrumLeft{};   // FFT magnitudes, then the log spectrum
  std::array<float, SOUND_SPECTRUM_SIZE> spectrumRight{};
  std::array<float, SOUND_SPECTRUM_SIZE> windowLeft{};     // the last 512 samples / 32768
  std::array<float, SOUND_SPECTRUM_SIZE> windowRight{};
  std::array<float, SOUND_SPECTRUM_SIZE> spectrum{};       // smoothed product of both log spectra
  float level = 0;
  float onset = 0;
  float onsetSmoothed = 0;
  float beatPhase = 0;
  float beatPosition = 0;
  float beatRate = 0;
  float onsetEnvelopeLow = 0;
  float onsetEnvelopeHigh = 0;
  float bass = 0, mid = 0, treble = 0;

  // Beat tracker and band statistics.
  std::array<CBandPredictor, 8> predictors;
  std::array<float, 10> intervals;  // the last accepted beat intervals, seconds
  int intervalIndex = 0;
  float timeSinceBeat = 0;
  float beatPeriod = 1.0f;
  bool dipSeen = true, peakSeen = true, wasBelow = true;
  std::array<float, 3> bandValues{};
  std::array<float, 3> bandMeans{};
  std::array<float, 3> bandVariances;

  // Queue pacing.
  int averageQueueLength = 0;
  float frameTimeSum = 0;
  float blockTime = 0.0058181817f;  // 256 / 44000
  // Smoothed frame time and smoothed block count of the frames that took blocks (weights 0.1 for
  // the newest frame, 0.9 for the past); blockTime is their quotient. They start as one block of
  // the start estimate.
  float smoothedFrameTime = 0.0058181817f;
  float smoothedBlocks = 1.0f;

  std::array<std::unique_ptr<SndBlock>, SOUND_KEPT_BLOCKS> keptBlocks;  // oldest first

private:
  void initBandCurves();
  void initResampling();

  ISoundAnalyserHost& vis;
  std::array<std::array<float, SOUND_SPECTRUM_SIZE>, 3> bandCurves;
  std::array<double, 3> bandCurveSums;
  // Log-frequency resampling: bin k reads the folded spectrum at resampleIndex[k] + resampleFraction[k].
  std::array<int, SOUND_SPECTRUM_SIZE> resampleIndex;
  std::array<double, SOUND_SPECTRUM_SIZE> resampleFraction;
  std::array<float, SOUND_SPECTRUM_SIZE / 2> foldedLeft{};
  std::array<float, SOUND_SPECTRUM_SIZE / 2> foldedRight{};
};
