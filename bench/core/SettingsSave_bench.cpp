// A save of settings whose "updater" group a script emptied (every key of the user's group
// dropped), against the same save with those keys in a group of the script's own, for groups of
// growing size: both grow with the keys, at the same rate. BeforeStyle is the earlier comparison
// of the two groups alone (a list of names searched for each name, each member looked up by
// walking its list), whose time grows with the square of the keys.
// WrittenAndFlushed against WrittenUnflushed: a save that writes each time (one value changed),
// with the data put on the disk before the rename and the folder after, and the same save with the
// flushes left out: the flushes' cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ScriptTestHost.h"
#include "core/Settings.h"
#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "platform/ReplaceFile.h"

namespace {

const std::string kDir = "settingsbench/";

struct Engine {
  Engine() { host.settings = &settings; }
  scripttest::RecordingHost host;
  CScript script{&host};
  CSettings settings{&script, &host};
};

// settings.js with `keys` members in group `group`, loaded; then the script empties "updater".
void prepare(Engine& e, int keys, const char* group) {
  std::filesystem::remove_all(kDir);
  std::filesystem::create_directories(kDir);
  std::string text = std::string("var settings = { \"") + group + "\" : {";
  for (int i = 0; i < keys; ++i) text += (i ? ", \"k" : " \"k") + std::to_string(i) + "\" : 1";
  text += " } };";
  std::ofstream(kDir + "settings.js") << text;
  vfileResetForTests();
  e.settings.load(kDir);
  e.script.execute("settings.updater = {};");
  e.settings.save();  // the warnings of the first save, once
}

void save(benchmark::State& state, const char* group) {
  logSetCallback([](const char*) {});
  Engine e;
  prepare(e, static_cast<int>(state.range(0)), group);
  for (auto _ : state) e.settings.save();
  state.SetComplexityN(state.range(0));
  logSetCallback(nullptr);
}

void UpdaterGroupDropped(benchmark::State& state) { save(state, "updater"); }
void SameKeysElsewhere(benchmark::State& state) { save(state, "other"); }

// A save that writes every time: one value changes before each.
void written(benchmark::State& state, bool flushed) {
  logSetCallback([](const char*) {});
  Engine e;
  prepare(e, static_cast<int>(state.range(0)), "other");
  if (!flushed) sysSetFlushForTests([](int) { return 0; });
  int n = 0;
  for (auto _ : state) {
    e.settings.setInt("bench.n", ++n);
    e.settings.save();
  }
  sysSetFlushForTests(nullptr);
  logSetCallback(nullptr);
}

void WrittenAndFlushed(benchmark::State& state) { written(state, true); }
void WrittenUnflushed(benchmark::State& state) { written(state, false); }

const CScriptValue* walkTo(const CScriptValue* group, const std::string& name) {
  for (CScriptLink* l = group ? group->childHead : nullptr; l; l = l->next)
    if (l->name == name) return l->var;
  return nullptr;
}

void BeforeStyle(benchmark::State& state) {
  ScriptValueRef user(new CScriptValue(std::string_view(), JS_OBJECT));
  for (int i = 0; i < state.range(0); ++i) user->appendChild("k" + std::to_string(i), new CScriptValue(1.0));
  ScriptValueRef live(new CScriptValue(std::string_view(), JS_OBJECT));
  for (auto _ : state) {
    std::vector<std::string> names, changed;
    for (const CScriptValue* group : {user.get(), live.get()})
      for (CScriptLink* l = group->childHead; l; l = l->next)
        if (std::find(names.begin(), names.end(), l->name) == names.end()) names.push_back(l->name);
    for (const std::string& name : names)
      if (walkTo(live.get(), name) != walkTo(user.get(), name)) changed.push_back(name);
    benchmark::DoNotOptimize(changed.data());
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(UpdaterGroupDropped)->RangeMultiplier(4)->Range(1000, 32000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(SameKeysElsewhere)->RangeMultiplier(4)->Range(1000, 32000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BeforeStyle)->RangeMultiplier(4)->Range(1000, 16000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(WrittenAndFlushed)->Arg(10)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(WrittenUnflushed)->Arg(10)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
