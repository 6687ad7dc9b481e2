// The metaball natives through the VM manager: programs that find them by signature and call
// them, and every argument a program can get wrong.
#include <cstring>
#include <functional>
#include <map>

#include "VMTestSupport.h"
#include "platform/Clock.h"
#include "vm/metaballs.h"
#include "vm/vmnMetaballs.h"

namespace {

class MbNativeTest : public VMTest {
protected:
  // The base setup runs first, then every row of vmnMetaballRows is registered by its signature,
  // so the .native lines in kDecls resolve when a program loads.
  void SetUp() override {
    VMTest::SetUp();
    // Each row passes its own checkTime flag; the next test pins that flag as true for the count
    // and triangulate rows only.
    for (const VMNMetaballRow& row : vmnMetaballRows) vmsAddNative(row.signature, row.fn, row.checkTime);
  }

  // Static words: vol (4), look (2), centre (3), n (1), dst (1).
  static constexpr const char* kDecls = R"asm(
.static vol 4
.static look 2
.data centre 15.3 16.1 15.7
.static n
.static dst
.native clear "V mbClear(*MetaBallVolume,I)"
.native count "I mbTriangleCount(*MetaBallVolume)"
.native tri "I mbTriangulateN3V3(*MetaBallVolume,*N3V3,I)"
.native value "I mbValue(*MetaBallVolume,*Vector3)"
.native ball "V mbBall(*MetaBallVolume,*Vector3,F,I)"
.native lball "V mbLookupBall(*MetaBallVolume,*MetaBallLookup,*Vector3,F,I)"
.native disc "V mbDisc(*MetaBallVolume,*Vector3,I,F,I)"
.native lcreate "V mbLookupCreate(*MetaBallLookup,I)"
.native ldestroy "V mbLookupDestroy(*MetaBallLookup)"
)asm";

  // The body is assembled after the shared declarations. A load error is reported with every
  // logged line, but the state is still returned so the test can go on and destroy it.
  VMState* program(const std::string& body) {
    VMState* s = loadBody(body, kDecls);
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    return s;
  }
  // Static words are laid out in declaration order from word 0.
  static int32_t addr(const std::string& name) {
    // The addresses follow from the sizes in kDecls: vol takes words 0 to 3, look 4 and 5,
    // centre's three floats 6 to 8, n 9 and dst 10. That makes 11 static words, which is why the
    // bad-argument test snapshots memory from word 11.
    static const std::map<std::string, int32_t> where = {{"vol", 0}, {"look", 4}, {"centre", 6}, {"n", 9}, {"dst", 10}};
    return where.at(name);
  }
  // A volume of n^3 cells allocated in the program's heap; returns the cells' address.
  int32_t makeVolume(VMState* s, int32_t n) {
    // The test treats 0 from vmalloc as a failed allocation. The record pointer is taken only
    // after the allocation, because allocating can move memBase (see
    // LookupCreateWritesTheRecordAfterMemoryMoves).
    const int32_t cells = vmalloc(s, n * n * n);
    EXPECT_NE(cells, 0);
    int32_t* rec = s->memBase + addr("vol");
    // The record layout is three dimensions (x, y, z) followed by the heap address of the cells.
    // The bad-argument cases write the same four words through their vol helper.
    rec[0] = rec[1] = rec[2] = n;
    rec[3] = cells;
    return cells;
  }
};

TEST_F(MbNativeTest, RowsAreTheRegistrySignaturesInOrder) {
  const char* expected[9] = {"V mbClear(*MetaBallVolume,I)",
                             "I mbTriangleCount(*MetaBallVolume)",
                             "I mbTriangulateN3V3(*MetaBallVolume,*N3V3,I)",
                             "I mbValue(*MetaBallVolume,*Vector3)",
                             "V mbBall(*MetaBallVolume,*Vector3,F,I)",
                             "V mbLookupBall(*MetaBallVolume,*MetaBallLookup,*Vector3,F,I)",
                             "V mbDisc(*MetaBallVolume,*Vector3,I,F,I)",
                             "V mbLookupCreate(*MetaBallLookup,I)",
                             "V mbLookupDestroy(*MetaBallLookup)"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(vmnMetaballRows[i].signature, expected[i]);
    // Indexes 1 and 2 are mbTriangleCount and mbTriangulateN3V3, the only rows expected to carry
    // the time test.
    EXPECT_EQ(vmnMetaballRows[i].checkTime, i == 1 || i == 2) << i;
  }
}

