// Scene natives through the registry against the same work done directly in C++, in the same run:
// "F sin(F)", "F visGetFloat(I)" and "I xmlInt(*I,I)" called by NATIVE in a vmasm loop.
//   Vm/<native>      the registered row (stack check, then the native)
//   VmBare/<native>  the same loop calling an unchecked native that does the same work
//   Cpp/<native>     a C++ loop doing the work
// "per_iter" is the time of one iteration. Registry and checks cost Vm - VmBare; the VM loop and
// the call cost VmBare - Cpp.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "core/Scene.h"
#include "core/SceneNatives.h"
#include "core/VisMain.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"

namespace {

constexpr int kLoops = 200000;

void bareSin(VMState* s) {
  float x = std::bit_cast<float>(*s->stackTop);
  *s->stackTop = std::bit_cast<int32_t>(static_cast<float>(std::sin(double(x))));
}
void bareVisGetFloat(VMState* s) {
  const int32_t id = *s->stackTop;
  *s->stackTop = std::bit_cast<int32_t>(s->owner->vis->tweaks[size_t(id - 300)]);
}
void bareXmlInt(VMState* s) {
  const int32_t def = *s->stackTop--;
  std::string key;
  for (const int32_t* p = s->memBase + *s->stackTop; *p & 0xFF; ++p) key.push_back(char(*p));
  const std::string t = s->owner->getInfo(key, "");
  *s->stackTop = t.empty() ? def : vmnTextToInt(t);
}

// One loop program per signature: `push` puts the arguments on the stack.
std::string loopProgram(const std::string& signature, const std::string& push) {
  return ".static counter\n.string key \"hex\"\n.native f \"" + signature + "\"\n.func \"V run()\"\nloop:\n" + push +
         "    NATIVE f\n    POP\n    REF counter\n    LITERALINCREMENT -1\n    REF counter\n    DEREF\n"
         "    JNZ loop\n    RETURN\n";
}

struct Rig {
  CVisMain vis;
  std::unique_ptr<CScene> scene;

  Rig() {
    vmsResetForTests();
    vmsInit();
    vmnRegisterNatives();
    vmsAddNative("F bareSin(F)", bareSin, false);
    vmsAddNative("F bareVisGetFloat(I)", bareVisGetFloat, false);
    vmsAddNative("I bareXmlInt(*I,I)", bareXmlInt, false);
    TiXmlDocument doc;
    doc.Parse("<Scene id=\"b\"><Filename>b.bin</Filename><Data><hex>0x10</hex></Data></Scene>");
    scene = std::make_unique<CScene>(&vis, "scenes/", "bench.xml", doc.RootElement());
    vis.tweaks[5] = 1.5f;
  }
  ~Rig() {
    scene.reset();
    vmsResetForTests();
  }
  VMState* load(const std::string& text) {
    const std::vector<int32_t> words = vmasm::assemble(text);
    if (words.empty()) return nullptr;
    VMState* s = vmCreate(words.data(), int32_t(words.size()));
    s->owner = scene.get();
    return s;
  }
};

void runLoop(benchmark::State& st, const std::string& signature, const std::string& push) {
  Rig rig;
  VMState* s = rig.load(loopProgram(signature, push));
  if (!s || s->errorFlag) {
    st.SkipWithError("program did not load");
    return;
  }
  for (auto _ : st) {
    s->memBase[0] = kLoops;
    vmExecuteFunction(s, "V run()", 0);
    if (s->errorFlag) st.SkipWithError("run failed");
  }
  st.counters["per_iter"] = benchmark::Counter(double(st.iterations()) * kLoops,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  vmDestroy(s);
}

const char* kPushSin = "    LITERALF 0.5\n";
const char* kPushVis = "    LITERAL 305\n";
const char* kPushXml = "    LITERAL key\n    LITERAL 7\n";

void Vm_sin(benchmark::State& st) { runLoop(st, "F sin(F)", kPushSin); }
void VmBare_sin(benchmark::State& st) { runLoop(st, "F bareSin(F)", kPushSin); }
void Vm_visGetFloat(benchmark::State& st) { runLoop(st, "F visGetFloat(I)", kPushVis); }
void VmBare_visGetFloat(benchmark::State& st) { runLoop(st, "F bareVisGetFloat(I)", kPushVis); }
void Vm_xmlInt(benchmark::State& st) { runLoop(st, "I xmlInt(*I,I)", kPushXml); }
void VmBare_xmlInt(benchmark::State& st) { runLoop(st, "I bareXmlInt(*I,I)", kPushXml); }

template <class Fn>
void cppLoop(benchmark::State& st, Fn fn) {
  for (auto _ : st)
    for (int i = 0; i < kLoops; ++i) benchmark::DoNotOptimize(fn(i));
  st.counters["per_iter"] = benchmark::Counter(double(st.iterations()) * kLoops,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Cpp_sin(benchmark::State& st) {
  volatile float x = 0.5f;
  cppLoop(st, [&](int) { return static_cast<float>(std::sin(double(x))); });
}
void Cpp_visGetFloat(benchmark::State& st) {
  Rig rig;
  volatile int id = 305;
  cppLoop(st, [&](int) { return rig.vis.tweaks[size_t(id - 300)]; });
}
void Cpp_xmlInt(benchmark::State& st) {
  Rig rig;
  cppLoop(st, [&](int) {
    const std::string t = rig.scene->getInfo("hex", "");
    return t.empty() ? 7 : vmnTextToInt(t);
  });
}

}  // namespace

BENCHMARK(Vm_sin)->Unit(benchmark::kMillisecond);
BENCHMARK(VmBare_sin)->Unit(benchmark::kMillisecond);
BENCHMARK(Cpp_sin)->Unit(benchmark::kMillisecond);
BENCHMARK(Vm_visGetFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(VmBare_visGetFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(Cpp_visGetFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(Vm_xmlInt)->Unit(benchmark::kMillisecond);
BENCHMARK(VmBare_xmlInt)->Unit(benchmark::kMillisecond);
BENCHMARK(Cpp_xmlInt)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
