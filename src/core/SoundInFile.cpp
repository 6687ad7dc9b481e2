/*
 * Opens the file in the constructor; each update() reads one block of frames for every 5804
 * microseconds of handed time, until end of file or a read error.
 */
#include "core/SoundInFile.h"

#include "foundation/Log.h"
#include "platform/Files.h"

// A regular file only: a FIFO would hold the frame thread in the open and in every read.
SndIn_File::SndIn_File(const std::string& path) {
  std::string why;
  file.reset(sysOpenForReading(path, &why));
  if (!file) {
    logPrint(LOG_WARN, "Unable to open sound file '%s'\n", path.c_str());
    logPrint(LOG_WARN, "Sound file '%s': %s\n", path.c_str(), why.c_str());
  }
}

void SndIn_File::update(int ms) {
  targetTime += int64_t{ms} * 1000;
  if (!file) return;
  unsigned char bytes[SND_BLOCK_FRAMES * 4];
  // With 16 ms handed from the start, the target is 16000: blocks are read at produced 0 and 5804,
  // but 11608 + 5804 is not below 16000.
  while (!std::feof(file.get()) && !std::ferror(file.get()) && producedTime + SND_BLOCK_MICROSECONDS < targetTime) {
    size_t got = std::fread(bytes, 4, SND_BLOCK_FRAMES, file.get());
    if (got == SND_BLOCK_FRAMES) {
      if (std::unique_ptr<SndBlock> block = sndAllocBlock()) {
        sndDeinterleave(bytes, SND_BLOCK_FRAMES, *block);
        push(std::move(block));
      }
    }
    producedTime += SND_BLOCK_MICROSECONDS;
  }
}