// A program clears, adds a ball, counts and triangulates into a heap block: the same vertices,
// bit for bit, as the functions give on host memory.
TEST_F(MbNativeTest, ProgramTriangulatesABallIntoItsMemory) {
  // The program clears the field to -1000 and adds a ball at centre with strength 64000 and border
  // 1. ASSIGNPOP then stores the triangle count into n. Last, it triangulates into the block whose
  // address is in dst, with n as the vertex limit.
  VMState* s = program(R"(
    LITERAL vol
    LITERAL -1000
    NATIVE clear
    LITERAL vol
    LITERAL centre
    LITERALF 64000.0
    LITERAL 1
    NATIVE ball
    LITERAL n
    LITERAL vol
    NATIVE count
    ASSIGNPOP
    LITERAL vol
    LITERAL dst
    DEREF
    LITERAL n
    DEREF
    NATIVE tri
  )");
  // The volume record and cells are written after loading but before the run; the natives only
  // read the record when they execute.
  const int32_t cells = makeVolume(s, 32);
  // Room for 20000 vertices of 6 words each; the bound is checked against the real count below.
  const int32_t dest = vmalloc(s, 20000 * 6);
  s->memBase[addr("dst")] = dest;
  ASSERT_TRUE(vmExecuteFunction(s, "V t()", 0));
  ASSERT_EQ(s->errorFlag, 0) << allLines();

  // The same calls are replayed on host vectors so the VM's memory can be compared word for word.
  MetaBallDims d{32, 32, 32};
  std::vector<int32_t> field(32 * 32 * 32);
  metaballFill(d, field.data(), -1000);
  metaballBall(15.3f, 16.1f, 15.7f, 64000.0f, 1, d, field.data());
  ASSERT_EQ(0, std::memcmp(field.data(), s->memBase + cells, field.size() * 4));
  const int32_t count = metaballVertexCount(d, field.data());
  ASSERT_GT(count, 0);
  ASSERT_LE(count, 20000);
  // Only tri's result remains on the stack, because ASSIGNPOP consumed count's result along with
  // n's address.
  EXPECT_EQ(stack(s), std::vector<int32_t>{count});
  EXPECT_EQ(s->memBase[addr("n")], count);
  std::vector<float> verts(size_t(count) * 6);
  metaballTriangulate(d, field.data(), verts.data(), count);
  EXPECT_EQ(0, std::memcmp(verts.data(), s->memBase + dest, verts.size() * 4));
  vmDestroy(s);
}

TEST_F(MbNativeTest, ProgramBuildsUsesAndDestroysALookup) {
  // The program clears to 0, builds a radius-3 lookup into look, and adds a lookup ball and a
  // disc. It ends with the field value at centre on the stack.
  VMState* s = program(R"(
    LITERAL vol
    LITERAL 0
    NATIVE clear
    LITERAL look
    LITERAL 3
    NATIVE lcreate
    LITERAL vol
    LITERAL look
    LITERAL centre
    LITERALF 2.5
    LITERAL 1
    NATIVE lball
    LITERAL vol
    LITERAL centre
    LITERAL 15
    LITERALF 50.0
    LITERAL 2
    NATIVE disc
    LITERAL vol
    LITERAL centre
    NATIVE value
  )");
  const int32_t cells = makeVolume(s, 32);
  ASSERT_TRUE(vmExecuteFunction(s, "V t()", 0));
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  // The lookup record holds the radius in its first word and the heap address of the table in its
  // second.
  const int32_t table = s->memBase[addr("look") + 1];
  EXPECT_EQ(s->memBase[addr("look")], 3);
  ASSERT_NE(table, 0);

  MetaBallDims d{32, 32, 32};
  std::vector<int32_t> ref(size_t(metaballLookupEntries(3)));
  metaballLookupFill(3, ref.data());
  ASSERT_EQ(0, std::memcmp(ref.data(), s->memBase + table, ref.size() * 4));
  std::vector<int32_t> field(32 * 32 * 32, 0);
  // The host call takes integer arguments: the centre scaled by 32 and truncated (15.3f × 32 gives
  // 489) and the float scaled by 256 (2.5f × 256 gives 640), followed by the lookup radius 3 and
  // border 1.
  metaballLookupBall(int32_t(15.3f * 32), int32_t(16.1f * 32), int32_t(15.7f * 32), int32_t(2.5f * 256), 3, 1, d,
                     field.data(), ref.data());
  // The native's argument order (integer 15, float 50, border 2) differs from the host's, where
  // the border 2 comes before 15.
  metaballDisc(15.3f, 16.1f, 15.7f, 50.0f, 2, 15, d, field.data());
  ASSERT_EQ(0, std::memcmp(field.data(), s->memBase + cells, field.size() * 4));
  EXPECT_EQ(stack(s), std::vector<int32_t>{metaballValue(15.3f, 16.1f, 15.7f, d, field.data())});

  // Destroying clears the record; destroying again is a failed free.
  vmPushInt(s, addr("look"));
  // The native is called directly, with the record address as its only stack argument.
  vmnMbLookupDestroy(s);
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(s->memBase[addr("look")], 0);
  EXPECT_EQ(s->memBase[addr("look") + 1], 0);
  vmPushInt(s, addr("look"));
  // The record now holds a zero table address, so the second free fails and sets the error flag.
  vmnMbLookupDestroy(s);
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("vfree failed"));
  vmDestroy(s);
}

