// The input format of natives_fuzz, shared with natives_seeds: a list of operations on one loaded
// scene. Each operation starts with a byte:
//   0x00-0xBF  call native (byte % 70) with all the stack words its signature takes;
//   0xC0-0xEF  the same with one or two words too few (the registry's stack check);
//   0xF0-0xF7  store one word: an address argument, then 4 bytes of value;
//   0xF8-0xFF  store a text: an address argument, a length byte, then the characters.
// An argument is one byte: below kPoolArgs it names a pooled word (texts and blocks the target
// prepared, the ends of memory, results of earlier calls); kPoolArgs..kRawArg-1 is the small
// integer (byte - kSmallZero); kRawArg and above take the next 4 bytes as the word.
#pragma once
#include <cstdint>

namespace nativesfuzz {

enum Pool : uint8_t {
  kTextNumber,   // "0x10"
  kTextKey,      // "hex", a key of the scene's data
  kTextJsKey,    // "jsk", a data key of type js
  kTextFile,     // "data/f.bin", a file of the base folder
  kTextUniform,  // "u"
  kBlockSmall,   // 64 zeroed words
  kBlockLarge,   // 4096 zeroed words
  kVolume,       // a 2 x 2 x 2 metaball volume (its cells follow it)
  kLookup,       // 2 words for a metaball lookup record
  kVector,       // 3 floats 0.5
  kMemLast,      // the last word of memory
  kMemEnd,       // one past it
  kZero,
  kMinusOne,
  kFloatOne,     // the bits of 1.0f
  kResult0,      // results of the latest calls, newest first
  kResult1,
  kResult2,
  kResult3,
  kPoolArgs,
};
constexpr uint8_t kSmallZero = kPoolArgs + 16;  // kPoolArgs..: small integers -16..
constexpr uint8_t kRawArg = 0xF0;

constexpr uint8_t kOpShortStack = 0xC0;
constexpr uint8_t kOpStoreWord = 0xF0;
constexpr uint8_t kOpStoreText = 0xF8;

}  // namespace nativesfuzz
