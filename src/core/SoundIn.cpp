/*
 * Keeps blocks in a singly linked queue threaded through each block's next field, from head
 * (oldest) to tail (newest), counted by queued and touched only under queueLock; the destructor
 * frees what is left by popping until empty.
 */
#include "core/SoundIn.h"

#include <new>

std::unique_ptr<SndBlock> sndAllocBlock() { return std::unique_ptr<SndBlock>(new (std::nothrow) SndBlock); }

void sndDeinterleave(const unsigned char* bytes, int frames, SndBlock& block) {
  for (int i = 0; i < frames; ++i) {
    const unsigned char* f = bytes + 4 * i;
    // Little-endian: bytes 0x34, 0x12 give 0x1234, and 0xFF, 0xFF give 65535, which the cast turns
    // into -1.
    block.left[i] = static_cast<int16_t>(f[0] | (f[1] << 8));
    block.right[i] = static_cast<int16_t>(f[2] | (f[3] << 8));
  }
}

SndIn::~SndIn() {
  while (pop()) {
  }
}

SndBlock* SndIn::push(std::unique_ptr<SndBlock> block) {
  if (!block) return nullptr;
  SndBlock* added = block.release();
  std::unique_ptr<SndBlock> dropped;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    added->next = nullptr;
    if (tail)
      tail->next = added;
    else
      head = added;
    tail = added;
    // The 173rd queued block pushes out the head, so queued returns to 172.
    if (++queued > SND_QUEUE_MAX_BLOCKS) {
      dropped.reset(head);
      head = head->next;
      --queued;
    }
  }
  return added;  // `dropped` is freed here, outside the lock
}

std::unique_ptr<SndBlock> SndIn::pop() {
  std::lock_guard<std::mutex> guard(queueLock);
  SndBlock* taken = head;
  if (!taken) return nullptr;
  if (taken == tail) tail = nullptr;
  head = taken->next;
  taken->next = nullptr;
  --queued;
  return std::unique_ptr<SndBlock>(taken);
}

int SndIn::count() const {
  std::lock_guard<std::mutex> guard(queueLock);
  return queued;
}

void SndIn::update(int) {}

void SndIn::setBPM(float) {}
