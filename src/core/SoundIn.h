// Sound sources: producers of fixed-size sound blocks kept in a locked first-in first-out queue
// until the analyser takes them once per frame. SndIn itself is a plain queue (the plug-ins push
// the host's audio into it); SndIn_Fake, SndIn_File and SndIn_WaveIn add their own producers.
//
// Audio crosses threads only here: the capture thread pushes while the frame thread counts and
// pops. The queue's lock covers pointer operations only; blocks are allocated and freed outside it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

// Sizes of the sound stream, shared by every producer and the analyser.
constexpr int SND_BLOCK_FRAMES = 256;          // stereo frames per block
constexpr int SND_SAMPLE_RATE = 44100;         // frames per second
constexpr int64_t SND_BLOCK_MICROSECONDS = 5804;  // a block's duration as the timed sources count it
// The queue keeps about one second of audio; beyond that the oldest blocks are dropped, so a frame
// thread that stalls cannot make it grow without limit.
constexpr int SND_QUEUE_MAX_BLOCKS = 172;

// One block of sound: 256 stereo frames, oldest first, and the queue link.
struct SndBlock {
  int16_t left[SND_BLOCK_FRAMES];
  int16_t right[SND_BLOCK_FRAMES];
  SndBlock* next = nullptr;
};

// A new block (samples uninitialised), or null when memory runs out.
std::unique_ptr<SndBlock> sndAllocBlock();

// Splits `frames` interleaved frames (left then right, signed 16-bit little-endian, 4 bytes each)
// into the first `frames` samples of the block's channels.
void sndDeinterleave(const unsigned char* bytes, int frames, SndBlock& block);

class SndIn {
public:
  SndIn() = default;
  virtual ~SndIn();
  SndIn(const SndIn&) = delete;
  SndIn& operator=(const SndIn&) = delete;

  // Appends the block at the tail (any thread) and returns it (for identity only: the queue owns it
  // from then on and another thread may already have taken it). A full queue gives up its oldest
  // block. A null block is ignored and gives null.
  SndBlock* push(std::unique_ptr<SndBlock> block);
  // Takes the oldest block, or null when the queue is empty.
  std::unique_ptr<SndBlock> pop();
  // Number of queued blocks.
  int count() const;

  // Advances the source by this much real time; a plain queue has nothing to produce.
  virtual void update(int ms);
  // Changes the tempo of a synthetic source; others ignore it.
  virtual void setBPM(float bpm);

private:
  SndBlock* tail = nullptr;  // newest
  SndBlock* head = nullptr;  // oldest
  int queued = 0;
  mutable std::mutex queueLock;
};
