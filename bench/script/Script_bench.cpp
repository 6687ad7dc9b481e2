// Our interpreter against MuJS on the same scripts, each returning the same checksum (the global
// "s" after a run). Every iteration runs the whole text, as the engine does with its hooks; the
// "ops" counter is the number of loop repetitions (or hook calls), so time per op compares the
// two directly.
#include <benchmark/benchmark.h>
#include <mujs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "script/ScriptInterpreter.h"

namespace {

struct Workload {
  const char* name;
  const char* setup;  // run once
  const char* run;    // run per iteration; leaves the checksum in s
  int ops;            // loop repetitions or calls per run
  double checksum;
};

const Workload kWorkloads[] = {
    {"arith", "", "var s = 0; for (var i = 0; i < 8000; i++) { s = s + i * 3 % 7 - 1; }", 8000, 15999},
    {"strings", "",
     "var t = \"\"; for (var i = 0; i < 2000; i++) { t = t + \"ab\" + i; } var s = t.length;", 2000, 0},
    {"objects",
     "var a = []; for (var i = 0; i < 300; i++) { a[i] = i; } var o = {x: 1, y: 2, z: 3};",
     "var s = 0; for (var i = 0; i < 300; i++) { s = s + a[i] + o.x * o.y - o.z; o.x = o.y; o.y = o.x; }", 300,
     0},
    {"calls", "function add(a, b) { return a + b; }",
     "var s = 0; for (var i = 0; i < 4000; i++) { s = add(s, i); }", 4000, 7998000},
    {"hook",
     "var frames = 0; var count = 0; var timePass = 0.02; var list = [1, 2, 3];"
     "function onFrame() { frames++; var t = timePass * 2.0; if (frames % 10 == 0) { count = count + list[1]; }"
     " s = count; return t; }",
     "onFrame();", 1, 0},
    // The same hook leaving a small tree with links to its parent every frame, which only a
    // collection frees (ours collects after a run once the values have grown by 2 MB).
    {"hook-cycle",
     "var frames = 0; function onFrame() { frames++; var o = {n: frames, kids: []}; o.kids[0] = {parent: o};"
     " o.self = o; s = frames; }",
     "onFrame();", 1, 0},
    // A search text of repeated characters in a text of them: the worst case of a naive search.
    {"indexOf-worst", "var t = \"a\"; for (var i = 0; i < 14; i++) { t = t + t; }"
     " var p = \"a\"; for (var i = 0; i < 13; i++) { p = p + p; } p = p + \"b\";",
     "var s = t.indexOf(p);", 1, -1},
};

double ourChecksum(CScriptInterpreter& js) { return std::atof(js.evaluate("s").c_str()); }

double mujsChecksum(js_State* J) {
  js_getglobal(J, "s");
  double v = js_tonumber(J, -1);
  js_pop(J, 1);
  return v;
}

void runOurs(benchmark::State& state, const Workload& w) {
  CScriptInterpreter js;
  registerBuiltinFunctions(&js);
  js.execute(w.setup);
  for (auto _ : state) js.execute(w.run);
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(w.ops) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runMujs(benchmark::State& state, const Workload& w) {
  js_State* J = js_newstate(nullptr, nullptr, 0);
  if (js_dostring(J, w.setup) != 0) state.SkipWithError("setup failed");
  for (auto _ : state)
    if (js_dostring(J, w.run) != 0) state.SkipWithError("run failed");
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(w.ops) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  js_freestate(J);
}

// Both interpreters must agree on every checksum before anything is timed.
bool checksumsAgree() {
  bool ok = true;
  for (const Workload& w : kWorkloads) {
    CScriptInterpreter js;
    registerBuiltinFunctions(&js);
    js.execute(w.setup);
    js.execute(w.run);
    js_State* J = js_newstate(nullptr, nullptr, 0);
    js_dostring(J, w.setup);
    js_dostring(J, w.run);
    double ours = ourChecksum(js), theirs = mujsChecksum(J);
    js_freestate(J);
    if (ours != theirs || (w.checksum != 0 && ours != w.checksum)) {
      std::fprintf(stderr, "%s: checksum %f (ours) vs %f (MuJS)\n", w.name, ours, theirs);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!checksumsAgree()) return 1;
  for (const Workload& w : kWorkloads) {
    benchmark::RegisterBenchmark((std::string("ours/") + w.name).c_str(), runOurs, w)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("mujs/") + w.name).c_str(), runMujs, w)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