// The table of the largest radius does not fit the first storage: the record must be written
// where the memory is after it has moved.
TEST_F(MbNativeTest, LookupCreateWritesTheRecordAfterMemoryMoves) {
  VMState* s = program("");
  int32_t* before = s->memBase;
  vmPushInt(s, addr("look"));
  // The largest accepted radius (the range check elsewhere reports 0 to 64). Its table forces the
  // storage to grow while the native runs.
  vmPushInt(s, MB_LOOKUP_MAX_RADIUS);
  vmnMbLookupCreate(s);
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_NE(s->memBase, before);
  EXPECT_TRUE(logged("Reallocating VM Storage"));
  // The record is read through the new memBase. It holds the right values only if the native wrote
  // it after the move rather than through a pointer taken before it.
  EXPECT_EQ(s->memBase[addr("look")], MB_LOOKUP_MAX_RADIUS);
  const int32_t table = s->memBase[addr("look") + 1];
  ASSERT_NE(table, 0);
  const int64_t entries = metaballLookupEntries(MB_LOOKUP_MAX_RADIUS);
  // The whole table must lie inside the grown memory.
  ASSERT_LE(table + entries, s->memSize);
  std::vector<int32_t> ref(static_cast<size_t>(entries));
  metaballLookupFill(MB_LOOKUP_MAX_RADIUS, ref.data());
  EXPECT_EQ(0, std::memcmp(ref.data(), s->memBase + table, ref.size() * 4));
  vmDestroy(s);
}

TEST_F(MbNativeTest, TriangulateStopsAtMaxVerticesAndAnswersTheFullCount) {
  VMState* s = program("");
  const int32_t cells = makeVolume(s, 3);
  int32_t* c = s->memBase + cells;
  // Every cell is positive except two, so a surface crosses the cube that includes both.
  for (int i = 0; i < 27; ++i) c[i] = 5;
  c[0] = -1;
  c[13] = -2;  // the centre cell: corner 6 of the only cube
  const int32_t dest = vmalloc(s, 64);
  for (int i = 0; i < 64; ++i) s->memBase[dest + i] = 0x7777;
  vmPushInt(s, addr("vol"));
  vmPushInt(s, dest);
  // A limit of one vertex: only its 6 words may be written.
  vmPushInt(s, 1);
  vmnMbTriangulateN3V3(s);
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  // The result is the full vertex count, 6, even though just one vertex was stored.
  EXPECT_EQ(stack(s), std::vector<int32_t>{6});
  for (int i = 0; i < 6; ++i) EXPECT_NE(s->memBase[dest + i], 0x7777) << i;
  // The sentinel words past the first vertex show that nothing beyond the limit was written.
  for (int i = 6; i < 64; ++i) EXPECT_EQ(s->memBase[dest + i], 0x7777) << i;
  vmDestroy(s);
}

// A destination running off the end of memory: the vertices that fit are written, the run fails
// and nothing beyond memory is touched (the sanitizer build watches the storage's end).
TEST_F(MbNativeTest, TriangulateIntoTheEndOfMemoryFails) {
  VMState* s = program("");
  const int32_t cells = makeVolume(s, 3);
  int32_t* c = s->memBase + cells;
  for (int i = 0; i < 27; ++i) c[i] = 5;
  c[0] = -1;
  c[13] = -2;
  // Eight words before the end hold one 6-word vertex but not a second, and the limit of 100 lets
  // the native try.
  const int32_t dest = s->memSize - 8;  // room for one vertex
  vmPushInt(s, addr("vol"));
  vmPushInt(s, dest);
  vmPushInt(s, 100);
  vmnMbTriangulateN3V3(s);
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("vcheck failed"));
  vmDestroy(s);
}

// One failing call: a label, a setup that writes records and pushes the arguments, the native to
// run directly, and a fragment its log line must contain.
struct BadCase {
  const char* what;
  std::function<void(VMState*, int32_t vol, int32_t look)> setup;  // writes records, pushes args
  VMNativeFn fn;
  const char* message;
};

