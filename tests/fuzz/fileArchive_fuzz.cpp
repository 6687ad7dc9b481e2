// Fuzzes the archive reader: each input is written as an archive file, read with and without its
// image in memory, and every member is loaded. A member that loads must pass its checksum.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/Strings.h"
#include "foundation/fileArchive.h"

namespace {

// The scratch archive, removed again when the fuzzer exits.
struct ScratchFile {
  std::string path = "/tmp/vireluma_fuzz_" + std::to_string(::getpid()) + ".lumarch";
  ~ScratchFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile scratch;
  const std::string& path = scratch.path;
  {
    std::remove(path.c_str());  // a fresh file: truncating one in place is slow on some file systems
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f.get());
  }
  for (bool inMemory : {true, false}) {
    CVFileArchive archive(nullptr, path);
    if (!archive.isValid()) break;
    if (inMemory) archive.loadToMemory();
    std::vector<CVFile*> listed;
    archive.findFiles("", listed);
    for (const CVFile& m : archive.getMembers()) {
      CVFile* f = archive.findFile(m.getName());
      std::unique_ptr<char[]> bytes(f->loadFile());
      if (bytes && crcCalc(bytes.get(), static_cast<int>(f->getSize()), 0) != f->getCrc()) std::abort();
    }
  }
  return 0;
}
