// What the scene fuzz targets share: a bare visualiser over the core tests' in-memory graphics
// tables, a script stand-in that answers the code it is given, and a scratch base folder holding
// one assembled scene program, with the VM manager and the full native table.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "core/SceneNatives.h"
#include "core/TableGraphics.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"

// Conditions, js-typed data keys and "jsInt" read back the text they ask about.
class EchoScript : public ISceneScript {
public:
  std::string evaluate(const std::string& code) override { return code; }
  bool execute(const std::string&) override { return true; }
};

struct FuzzSceneWorld {
  TableGraphics gfx;
  CVisMain vis;
  std::string base;

  // `target` names the scratch folder (FUZZ_SCENE_LOG set prints the VM's lines on standard error);
  // `program` (vmasm text) is stored as "scenes/<binName>".
  FuzzSceneWorld(const char* target, const char* program, const char* binName, ISceneScript& script) {
    base = fuzzScratchFolder(target);
    std::filesystem::create_directories(base + "scenes");
    std::filesystem::create_directories(base + "data");
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(program, &error);
    if (words.empty()) {
      std::fprintf(stderr, "%s: %s\n", target, error.c_str());
      std::abort();
    }
    const std::string bin = std::string("scenes/") + binName;
    std::ofstream(base + bin, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    vfileInit(base);
    vfileGetFileSystem()->addFile(bin);
    vmsInit();
    vmsSetPrintCallback(sink);
    vmnRegisterNatives();
    vis.graphics = &gfx;
    vis.textures = &gfx;
    vis.script = &script;
  }

  static void sink(const char* line) {
    if (std::getenv("FUZZ_SCENE_LOG")) std::fputs(line, stderr);
  }
};
