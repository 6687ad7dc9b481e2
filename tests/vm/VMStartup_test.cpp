// Program loading and the start-up block, with the hostile programs a downloaded archive can hold.
#include "VMTestSupport.h"
#include "platform/Clock.h"

namespace {

// Both programs start with .noversion, and only the second has a start-up block. Its VERSIONCHECK
// operand differs from the value the engine expects, so creation sets errorFlag and logs an "S"
// line quoting both words in hex.
TEST_F(VMTest, VersionCheck) {
  VMState* ok = load(".noversion\n.func \"V t()\"\n RETURN");
  EXPECT_EQ(ok->errorFlag, 0);
  VMState* bad = load(".noversion\n.startup\n VERSIONCHECK 0x00010002\n.code\n.func \"V t()\"\n RETURN");
  EXPECT_EQ(bad->errorFlag, 1);
  EXPECT_TRUE(logged("SCode from wrong Vireluma version. Is 0x00010002, expecting 0x00010001")) << allLines();
  EXPECT_EQ(vmsManager()->vms.size(), 2u);  // a failed program stays registered until destroyed
}

TEST_F(VMTest, FunctionNames) {
  const std::string n255(255, 'a'), n256(256, 'b');
  // There are four definitions: "V f()" twice, an empty name, and a name of exactly 255
  // characters. All four must load without error.
  VMState* s = load(".func \"V f()\"\n NOP\n.func \"V f()\"\n RETURN\n.func \"\"\n RETURN\n.func \"" + n255 + "\"\n RETURN");
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  // Both definitions of "V f()" log an "added" line, but the lookup keeps the index of the first
  // one, 0.
  EXPECT_EQ(s->vmExec->functions.at("V f()"), 0);  // the first definition stays
  EXPECT_TRUE(logged(".Function 'V f()' added as 0"));
  EXPECT_TRUE(logged(".Function 'V f()' added as 2"));
  EXPECT_TRUE(vmHasFunction(s, ""));
  EXPECT_TRUE(vmHasFunction(s, n255.c_str()));

  // Clearing the captured lines lets the checks below see only messages from the second program.
  lines().clear();
  // A 256-character name is one too many. Creation fails and the message quotes the name cut to
  // 255 characters, while the definition after it is still processed.
  VMState* t = load(".func \"" + n256 + "\"\n RETURN\n.func \"V g()\"\n RETURN");
  EXPECT_EQ(t->errorFlag, 1);
  EXPECT_TRUE(logged("SFunction string '" + std::string(255, 'b') + "' to too long!"));
  EXPECT_TRUE(vmHasFunction(t, "V g()"));  // the start-up run went on
}

TEST_F(VMTest, NativeSignaturesCompareWhole) {
  for (const char* sig : {"I add(I, I)", "i add(I,I)", "I Add(I,I)", "I add(I,I) "}) {
    lines().clear();
    VMState* s = load(std::string(".native n \"") + sig + "\"\n.func \"V t()\"\n RETURN");
    EXPECT_EQ(s->errorFlag, 1) << sig;
    EXPECT_TRUE(logged(std::string("SNo native function for '") + sig + "'")) << sig;
    // Destroying each failed program keeps the manager from gathering one state per loop pass.
    vmDestroy(s);
  }
  // A 300-character signature is reported cut to its first 255 characters.
  VMState* longSig = load(".native n \"" + std::string(300, 'x') + "\"\n.func \"V t()\"\n RETURN");
  EXPECT_EQ(longSig->errorFlag, 1);
  EXPECT_TRUE(logged("No native function for '" + std::string(255, 'x') + "'"));
}

TEST_F(VMTest, SecondHeapSizeReplacesMemoryAndFails) {
  // The warning shows that memory already exists when SETHEAPSIZE runs. The engine allocates again
  // with base size 5 and still ends with errorFlag set, and memSize is that base plus
  // VM_HEAP_WORDS.
  VMState* s = load(".static a 3\n.startup\n SETHEAPSIZE 5\n.code\n.func \"V t()\"\n RETURN");
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("WCVMExec: Memory manager already allocated"));
  EXPECT_TRUE(logged("ICVMExec: VM Base Size 5"));
  EXPECT_EQ(s->memSize, 5 + VM_HEAP_WORDS);
}

