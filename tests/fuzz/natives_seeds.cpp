// Writes natives_fuzz's corpus into the folder given as the only argument: one input per native
// that calls it with pooled arguments of the kinds its signature letters ask for (texts for "*I"
// names, the large block for other addresses, small numbers and 1.0 otherwise), and one that
// makes resources of every kind and leaves them to the scene's kill.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "NativesFuzzInput.h"
#include "core/SceneNatives.h"

using namespace nativesfuzz;

namespace {

uint8_t small(int v) { return uint8_t(kSmallZero + v); }

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: natives_seeds <folder>\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  // The letters of each row's arguments, as natives_fuzz pools them.
  const std::vector<std::vector<uint8_t>> args = {
      {small(1)}, {kTextNumber, kFloatOne}, {kTextNumber, kFloatOne, kFloatOne, kFloatOne}, {kTextKey, small(3)},
      {kTextKey, kFloatOne}, {kBlockSmall, small(8), kTextKey, kTextKey}, {kTextJsKey}, {kTextJsKey},
      {kBlockSmall, small(8), kTextJsKey}, {kTextNumber}, {kTextFile}, {kTextFile, kBlockLarge, small(2), small(8)},
      {small(1), small(3)}, {kResult0}, {kResult0}, {kResult0}, {kResult0, small(4), small(0), small(3)},
      {small(0), kBlockSmall}, {small(1), kBlockSmall}, {kFloatOne}, {kFloatOne}, {kFloatOne}, {kFloatOne},
      {kFloatOne, kFloatOne}, {kFloatOne, kFloatOne}, {}, {small(0), small(9)}, {small(16)}, {kResult0},
      {kTextFile}, {small(2), small(2), kBlockSmall}, {small(2), small(2), kBlockSmall},
      {small(2), small(2), small(2), kBlockSmall}, {small(0), kResult0}, {kResult0}, {small(8), small(8)},
      {small(8), small(8), small(1)}, {}, {kResult0}, {kTextFile, kTextFile}, {kResult0}, {kTextUniform, kFloatOne},
      {kTextUniform, kFloatOne, kFloatOne}, {kTextUniform, kFloatOne, kFloatOne, kFloatOne},
      {kTextUniform, kFloatOne, kFloatOne, kFloatOne, kFloatOne}, {kResult0}, {kBlockSmall},
      {kBlockLarge, small(4), small(4)}, {small(3)}, {small(6), kBlockSmall}, {small(3), kFloatOne}, {small(3)},
      {small(2), small(0)}, {small(0), kZero}, {small(0), kZero, small(4), small(4)}, {},
      {kZero, kZero, kZero, kFloatOne, small(0)}, {small(0)}, {small(0), small(0)}, {kVolume, small(0)}, {kVolume},
      {kVolume, kBlockLarge, small(16)}, {kVolume, kVector}, {kVolume, kVector, kFloatOne, small(1)},
      {kVolume, kLookup, kVector, kFloatOne, small(1)}, {kVolume, kVector, small(1), kFloatOne, small(1)},
      {kLookup, small(2)}, {kLookup}, {kBlockSmall, kBlockLarge, small(8)}, {kZero, kFloatOne, kZero, kFloatOne, kFloatOne},
  };
  if (args.size() != size_t(VMN_NATIVE_COUNT)) {
    std::fprintf(stderr, "natives_seeds: %zu rows of arguments\n", args.size());
    return 1;
  }
  std::vector<uint8_t> all;
  for (int id = 0; id < VMN_NATIVE_COUNT; ++id) {
    std::vector<uint8_t> one;
    // Rows that take a resource id make one first.
    if (id == 13 || id == 14 || id == 15 || id == 16) one.insert(one.end(), {12, small(1), small(3)});
    if (id == 33 || id == 34) one.insert(one.end(), {29, kTextFile});
    if (id == 38) one.insert(one.end(), {35, small(4), small(4), 37});
    if (id == 40 || id == 45) one.insert(one.end(), {39, kTextFile, kTextFile});
    if (id == 67) one.insert(one.end(), {66, kLookup, small(2)});
    one.push_back(uint8_t(id));
    one.insert(one.end(), args[size_t(id)].begin(), args[size_t(id)].end());
    write(dir + "native" + std::to_string(id), one);
    all.insert(all.end(), one.begin(), one.end());
  }
  // Resources of every kind left for the kill, and a short stack and raw stores at the end.
  write(dir + "resources", {12, small(1), small(3), 14, kResult0, 29, kTextFile, 30, small(2), small(2), kBlockSmall,
                            35, small(4), small(4), 37, 39, kTextFile, kTextFile, 27, small(16), kOpStoreWord,
                            kResult0, 1, 0, 0, 0, kOpStoreText, kTextNumber, 3, 'a', 'b', 'c', 10, kTextNumber,
                            221 /* fileRead, short */, kTextFile});
  write(dir + "all", all);
  return 0;
}