TEST_F(MbNativeTest, BadArgumentsFailWithoutTouchingMemory) {
  // Words are pushed in list order, so the last one ends up on top.
  auto push = [](VMState* s, std::initializer_list<int32_t> words) {
    for (int32_t w : words) vmPushInt(s, w);
  };
  auto vol = [](VMState* s, int32_t v, int32_t x, int32_t y, int32_t z, int32_t cells) {
    int32_t* r = s->memBase + v;
    r[0] = x, r[1] = y, r[2] = z, r[3] = cells;
  };
  // 6 is centre's static address. f1 carries the bits of 1.0f so a float argument can be pushed as
  // an integer word.
  const int32_t centre = 6;
  const int32_t f1 = fbits(1.0f);
  // In the wrapping case, 1048576000 is 1000 × 2^20, so its cube is 1953125 × 2^69. That is a
  // multiple of 2^64, and the 64-bit product is 0. The case before it, 65536 cubed, is 2^48.
  const std::vector<BadCase> cases = {
      {"record beyond memory", [&](VMState* s, int32_t, int32_t) { push(s, {s->memSize - 2, 0}); }, vmnMbClear,
       "vcheck failed"},
      {"negative record address", [&](VMState* s, int32_t, int32_t) { push(s, {-4, 0}); }, vmnMbClear,
       "vcheck failed"},
      {"zero dimension", [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 0, 3, 100), push(s, {v, 0}); },
       vmnMbClear, "bad dimensions 3 x 0 x 3"},
      {"negative dimension", [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, -3, 100), push(s, {v}); },
       vmnMbTriangleCount, "bad dimensions"},
      {"cell count beyond 32 bits",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 65536, 65536, 65536, 100), push(s, {v, 0}); }, vmnMbClear,
       "larger than the VM's memory"},
      {"cell count wrapping 64 bits to 0",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 1048576000, 1048576000, 1048576000, 100), push(s, {v, 0, 0}); },
       vmnMbTriangulateN3V3, "larger than the VM's memory"},
      {"cells past the end",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, s->memSize - 26), push(s, {v, 0}); }, vmnMbClear,
       "vcheck failed"},
      {"negative border ball",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, 100), push(s, {v, centre, f1, -1}); }, vmnMbBall,
       "border -1 is negative"},
      {"negative border disc",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, 100), push(s, {v, centre, 1, f1, -3}); },
       vmnMbDisc, "border -3 is negative"},
      {"centre beyond memory",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, 100), push(s, {v, s->memSize - 1, f1, 0}); },
       vmnMbBall, "vcheck failed"},
      {"value point beyond memory",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, 100), push(s, {v, s->memSize}); }, vmnMbValue,
       "vcheck failed"},
      {"lookup radius too large",
       [&](VMState* s, int32_t v, int32_t l) {
         // 65 is one past the largest radius the range check accepts.
         vol(s, v, 3, 3, 3, 100), s->memBase[l] = 65, s->memBase[l + 1] = 200;
         push(s, {v, l, centre, f1, 0});
       },
       vmnMbLookupBall, "radius 65 is outside 0 to 64"},
      {"lookup table past the end",
       [&](VMState* s, int32_t v, int32_t l) {
         vol(s, v, 3, 3, 3, 100), s->memBase[l] = 2, s->memBase[l + 1] = s->memSize - 1000;
         push(s, {v, l, centre, f1, 0});
       },
       vmnMbLookupBall, "vcheck failed"},
      {"lookup record beyond memory",
       [&](VMState* s, int32_t v, int32_t) { vol(s, v, 3, 3, 3, 100), push(s, {v, s->memSize - 1, centre, f1, 0}); },
       vmnMbLookupBall, "vcheck failed"},
      {"lookup ball negative border",
       [&](VMState* s, int32_t v, int32_t l) {
         // A radius of 0 is within range, so only the border of -1 is left to fail.
         vol(s, v, 3, 3, 3, 100), s->memBase[l] = 0, s->memBase[l + 1] = 0;
         push(s, {v, l, centre, f1, -1});
       },
       vmnMbLookupBall, "border -1 is negative"},
      {"create with negative radius", [&](VMState* s, int32_t, int32_t l) { push(s, {l, -1}); }, vmnMbLookupCreate,
       "radius -1 is outside"},
      {"create with huge radius", [&](VMState* s, int32_t, int32_t l) { push(s, {l, 100000}); }, vmnMbLookupCreate,
       "radius 100000 is outside"},
      {"create record beyond memory", [&](VMState* s, int32_t, int32_t) { push(s, {s->memSize, 2}); },
       vmnMbLookupCreate, "vcheck failed"},
      {"destroy record beyond memory", [&](VMState* s, int32_t, int32_t) { push(s, {-1}); }, vmnMbLookupDestroy,
       "vcheck failed"},
      {"destroy without a table",
       [&](VMState* s, int32_t, int32_t l) { s->memBase[l] = 0, s->memBase[l + 1] = 0, push(s, {l}); },
       vmnMbLookupDestroy, "vfree failed"},
      {"triangulate into nowhere",
       [&](VMState* s, int32_t v, int32_t) {
         vol(s, v, 3, 3, 3, 100);
         // Cell 0 is negative among positive cells, so a surface exists and vertices would have to
         // be written to the negative address.
         for (int i = 0; i < 27; ++i) s->memBase[100 + i] = i == 0 ? -1 : 1;
         push(s, {v, -600, 10});
       },
       vmnMbTriangulateN3V3, "vcheck failed"},
      {"too few words on the stack", [&](VMState*, int32_t, int32_t) {}, vmnMbLookupBall,
       "needs 5 argument words, the stack holds 0"},
  };
  // Each case gets a fresh state and an empty log, so logged() only sees that case's messages.
  for (const BadCase& bad : cases) {
    SCOPED_TRACE(bad.what);
    lines().clear();
    VMState* s = program("");
    const int32_t v = addr("vol"), l = addr("look");
    bad.setup(s, v, l);
    // Snapshot the static words and the heap's first words (where the cells point).
    std::vector<int32_t> before(s->memBase + 11, s->memBase + 400);
    bad.fn(s);
    EXPECT_EQ(s->errorFlag, 1);
    EXPECT_TRUE(logged(bad.message)) << allLines();
    // A failing native must leave every snapshotted word unchanged.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), s->memBase + 11));
    vmDestroy(s);
  }
}

