// Fuzzes the scene natives: every row of the registry, called on a loaded scene with stack words
// and memory a hostile program controls (NativesFuzzInput.h has the input format). The graphics
// layer is the core tests' in-memory tables, the script a stand-in that answers the code it is
// given. Checked besides the sanitizers: a native that does not fail leaves exactly its result
// word on the stack above what was there, and once the scene is killed it holds nothing
// of the graphics layer.
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzSceneWorld.h"
#include "NativesFuzzInput.h"
#include "core/Scene.h"
#include "platform/Clock.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMManager.h"

using namespace nativesfuzz;

namespace {

void fail(const char* what, int id) {
  std::fprintf(stderr, "natives_fuzz: %s (native %d, %s)\n", what, id, id >= 0 ? vmnRows()[id].signature : "");
  std::abort();
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool more() const { return p < end; }
  uint8_t u8() { return p < end ? *p++ : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
};

const char kProgram[] =
    ".static pad 16\n"
    ".func \"V init()\"\n    RETURN\n"
    ".func \"V kill()\"\n    RETURN\n";
const char kSceneXml[] =
    "<Scene id=\"s\"><Filename>s.bin</Filename><Data><hex>0x10</hex><name>f.bin</name><big>4294967295</big>"
    "<jsk type=\"js\">40+2</jsk></Data></Scene>";

// A clock that moves a quarter second at each reading: a native that tests the run's time limit as it
// works (qSort of keys in its worst order) ends after a few tests, as under a clock that is always
// out of time, instead of running the real two seconds.
uint32_t hurriedTicks(void*) {
  static uint32_t now = 0;
  return now += 250;
}

struct World {
  EchoScript script;
  FuzzSceneWorld scenes{"natives_fuzz", kProgram, "s.bin", script};
  TableGraphics& gfx = scenes.gfx;
  CVisMain& vis = scenes.vis;
  TiXmlDocument sceneDoc;

  World() {
    sysSetTickSource(hurriedTicks, nullptr);
    std::ofstream(scenes.base + "data/f.bin", std::ios::binary) << "0123456789abcdef";
    vfileGetFileSystem()->addFile("data/f.bin");
    sceneDoc.Parse(kSceneXml);
  }
};

int32_t text(VMState* s, const char* t) {
  const int32_t n = int32_t(std::strlen(t));
  const int32_t a = vmalloc(s, n + 1);
  for (int32_t i = 0; i < n; ++i) s->memBase[a + i] = static_cast<unsigned char>(t[i]);
  s->memBase[a + n] = 0;
  return a;
}

int32_t block(VMState* s, int32_t words) {
  const int32_t a = vmalloc(s, words);
  std::memset(s->memBase + a, 0, size_t(words) * 4);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  World& w = *world;
  w.vis.loadedScenes.push_back(std::make_unique<CScene>(&w.vis, "scenes/", "s.xml", w.sceneDoc.RootElement()));
  CScene* scene = w.vis.loadedScenes.back().get();
  scene->loadVM();
  VMState* s = scene->vm;
  if (!s || s->errorFlag) fail("the scene did not load", -1);

  int32_t pool[kPoolArgs] = {};
  pool[kTextNumber] = text(s, "0x10");
  pool[kTextKey] = text(s, "hex");
  pool[kTextJsKey] = text(s, "jsk");
  pool[kTextFile] = text(s, "data/f.bin");
  pool[kTextUniform] = text(s, "u");
  pool[kBlockSmall] = block(s, 64);
  pool[kBlockLarge] = block(s, 4096);
  pool[kVolume] = block(s, 12);
  for (int i = 0; i < 3; ++i) s->memBase[pool[kVolume] + i] = 2;
  s->memBase[pool[kVolume] + 3] = pool[kVolume] + 4;
  pool[kLookup] = block(s, 2);
  pool[kVector] = block(s, 3);
  const float half = 0.5f, one = 1.0f;
  for (int i = 0; i < 3; ++i) std::memcpy(&s->memBase[pool[kVector] + i], &half, 4);
  std::memcpy(&pool[kFloatOne], &one, 4);
  pool[kMinusOne] = -1;

  Reader in{data, data + size};
  auto argument = [&]() -> int32_t {
    const uint8_t a = in.u8();
    if (a < kPoolArgs) {
      // Memory may move as it grows: the ends are read now.
      if (a == kMemLast) return s->memSize - 1;
      if (a == kMemEnd) return s->memSize;
      return pool[a];
    }
    if (a < kRawArg) return int32_t(a) - kSmallZero;
    return int32_t(in.u32());
  };

  constexpr int32_t kSentinel = 0x5A5A5A5A;
  for (int ops = 0; in.more() && ops < 256 && !s->errorFlag; ++ops) {
    const uint8_t op = in.u8();
    if (op >= kOpStoreText) {
      const int32_t address = argument();
      const int n = in.u8();
      for (int i = 0; i < n; ++i) {
        const int32_t c = in.u8();
        if (address >= 0 && address < s->memSize - i) s->memBase[address + i] = c;
      }
      continue;
    }
    if (op >= kOpStoreWord) {
      const int32_t address = argument();
      const int32_t value = int32_t(in.u32());
      if (address >= 0 && address < s->memSize) s->memBase[address] = value;
      continue;
    }
    const int id = op % VMN_NATIVE_COUNT;
    const VMNRow& row = vmnRows()[id];
    const int needed = vmnArgumentWords(row.signature);
    s->stackTop = s->stackBase;
    if (op >= kOpShortStack && needed > 0) {
      // Nothing below the arguments: the row must refuse the call before reading past the bottom.
      const int words = std::max(0, needed - 1 - (op & 1));
      for (int i = 0; i < words; ++i) vmPushInt(s, argument());
      vmsManager()->natives[size_t(id)].fn(s);
      if (!s->errorFlag) fail("a short stack was accepted", id);
      break;
    }
    vmPushInt(s, kSentinel);
    for (int i = 0; i < needed; ++i) vmPushInt(s, argument());
    vmsManager()->natives[size_t(id)].fn(s);
    if (s->errorFlag) break;
    // Where the charged work would bring a running program to its time test, the input ends, as
    // a run under a clock that is always out of time would.
    if (s->vmExec->bulkWords >= VM_BULK_WORDS_PER_TIME_TEST) break;
    // The stack lies in the program's memory, so a native may legitimately overwrite the sentinel;
    // only the depth is checked.
    if (vmStackDepth(s) != 1 + vmnResultWords(row.signature)) fail("the stack is not left as the signature says", id);
    if (vmnResultWords(row.signature)) {
      for (int i = kResult3; i > kResult0; --i) pool[i] = pool[i - 1];
      pool[kResult0] = *s->stackTop;
    }
  }

  scene->kill();
  if (!w.gfx.vbs.empty() || !w.gfx.textures.empty() || !w.gfx.renderTextures.empty() || !w.gfx.shaders.empty())
    fail("the killed scene still holds graphics resources", -1);
  w.gfx.texRenderReset();
  w.gfx.shaderPaths.clear();  // the names loaded, kept for the tests' checks: one input's only
  w.vis.renderJobs.clear();
  w.vis.renderList.clear();
  w.vis.loadedScenes.clear();
  return 0;
}
