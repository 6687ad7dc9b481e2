// The memory an interpreter's values may hold: growth past the limit fails the run that passes it,
// the interpreter runs on, and what scripts free is given back (to the account and to the heap).
#include <gtest/gtest.h>

#include <thread>

#include "ScriptTestUtil.h"

#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define SCRIPT_MEMORY_HEAP_CHECKS 1
#endif

namespace {

constexpr size_t kMB = 1u << 20;

// Bytes the process's heap hands out now; 0 under a sanitizer, whose allocator keeps its own.
size_t heapInUse() {
#ifdef SCRIPT_MEMORY_HEAP_CHECKS
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

std::string limitError(size_t limitKB) {
  std::string size = limitKB % 1024 ? std::to_string(limitKB * 1024) + " bytes" : std::to_string(limitKB / 1024) + " MB";
  return "Error Script memory limit of " + size + " reached";
}

}  // namespace

TEST(ScriptMemory, GrowthFailsAtTheLimitAndWhatIsFreedReturns) {
  struct Case {
    const char* shape;
    size_t limitKB;
    const char* setup;
    const char* grow;  // run again and again until it fails (at most 8 times)
    const char* release;
    bool reachesLimit;
    const char* check = nullptr;  // an expression read after the error, and its value
    const char* value = nullptr;
  } cases[] = {
      {"strings kept by a frame hook", 24 * 1024,
       "var big=[]; function onFrame(){ var s=\"x\"; for(var i=0;i<23;i++) s=s+s;"
       " for(var j=0;j<8000;j++) big[big.length]=s+j; }",
       "onFrame();", "big = [];", true, "big[0].length", "8388609|INTEGER "},
      // The doubling that would pass the limit is refused before its text is made.
      {"one string doubled", 2048, "var s = \"x\";", "for (var i = 0; i < 40; i++) s = s + s;", "s = \"\";", true,
       "s.length", "1048576|INTEGER "},
      {"many small strings", 512, "var a = [];", "for (var i = 0; i < 2000; i++) a[a.length] = \"s\" + i;", "a = [];",
       true},
      {"nested objects", 1024, "var o = {};", "for (var i = 0; i < 2000; i++) o = {inner: o, tag: \"t\" + i};", "o = 0;",
       true},
      {"arrays made by a built-in", 1024, "var t = \"ab\"; for (var i = 0; i < 9; i++) t = t + t; var parts = [];",
       "parts[parts.length] = t.split(\"\");", "parts = [];", true},
      {"arrays freed and built again", 512,
       "function build() { var tmp = []; for (var i = 0; i < 1000; i++) tmp[tmp.length] = \"item\" + i;"
       " return tmp.length; } var n = 0;",
       "n = build();", "n = 0;", false, "n", "1000|INTEGER "},
      {"a string built again", 512, "var s = \"\";", "s = \"\"; for (var i = 0; i < 1000; i++) s = s + \"abcdefghijklmnop\";",
       "s = \"\";", false, "s.length", "16000|INTEGER "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ScriptFixture f;
    const size_t limit = c.limitKB * 1024;
    f.js.setMemoryLimit(limit);
    ASSERT_EQ(f.run(c.setup), "");
    const size_t accountBefore = f.js.memoryUsed(), heapBefore = heapInUse();

    std::string err;
    int runs = 0;
    for (; runs < 8 && err.empty(); ++runs) {
      err = f.run(c.grow);
      EXPECT_LE(f.js.memoryUsed(), limit);
      EXPECT_LE(heapInUse(), heapBefore + limit + limit / 4);  // the account follows what the heap holds
    }
    if (c.reachesLimit) {
      EXPECT_EQ(err.rfind(limitError(c.limitKB), 0), 0u) << err;
      EXPECT_LT(runs, 8);
    } else {
      EXPECT_EQ(err, "");
    }
    if (c.check) {
      EXPECT_EQ(f.eval(c.check), c.value);
    }
    // The interpreter runs on, and what the script lets go of returns.
    EXPECT_EQ(f.eval("1 + 1"), "2|INTEGER ");
    ASSERT_EQ(f.run(c.release), "");
    EXPECT_LE(f.js.memoryUsed(), accountBefore + 512);
    EXPECT_GE(f.js.memoryUsed() + 512, accountBefore);
#ifdef SCRIPT_MEMORY_HEAP_CHECKS
    EXPECT_LE(heapInUse(), heapBefore + 64 * 1024);
#endif
    EXPECT_EQ(f.run("var again = [\"abcdefghijklmnopqrstuvwxyz\", {a: 1}];"), "");
  }
}

// A native that adds members fails the same way, and the value it was handing over is not lost.
TEST(ScriptMemory, NativesFailAtTheLimitToo) {
  ScriptFixture f;
  f.js.setMemoryLimit(kMB);
  ASSERT_EQ(f.run("var t = \"x\"; for (var i = 0; i < 18; i++) t = t + t; var p = [];"), "");  // 256 KB
  std::string err;
  for (int runs = 0; runs < 10 && err.empty(); ++runs) err = f.run("p[p.length] = t.split(\"\");");
  EXPECT_EQ(err.rfind(limitError(1024), 0), 0u) << err;
  EXPECT_EQ(f.run("p = []; t = 0;"), "");
  EXPECT_LT(f.js.memoryUsed(), 64 * 1024u);
}

// Interpreters count their own values, also on two threads at once (the frame thread's and an
// image-operation interpreter on the loader thread).
TEST(ScriptMemory, EachInterpreterHasItsOwnAccount) {
  auto fill = [](size_t limitMB, std::string* err, size_t* afterRelease) {
    CScriptInterpreter js;
    js.setMemoryLimit(limitMB * kMB);
    js.execute("var a = []; var u = \"u\"; for (var k = 0; k < 10; k++) u = u + u;");
    for (int runs = 0; runs < 10 && err->empty(); ++runs)
      *err = scriptErrorOf([&] { js.execute("for (var i = 0; i < 500; i++) a[a.length] = u + i;"); });
    js.execute("a = 0;");
    *afterRelease = js.memoryUsed();
  };
  std::string errA, errB;
  size_t leftA = 0, leftB = 0;
  std::thread other(fill, 2, &errA, &leftA);
  fill(3, &errB, &leftB);
  other.join();
  EXPECT_EQ(errA.rfind(limitError(2048), 0), 0u) << errA;
  EXPECT_EQ(errB.rfind(limitError(3072), 0), 0u) << errB;
  EXPECT_LT(leftA, 16 * 1024u);
  EXPECT_LT(leftB, 16 * 1024u);

  // One full interpreter leaves another on the same thread untouched.
  ScriptFixture full, empty;
  full.js.setMemoryLimit(full.js.memoryUsed());
  std::string err = full.run("var x = [1];");
  EXPECT_EQ(err.rfind("Error Script memory limit of ", 0), 0u) << err;
  EXPECT_NE(err.find(" bytes reached"), std::string::npos) << err;
  EXPECT_EQ(empty.run("var x = [1];"), "");
  EXPECT_EQ(empty.eval("x.length"), "1|INTEGER ");
}

// Values that outlive their interpreter give their bytes back to an account that stays until the
// last of them goes (AddressSanitizer reports a use after free or a leak otherwise).
TEST(ScriptMemory, ValuesMayOutliveTheirInterpreter) {
  CScriptLink kept(nullptr);
  {
    ScriptFixture f;
    ASSERT_EQ(f.run("var o = {a: \"" + std::string(100, 'q') + "\", b: [1, 2, 3]};"), "");
    kept.replaceValue(f.js.evaluateLink("o").var);
  }
  kept.var->setString(std::string(200, 'r'));
  kept.var->appendChild("c", new CScriptValue(std::string(300, 's')));
  EXPECT_EQ(kept.var->asString().size(), 200u);
}

// The limit may be reached at any point where a value grows: in the middle of a literal, a call,
// a clone, a nested run or a built-in. Each such refusal ends the run with the limit's error and
// leaves nothing broken or leaked (the sweep below stops the same program at every step).
TEST(ScriptMemory, RefusedAtAnyPointTheRunEndsCleanly) {
  const std::string program =
      "var o = {n: 0, list: [1, 2.5, \"three\"], add: function (v) { this.n += v; return this; }};"
      "o.add(1).add(2); var c = o.clone(); var t = JSON.stringify(c, 0);"
      "function F(v) { this.v = v; this.w = [v, {x: v}]; } var y = new F(\"abcdefghijklmnopqrstuvwxyz\");"
      "var s = \"\"; for (var i = 0; i < 40; i++) { s = s + i + \",\"; } var p = s.split(\",\"); var j = p.join(\"-\");"
      "exec(\"var z = [s, s + s];\"); var e = eval(\"[j, {k: t}]\"); p.remove(\"3\");"
      "var big = 1e300; var text = \"\" + big; var m = {}; m[text] = text;";
  size_t base;
  {
    ScriptFixture probe;
    base = probe.js.memoryUsed();
  }
  std::string err;
  int refusals = 0;
  for (size_t limit = base; refusals == 0 || !err.empty(); limit += 64) {
    ScriptFixture f;
    f.js.setMemoryLimit(limit);
    err = f.run(program);
    if (!err.empty()) {
      ++refusals;
      EXPECT_NE(err.find("Script memory limit of " + std::to_string(limit) + " bytes reached"), std::string::npos)
          << limit << ": " << err;
    }
    EXPECT_LE(f.js.memoryUsed(), limit + 1024);
    EXPECT_EQ(f.eval("1 + 1"), "2|INTEGER ");
    ASSERT_LT(limit, base + (1u << 20)) << "the program never completed";
  }
  EXPECT_GT(refusals, 100);
}

// Functions keep the name of the text they were written in (errors inside them name it): a long
// name is shared by every function of the text and counted once, while it is referred to. Before,
// each function kept a copy of it that no account counted: 2000 functions of a text named with
// 16000 characters made the heap grow by 34 MB while the account grew by 2 MB, and one function of
// a text named with 1 MB grew the account by 224 bytes.
TEST(ScriptMemory, SourceNamesOfFunctionsAreCountedOnce) {
  struct Case {
    const char* shape;
    size_t nameBytes;
    int functions;
  } cases[] = {
      {"many functions of one long-named text", 16000, 2000},
      {"one function of a text with a very long name", 1u << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ScriptFixture f;
    std::string text = "kept = [";
    for (int i = 0; i < c.functions; ++i) text += (i ? ", function () { return " : "function () { return ") + std::to_string(i) + "; }";
    text += "];";
    const std::string name(c.nameBytes, 'n');
    // Once before, so that the interpreter has read the text (it keeps what it read of recent texts).
    ASSERT_EQ(scriptErrorOf([&] { f.js.execute(text, name); }), "");
    ASSERT_EQ(f.run("kept = 0;"), "");
    f.js.collectCycles();
    const size_t accountBefore = f.js.memoryUsed(), heapBefore = heapInUse();
    ASSERT_EQ(scriptErrorOf([&] { f.js.execute(text, name); }), "");
    EXPECT_EQ(f.eval("kept.length"), std::to_string(c.functions) + "|INTEGER ");
    const size_t counted = f.js.memoryUsed() - accountBefore;
    EXPECT_GE(counted, c.nameBytes);                  // the name is counted
    EXPECT_LT(counted, c.nameBytes + c.functions * 512u);  // once
#ifdef SCRIPT_MEMORY_HEAP_CHECKS
    EXPECT_LE(heapInUse(), heapBefore + counted + counted / 4 + 256 * 1024);  // the account follows the heap
#else
    (void)heapBefore;
#endif
    // Let go of, the functions give back their name too, once a collection sweeps it.
    ASSERT_EQ(f.run("kept = 0;"), "");
    f.js.collectCycles();
    EXPECT_LE(f.js.memoryUsed(), accountBefore + 512);
  }
}

// A run that finds no room first collects the cycles earlier runs left (too few yet to start a
// collection at a run's end) and fails only if it still does not fit. Before, 12 MB held, 5 MB of
// cycles waiting and a run asking for 8 MB under a 24 MB limit failed with the limit's error; and
// a run that holds a member of an object it lets go of in the same expression reads it on.
TEST(ScriptMemory, ARunCollectsBeforeItFailsAtTheLimit) {
  ScriptFixture f;
  f.js.setMemoryLimit(24 * kMB);
  ASSERT_EQ(f.run("var mb = \"x\"; for (var i = 0; i < 20; i++) mb = mb + mb;"
                  "var keep = []; for (var i = 0; i < 12; i++) keep[i] = mb + i; var more = 0;"),
            "");
  f.js.collectCycles();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(f.run("var o = {}; o.self = o; o.text = mb + \"!\"; o = 0;"), "") << i;
  ASSERT_GT(f.js.memoryUsed(), 17 * kMB);  // the cycles wait
  EXPECT_EQ(f.run("more = []; for (var i = 0; i < 8; i++) more[i] = mb + i;"), "");
  EXPECT_EQ(f.eval("more[7].length"), "1048577|INTEGER ");
  EXPECT_LE(f.js.memoryUsed(), 24 * kMB);

  // The collection keeps what the run reads on: here the member of an object the same expression
  // lets go of just before the room runs out (its cycle, 5 MB, is what makes the room).
  ASSERT_EQ(f.run("more = 0; var t = {n: 5, a: mb + 1, b: mb + 2, c: mb + 3, d: mb + 4, e: mb + 5}; t.self = t;"
                  "function fill() { more = []; for (var i = 0; i < 8; i++) more[i] = mb + i; return 1; }"),
            "");
  EXPECT_EQ(f.run("var r = t.self.n + ((t = 0) + fill());"), "");
  EXPECT_EQ(f.eval("r"), "6|INTEGER ");
  EXPECT_EQ(f.eval("more.length"), "8|INTEGER ");
  // What does not fit after the collection still fails.
  ASSERT_EQ(f.run("more = 0;"), "");
  EXPECT_EQ(f.run("var huge = []; for (var i = 0; i < 20; i++) huge[i] = mb + i;")
                .rfind("Error Script memory limit of 24 MB reached", 0),
            0u);
  EXPECT_LE(f.js.memoryUsed(), 24 * kMB);
}