// Programs that must fail their start-up cleanly (no crash, errorFlag set), each with its message.
TEST_F(VMTest, HostileStartUps) {
  // Each case is raw words handed straight to vmCreate without the assembler, so any word sequence
  // can be tried.
  struct Case {
    const char* title;
    std::vector<int32_t> words;
    const char* message;
  };
  // Each message is matched as a substring of any captured line, so several cases give only its
  // telling part.
  const Case cases[] = {
      {"empty", {}, "Program too short (0 words)"},
      {"one word", {43}, "Program too short (1 words)"},
      {"no final jump", {3, 0, 42, 0}, "does not end with a jump"},
      {"final jump outside", {3, 0, 43, 100}, "Jump target 100 out of bounds at op 2"},
      {"final jump to itself loops until the time limit", {43, 0}, "did not finish in one run"},
      {"push before the heap", {30, 1, 3, 0, 42, 0, 43, 0}, "LITERAL before SETHEAPSIZE at op 0"},
      {"call before the heap", {40, 0, 43, 0}, "CALL before SETHEAPSIZE at op 0"},
      {"negative heap", {3, -1, 42, 0, 43, 0}, "CVMExec: Invalid heap size -1"},
      {"absurd heap", {3, 0x7FFFFFFF, 42, 0, 43, 0}, "CVMExec: Invalid heap size 2147483647"},
      {"no heap at all", {42, 0, 43, 0}, "did not set the heap size"},
      {"unimplemented before the heap", {4, 0, 43, 0}, "Op 4 unimplemented"},
      {"odd length runs off the end", {3, 0, 0, 43, 0}, "VM: Ran past the end of the code at op 6"},
      {"storefunc on an empty stack", {3, 0, 1, 0, 43, 0}, "STOREFUNC: Stack is empty"},
      {"name without terminator", {3, 0, 30, 'a', 30, 7, 1, 0, 43, 0}, "Function string ran off the bottom of the stack"},
      {"signature without terminator", {3, 0, 30, 'a', 2, 0, 43, 0}, "Signature ran off the bottom of the stack"},
      {"stack overflow", {3, 0, 32, 0x1FFFFF, 30, 1, 30, 2, 42, 0, 43, 0}, "Stack pointer out of range at     6:         LITERAL 0x00000002"},
      {"endless push loop", {3, 0, 32, 0x10000, 43, 2, 43, 0}, "Stack pointer out of range"},
  };
  // One fake clock serves both the tick natives, through setTestClock, and the VM's own time
  // readings, through the tick source set below.
  FakeClock clock;
  setTestClock(&clock);
  // The lambda below has no captures, so it reaches the clock through this static pointer instead.
  static FakeClock* stepping = &clock;
  // Every clock reading moves the fake clock on, so endless start-ups hit the limit.
  sysSetTickSource([](void*) -> uint32_t {
    // Advancing before returning means no two readings give the same time.
    stepping->advance(1000);
    return stepping->now();
  }, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    lines().clear();
    // The empty case passes data() of an empty vector with a count of 0.
    VMState* s = vmCreate(c.words.data(), static_cast<int32_t>(c.words.size()));
    EXPECT_EQ(s->errorFlag, 1) << allLines();
    EXPECT_TRUE(logged(c.message)) << allLines();
    // An "E" after a line break inside captured text would be the engine's fatal level, and none
    // of these programs may reach it.
    EXPECT_FALSE(logged("\nE")) << allLines();
    // Whatever state it was left in, calling into it is refused or fails cleanly.
    EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
    // Tracing and destroying also run on every broken state, so neither may depend on creation
    // having finished.
    vmStackTrace(s);
    vmDestroy(s);
  }
  // Resetting both stops anything from reading or advancing the fake clock, a local of this test,
  // after it goes out of scope.
  sysSetTickSource(nullptr, nullptr);
  setTestClock(nullptr);
}

// Two POPs on the empty stack of "V t()" drive the stack pointer out of its range.
TEST_F(VMTest, NoLevelELinesAtAll) {
  // The stack-range message is a program failure ("S"), never the engine's fatal "E".
  VMState* s = loadBody("POP\n POP");
  vmExecuteFunction(s, "V t()", 0);
  // Each captured line begins with its level letter, so checking the first character covers every
  // message.
  for (const std::string& l : lines()) EXPECT_NE(l[0], 'E') << l;
  // The op index and the mnemonic are right-aligned in fixed-width fields, and the operand is
  // printed as eight hex digits; POP carries 0.
  EXPECT_TRUE(logged("SStack pointer out of range at     2:             POP 0x00000000"));
}

}  // namespace
