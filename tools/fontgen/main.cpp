// fontgen: writes the built-in images and the font's width table.
//   fontgen [font.ttf] [image folder] [width header]
// Defaults: DejaVu Sans Bold, src/foundation/builtin/ and src/foundation/builtinFont.h (run from
// the repository root).
#include <cstdio>
#include <fstream>
#include <string>

#include "fontAtlas.h"
#include "logoArt.h"

int main(int argc, char** argv) {
  std::string font = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string folder = argc > 2 ? argv[2] : "src/foundation/builtin";
  std::string header = argc > 3 ? argv[3] : "src/foundation/builtinFont.h";
  if (!folder.empty() && folder.back() != '/') folder += '/';

  std::string error;
  FontAtlas atlas;
  if (!fontAtlasBuild(font, atlas, error)) {
    std::fprintf(stderr, "fontgen: %s\n", error.c_str());
    return 1;
  }
  RgbaImage logo(LOGO_SIZE, LOGO_SIZE);
  if (!logoDraw(font, logo, error)) {
    std::fprintf(stderr, "fontgen: %s\n", error.c_str());
    return 1;
  }
  if (!writePng(folder + "font.png", atlas.image) || !writePng(folder + "logo.png", logo)) return 1;

  std::string fontName = font.substr(font.find_last_of('/') + 1);
  std::ofstream out(header, std::ios::binary);
  out << fontAtlasWidthHeader(atlas, fontName);
  if (!out) {
    std::fprintf(stderr, "fontgen: cannot write '%s'\n", header.c_str());
    return 1;
  }
  std::printf("fontgen: wrote %sfont.png, %slogo.png and %s\n", folder.c_str(), folder.c_str(), header.c_str());
  return 0;
}
