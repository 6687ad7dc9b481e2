// Writes a few sound archives into the folder given as the only argument: the fuzzer's corpus.
#include <cstdio>
#include <string>

#include "lumpackWriter.h"

namespace {

// Copies the text's bytes into the member's data.
LumpackMember member(const std::string& name, const std::string& text, bool compress) {
  LumpackMember m;
  m.name = name;
  m.data.assign(text.begin(), text.end());
  m.compress = compress;
  return m;
}

}  // namespace

// Exits with 2 on a wrong argument count and with 1 when a write fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fileArchive_seeds <folder>\n");
    return 2;
  }
  std::string dir = std::string(argv[1]) + "/";
  LumpackArchive one;
  one.members = {member("data/script.js", "var a = 1;", false)};
  LumpackArchive mixed;
  mixed.members = {member("scenes/list.xml", "<scenes><scene id=\"a\"/></scenes>", true),
                   member("empty", "", false), member("tex/x.bin", std::string(300, '\x80'), true),
                   member("shaders/vSimple.glsl", "void main() { gl_Position = ftransform(); }", false)};
  // The && stops at the first failed write, so mixed.lumarch is not written if one.lumarch fails.
  bool ok = lumpackWrite(one, dir + "one.lumarch") && lumpackWrite(mixed, dir + "mixed.lumarch");
  return ok ? 0 : 1;
}
