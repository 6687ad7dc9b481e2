// When values are freed: cycles that nothing outside them reaches are collected, while everything a
// script, the interpreter or its owner still holds stays; and values may be freed at any point of a
// thread's or the process's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ScriptTestUtil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#else
#include <malloc.h>
#define SCRIPT_LIFETIME_HEAP_CHECKS 1
#endif

namespace {

constexpr size_t kMB = 1u << 20;

// Blocks LeakSanitizer finds unreachable now (0 without it).
int leaksFound() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

// Bytes the process's heap hands out now (0 under a sanitizer, whose allocator keeps its own).
size_t heapInUse() {
#ifdef SCRIPT_LIFETIME_HEAP_CHECKS
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

// Owns an interpreter from thread-local storage, as a plug-in's engine may when a player ends its
// thread without stopping it: the interpreter goes while the thread's other storage is torn down.
struct ThreadExitHolder {
  std::unique_ptr<ScriptFixture> fixture;
  std::string lastText;
  ~ThreadExitHolder() {
    if (!fixture) return;
    // A late hook: it makes values, frees a long chain of them and reads the shared texts.
    lastText = fixture->eval("onKill()");
    fixture.reset();
  }
};

}  // namespace

// The interpreter's own per-thread state may be gone when the last values are freed (ASan reported a
// heap-use-after-free WRITE in the queue of values to free, destroyed before the holder).
TEST(ScriptLifetime, ValuesFreedWhileTheThreadEnds) {
  for (int round = 0; round < 3; ++round) {
    std::thread([] {
      thread_local ThreadExitHolder holder;
      holder.fixture = std::make_unique<ScriptFixture>();
      // Frees nested values at once, so the queue of values to free exists before the thread ends.
      ASSERT_EQ(holder.fixture->run("var chain = 0; for (var i = 0; i < 100; i++) chain = {next: chain, n: null};"
                                    "chain = 0; var keep = [[1, [2, [3]]], {a: {b: {}}}];"
                                    "function onKill() { var t = {x: [keep, null]}; keep = 0; return t.x[1]; }"),
                "");
    }).join();
  }
}

// The same at the process's end: an interpreter in static storage goes after the main thread's
// thread-local storage (a player that returns from main with the module running).
TEST(ScriptLifetime, ValuesFreedWhenTheProcessEnds) {
  EXPECT_EXIT(
      {
        static ThreadExitHolder holder;
        holder.fixture = std::make_unique<ScriptFixture>();
        std::string err = holder.fixture->run("var chain = 0; for (var i = 0; i < 100; i++) chain = {next: chain};"
                                              "chain = 0; var keep = [[1], {a: {}}];"
                                              "function onKill() { keep = 0; return null; }");
        std::exit(err.empty() ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// A frame hook that makes a cycle holding a 512 KB text every frame: the cycles are collected as
// the frames go, so the hook runs on at flat memory (it failed with "Script memory limit of 256 MB
// reached" after about 500 frames), and the counted memory comes back to where it started.
TEST(ScriptLifetime, CycleMadeEveryFrameRunsAtFlatMemory) {
  ScriptFixture f;
  ASSERT_EQ(f.run("var big = \"x\"; for (var i = 0; i < 19; i++) big = big + big; var frames = 0;"
                  "function onFrame() { frames++; var o = {}; o.self = o; o.text = big + \"!\"; }"),
            "");
  ASSERT_EQ(f.run("onFrame();"), "");
  f.js.collectCycles();
  const size_t base = f.js.memoryUsed();
  size_t highest = base;
  for (int frame = 1; frame < 1000; ++frame) {
    ASSERT_EQ(f.run("onFrame();"), "") << "frame " << frame;
    highest = std::max(highest, f.js.memoryUsed());
  }
  EXPECT_EQ(f.eval("frames"), "1000|INTEGER ");
  EXPECT_LE(highest, base + 8 * kMB);
  f.js.collectCycles();
  EXPECT_EQ(f.js.memoryUsed(), base);
}

// Each shape is built, collected while a global still holds it (nothing of it may go: the check
// reads it through its links), then let go and collected: the counted memory is back at its base.
TEST(ScriptLifetime, OnlyWhatNothingReachesIsCollected) {
  struct Case {
    const char* shape;
    const char* build;  // leaves the shape in the global g
    const char* check;  // read while g holds it
    const char* value;
  } cases[] = {
      {"an object that holds itself", "var g = {n: 7}; g.self = g;", "g.self.self.n", "7|INTEGER "},
      {"an array that holds itself", "var g = [1, 2]; g[2] = g;", "g[2][2][1]", "2|INTEGER "},
      {"a tree with links to its parents",
       "var g = {name: \"root\", kids: []};"
       "for (var i = 0; i < 20; i++) { var k = {parent: g, n: i, kids: []}; g.kids[i] = k;"
       "  for (var j = 0; j < 3; j++) k.kids[j] = {parent: k, up: g, n: j}; } k = 0;",
       "g.kids[5].kids[2].parent.parent.kids[7].n + g.kids[3].kids[1].up.kids.length", "27|INTEGER "},
      {"objects made by new that hold themselves through this",
       "function Node(v) { this.me = this; this.v = v; } var g = new Node(\"q\"); g.other = new Node(g);",
       "g.other.v.me.v", "q|STRING "},
      {"a function with members that hold it", "var g = function () { return 5; }; g.self = g; g.list = [g];",
       "g.list[0].self.list.length", "1|INTEGER "},
      {"a cycle through a prototype", "var P = {k: 3}; var g = {prototype: P}; P.back = g; P = 0;", "g.k + g.back.k",
       "6|INTEGER "},
      {"a ring of many objects",
       "var g = {n: 0}; var last = g; for (var i = 1; i < 3000; i++) { last.next = {n: i}; last = last.next; }"
       " last.next = g; last = 0;",
       "g.next.next.next.n", "3|INTEGER "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ScriptFixture f;
    // Twice: the first round leaves the globals the text declares, the second must return to that.
    size_t base = 0;
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(f.run(c.build), "");
      f.js.collectCycles();
      EXPECT_EQ(f.eval(c.check), c.value);
      EXPECT_EQ(f.run("g = 0;"), "");
      EXPECT_GT(f.js.collectCycles(), 0u);
      if (round == 0) base = f.js.memoryUsed();
      EXPECT_EQ(f.js.memoryUsed(), base);
      EXPECT_EQ(f.js.collectCycles(), 0u);
    }
  }
}

// Values that C++ code holds stay whole with all they reach, however the script let go of them:
// a link an evaluation returned, a counted reference to a value inside a cycle, a value on the stack
// that has a cycle as its member. Once let go, the next collection frees them.
TEST(ScriptLifetime, ValuesTheOwnerHoldsAreKept) {
  ScriptFixture f;
  ASSERT_EQ(f.run("var a = 0; var b = 0; var c = 0;"), "");
  f.js.collectCycles();
  const size_t base = f.js.memoryUsed();
  ASSERT_EQ(f.run("var a = {name: \"a\"}; a.self = a; var b = {list: [1, 2]}; b.list[2] = b;"
                  "var c = {inner: {}}; c.inner.outer = c;"),
            "");
  CScriptLink heldA = f.js.evaluateLink("a");
  ScriptValueRef heldInner(f.js.evaluateLink("c.inner").var);
  auto onStack = std::make_unique<CScriptValue>();
  onStack->appendChild("b", f.js.evaluateLink("b").var);
  ASSERT_EQ(f.run("a = 0; b = 0; c = 0;"), "");
  const size_t held = f.js.memoryUsed();
  EXPECT_EQ(f.js.collectCycles(), 0u);
  EXPECT_EQ(f.js.memoryUsed(), held);
  EXPECT_EQ(heldA.var->findChildLink("self")->var, heldA.var);
  EXPECT_EQ(heldA.var->findChildLink("name")->var->asString(), "a");
  CScriptValue* outer = heldInner->findChildLink("outer")->var;
  EXPECT_EQ(outer->findChildLink("inner")->var, heldInner.get());
  CScriptValue* b = onStack->findChildLink("b")->var;
  EXPECT_EQ(b->findChildLink("list")->var->element(2), b);
  EXPECT_EQ(b->findChildLink("list")->var->element(1)->asInt(), 2);

  // Let go one by one: each collection frees the cycle no longer held (a and its name; c and its
  // inner object; b, its list and the list's two numbers), and nothing else.
  heldA.replaceValue(nullptr);
  EXPECT_EQ(f.js.collectCycles(), 2u);
  heldInner = ScriptValueRef();
  EXPECT_EQ(f.js.collectCycles(), 2u);
  onStack.reset();
  EXPECT_EQ(f.js.collectCycles(), 4u);
  EXPECT_EQ(f.js.memoryUsed(), base);
}

// A collection asked for inside a run waits for the run's end: the run's own links (pinned, not
// counted) may be all that holds a value then.
TEST(ScriptLifetime, NoCollectionInsideARun) {
  ScriptFixture f;
  size_t freedInside = 0;
  struct Ctx {
    ScriptFixture* f;
    size_t* freed;
  } ctx{&f, &freedInside};
  f.js.registerNative("function collect()", [](CScriptValue* scope, void* p) {
    auto* c = static_cast<Ctx*>(p);
    *c->freed += c->f->js.collectCycles();
    scope->returnValue()->setInt(0);
  }, &ctx);
  // The member being assigned lives in an object that the right-hand side has just let go of.
  ASSERT_EQ(f.run("var t = {n: 1}; t.self = t; t.self.n = (t = 0) + collect() + 9;"
                  "var q = {a: {}}; q.a.q = q; q = 0; collect();"),
            "");
  EXPECT_EQ(freedInside, 0u);
  EXPECT_EQ(f.js.collectCycles(), 4u);  // the two cycles of two values each
}

// The interpreter's end frees every cycle its scripts made: LeakSanitizer reported the three values
// of an object that held itself, made by a hook (and the program's exit status was 1).
TEST(ScriptLifetime, TheInterpreterTakesItsCyclesAlong) {
  const size_t heapBefore = heapInUse();
  for (int round = 0; round < 50; ++round) {
    ScriptFixture f;
    ASSERT_EQ(f.run("function onScenesLoaded() { var o = {}; o.self = o; }"
                    "var ring = {n: \"" + std::string(200, 'r') + "\"}; ring.next = {back: ring}; ring = 0;"),
              "");
    ASSERT_EQ(f.run("if (onScenesLoaded != undefined) onScenesLoaded();"), "");
  }
  EXPECT_EQ(leaksFound(), 0);
#ifdef SCRIPT_LIFETIME_HEAP_CHECKS
  EXPECT_LE(heapInUse(), heapBefore + 16 * 1024);
#else
  (void)heapBefore;
#endif
}

// Values the owner makes outside any run (the settings' paths, globals it sets) are counted from the
// moment they are linked into the interpreter's values, so that a cycle a script later closes
// through them is found too (one of them outside the account kept the whole cycle alive).
TEST(ScriptLifetime, CyclesThroughValuesTheOwnerMade) {
  ScriptFixture f;
  const size_t before = f.js.memoryUsed();
  CScriptValue* made = f.js.root->findOrAddChildByPath("host.made")->var;
  made->appendChild("inner", new CScriptValue(std::string_view(), JS_OBJECT));
  EXPECT_GT(f.js.memoryUsed(), before);  // counted once linked
  ASSERT_EQ(f.run("var o = {h: host.made}; host.made.inner.back = o; host = 0; o = 0;"), "");
  EXPECT_EQ(f.js.collectCycles(), 3u);  // made, inner and o (host went when the script let go of it)
}

// Values the owner makes outside any run and sets over an existing global (as the frame's globals
// are set each frame), made under its OwnerScope or not: they are counted at once, and a cycle a
// script closes through them by assigning to a member they already had is collected. (Set over an
// existing name they belonged to no account: uncounted, and never freed: 0 of 2 values.)
TEST(ScriptLifetime, ValuesTheOwnerSetsOverAGlobalAreCountedAndCollected) {
  for (const bool ownerScope : {false, true}) {
    SCOPED_TRACE(ownerScope ? "made under the owner's scope" : "made without an account");
    ScriptFixture f;
    ASSERT_EQ(f.run("var made = 0;"), "");
    f.js.collectCycles();
    const size_t base = f.js.memoryUsed();
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      std::optional<CScriptInterpreter::OwnerScope> own;
      if (ownerScope) own.emplace(f.js);
      auto* made = new CScriptValue(std::string(1000, 'm'));  // a text with members
      made->appendChild("inner", new CScriptValue(std::string_view(), JS_OBJECT))
          ->var->appendChild("back", new CScriptValue(int32_t(0)));
      f.js.root->setChild("made", made);
      own.reset();
      EXPECT_GE(f.js.memoryUsed(), base + 1000);
      ASSERT_EQ(f.run("made.inner.back = made; made = 0;"), "");
      EXPECT_EQ(f.js.collectCycles(), 2u);  // made and inner
      EXPECT_EQ(f.js.memoryUsed(), base);
    }
  }
}

// The growth that starts a collection is measured from what the values held at the end of a run, not
// only right after the last collection: once a script lets go of a large structure, its cycles are
// collected as soon as after a small one (they piled up to the old, larger level first).
TEST(ScriptLifetime, GrowthIsMeasuredFromWhatIsHeldNow) {
  ScriptFixture f;
  ASSERT_EQ(f.run("var big = \"x\"; for (var i = 0; i < 19; i++) big = big + big; var keep = [];"
                  "for (var i = 0; i < 40; i++) keep[i] = big + i;"
                  "function onFrame() { var o = {}; o.self = o; o.text = big + \"!\"; }"),
            "");
  f.js.collectCycles();
  ASSERT_EQ(f.run("keep = 0;"), "");
  const size_t base = f.js.memoryUsed();
  size_t highest = base;
  for (int frame = 0; frame < 24; ++frame) {
    ASSERT_EQ(f.run("onFrame();"), "");
    highest = std::max(highest, f.js.memoryUsed());
  }
  EXPECT_LE(highest, base + 4 * kMB);
}

// Random graphs of objects, some of them kept by globals: a collection leaves every value the
// globals reach with exactly the members it had, frees the rest, and letting go of the globals
// brings the counted memory back to where it was.
TEST(ScriptLifetime, RandomGraphsKeepWhatTheGlobalsReach) {
  using Members = std::vector<std::pair<std::string, const CScriptValue*>>;
  const auto reachable = [](const CScriptValue* root) {
    std::map<const CScriptValue*, Members> seen;
    std::vector<const CScriptValue*> todo = {root};
    while (!todo.empty()) {
      const CScriptValue* value = todo.back();
      todo.pop_back();
      if (seen.count(value)) continue;
      Members& members = seen[value];
      for (const CScriptLink* l = value->childHead; l; l = l->next) {
        members.emplace_back(l->name, l->var);
        todo.push_back(l->var);
      }
    }
    return seen;
  };
  ScriptFixture f;
  ASSERT_EQ(f.run("var nodes = 0; var roots = 0; var a = 0; var b = 0; var i = 0; var k = 0;"), "");
  f.js.collectCycles();
  const size_t base = f.js.memoryUsed();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(f.run("nodes = []; for (i = 0; i < 200; i++) nodes[i] = {id: i, tag: \"n\" + i};"
                    "for (k = 0; k < 220; k++) { a = nodes[Math.randInt(0, 199)]; b = nodes[Math.randInt(0, 199)];"
                    "  a[\"l\" + k] = b; }"
                    "roots = [nodes[3], nodes[77], {inner: nodes[150]}]; nodes = 0; a = 0; b = 0;"),
              "");
    const auto before = reachable(f.js.root);
    EXPECT_GT(f.js.collectCycles(), 0u);
    EXPECT_EQ(reachable(f.js.root), before);
    ASSERT_EQ(f.run("roots = 0;"), "");
    f.js.collectCycles();
    EXPECT_EQ(f.js.memoryUsed(), base);
  }
}