// Writing nothing needs no room: a zero or negative maxVertices with any destination is fine.
TEST_F(MbNativeTest, CountOnlyTriangulationNeedsNoDestination) {
  VMState* s = program("");
  const int32_t cells = makeVolume(s, 3);
  // A single negative corner yields 3 vertices.
  for (int i = 0; i < 27; ++i) s->memBase[cells + i] = i == 0 ? -1 : 1;
  for (int32_t max : {0, -5}) {
    vmPushInt(s, addr("vol"));
    // The destination is invalid, but with nothing to write it is never checked.
    vmPushInt(s, -12345);
    vmPushInt(s, max);
    vmnMbTriangulateN3V3(s);
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    // The full count is still returned, and popping it leaves the stack empty for the next pass.
    EXPECT_EQ(vmPopInt(s), 3);
  }
  vmDestroy(s);
}

// A tick source that moves 100 ms at every read: any time test made after the run starts finds
// the limit used up.
uint32_t g_mbTicks = 0;
// Each read moves 100 ms forward, past the 50 ms limit given to every run and resume below.
uint32_t mbSteppingTicks(void*) { return g_mbTicks += 100; }

// The field natives that are not time-tested rows still count their cells toward the run's time
// test, so a loop over large volumes cannot hold the frame thread for thousands of calls. A
// straight run of two such calls on a volume of more than 0x40000 cells suspends after each one.
TEST_F(MbNativeTest, LargeFieldWorkCountsTowardTheTimeTest) {
  // Each call appears twice before a final LITERAL 7. With a 72-cube volume (373248 cells, over
  // 0x40000), the first execute suspends after the first call, the first resume suspends after the
  // second, and the second resume finishes.
  const char* calls[] = {
      "LITERAL vol\n LITERAL 0\n NATIVE clear",
      "LITERAL vol\n LITERAL centre\n LITERALF 1000000000.0\n LITERAL 0\n NATIVE ball",
      "LITERAL look\n LITERAL 16\n NATIVE lcreate",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    VMState* s = program(std::string(call) + "\n" + call + "\n LITERAL 7");
    makeVolume(s, 72);
    // The stepping clock is installed only after loading and allocation, so only the run reads it.
    sysSetTickSource(mbSteppingTicks, nullptr);
    EXPECT_FALSE(vmExecuteFunction(s, "V t()", 50));
    EXPECT_FALSE(vmResume(s, 50));
    EXPECT_TRUE(vmResume(s, 50));
    // The tick source is set back with null arguments before the assertions.
    sysSetTickSource(nullptr, nullptr);
    // The natives here all return nothing, so the stack holds only the 7.
    EXPECT_EQ(stack(s), std::vector<int32_t>{7});
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    vmDestroy(s);
  }
}

}  // namespace
