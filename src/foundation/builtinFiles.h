// The files compiled into the program ("tex/UI/font.png", "tex/UI/logo.png"). The table is
// generated at build time from src/foundation/builtin/ (cmake/EmbedFiles.cmake); the images there
// are made by tools/fontgen.
#pragma once

struct VFileBuiltin {
  const char* name;
  const unsigned char* data;
  unsigned int length;
};

extern const VFileBuiltin vfileBuiltins[];
extern const int vfileBuiltinCount;
