// The work of every instruction that neither jumps, calls nor returns, one inline function per
// opcode: vmStep<OP>(regs, ins) executes the instruction whose opcode word is ins[0] and operand
// ins[1], and returns false after reporting a failure (errorFlag set, message logged).
// The interpreter loop calls them one at a time; a fused instruction calls several in a row with
// the same checks and messages (VMFused.h).
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/Maths.h"
#include "vm/VMOpcodes.h"
#include "vm/VMState.h"

class CVMExec;

// The interpreter's registers; lives in locals of the run loop.
struct VMRegs {
  // sp points at the top word itself: push pre-increments and pop post-decrements, so depth(r) is
  // the top word's index and sp one below stackBase means an empty stack.
  int32_t* sp;         // stack top
  int32_t* mem;        // memory word 0
  uint32_t memSize;    // words of memory
  int32_t* stackBase;  // stack word 0
  // Memory address of stackBase[0], since the stack lies inside memory; REFVAR adds a local's
  // index to it, so DEREF and ASSIGN can reach locals through ordinary addresses.
  int32_t stackWord;   // word address of stack word 0
  // localIndex adds an instruction's operand to this to find a local's word in the stack block.
  int32_t frameBase;   // stack word index of local 0
  // Base that opIndex measures instruction pointers against for failure messages.
  const int32_t* code;
  CVMExec* exec;
};

// Forced inlining lets the step bodies fold into the loop's handlers and into the fused runs that
// call several in a row.
#define VM_INLINE inline __attribute__((always_inline))

// Failure reports (cold): each logs the instruction's message, sets errorFlag and returns false.
bool vmFailArea(CVMExec* exec, uint32_t address, int32_t opIndex);
bool vmFailAssign(CVMExec* exec, uint32_t address, int32_t opIndex);
bool vmFailMemcpy(CVMExec* exec, uint32_t dest, uint32_t src, int32_t count, int32_t opIndex);
bool vmFailStack(CVMExec* exec, int32_t opIndex, uint32_t opcodeWord, int32_t operand);
bool vmFailLocal(CVMExec* exec, int32_t local, int32_t opIndex);
// Block moves of more than VM_BULK_FREE_WORDS words are added up (CVMExec::bulkWords) so that the
// run loop can test its time limit after enough of them, even in code without a jump.
constexpr int32_t VM_BULK_FREE_WORDS = 64;
void vmChargeBulk(CVMExec* exec, int32_t words);

namespace vmops {

// Word index of the instruction: the third slot gives 4, since each slot is an opcode word and an
// operand word.
VM_INLINE int32_t opIndex(const VMRegs& r, const int32_t* ins) { return static_cast<int32_t>(ins - r.code); }
// Neither pop nor push tests the block; the loop's test after each handler catches a top that left
// it.
VM_INLINE int32_t pop(VMRegs& r) { return *r.sp--; }
VM_INLINE void push(VMRegs& r, int32_t v) { *++r.sp = v; }
VM_INLINE float popf(VMRegs& r) { return std::bit_cast<float>(*r.sp--); }
VM_INLINE void pushf(VMRegs& r, float v) { *++r.sp = std::bit_cast<int32_t>(v); }
VM_INLINE float f(int32_t bits) { return std::bit_cast<float>(bits); }
VM_INLINE int32_t bits(float v) { return std::bit_cast<int32_t>(v); }
// 0 when one word is on the stack, -1 when it is empty.
VM_INLINE int64_t depth(const VMRegs& r) { return r.sp - r.stackBase; }
// [a, a + n) lies inside memory.
VM_INLINE bool spanOk(const VMRegs& r, uint32_t a, int64_t n) {
  // The sum is formed in 64 bits so it cannot wrap: a = 0xFFFFFFF0 with n = 32 gives 0x100000010,
  // above memSize, instead of 0x10. With n = 0, any a up to memSize passes.
  return n >= 0 && static_cast<uint64_t>(a) + static_cast<uint64_t>(n) <= r.memSize;
}
// Stack word index of local k, checked against the stack block.
VM_INLINE bool localIndex(const VMRegs& r, const int32_t* ins, int64_t& index) {
  index = static_cast<int64_t>(r.frameBase) + ins[1];
  // A negative index turns into a huge unsigned value, so one compare rejects locals below the
  // stack as well as beyond its end.
  if (static_cast<uint64_t>(index) < static_cast<uint64_t>(VM_STACK_WORDS)) return true;
  return vmFailLocal(r.exec, ins[1], opIndex(r, ins));
}
// The opcode word messages print for instruction OP at `ins`: the slot's own word, except inside a
// fused run, where the slot holds the fused code or NOP and the part's word was exactly OP.
template <int OP>
VM_INLINE uint32_t opcodeWord(const int32_t* ins) {
  const uint32_t word = static_cast<uint32_t>(ins[0]);
  // A plain slot whose low byte is OP is returned whole, upper bits included; a fused or NOP slot
  // has another low byte, so OP itself is returned.
  return (word & 0xFF) == OP ? word : OP;
}
// Moves the stack top by n words, keeping it inside the stack block.
template <int OP>
VM_INLINE bool moveTop(VMRegs& r, const int32_t* ins, int64_t n) {
  // Allowed new depths are 0 to VM_STACK_WORDS - 1: the top must land on a word of the block, so a
  // move down to depth -1 fails here.
  const int64_t d = depth(r) + n;
  if (d < 0 || d >= VM_STACK_WORDS) return vmFailStack(r.exec, opIndex(r, ins), opcodeWord<OP>(ins), ins[1]);
  r.sp += n;
  return true;
}
// memcpy reads the int words as float bit patterns without aliasing an int pointer as a float one;
// callers check the span with matrixOk first.
VM_INLINE void loadMatrix(const VMRegs& r, uint32_t a, float* m) { std::memcpy(m, r.mem + a, 16 * sizeof(float)); }
VM_INLINE void storeMatrix(VMRegs& r, uint32_t a, const float* m) { std::memcpy(r.mem + a, m, 16 * sizeof(float)); }
// words defaults to the 16 of a matrix; MATLOOKAT passes 3 for its vectors. The report runs only
// when the span fails, and the result is then false.
VM_INLINE bool matrixOk(const VMRegs& r, const int32_t* ins, uint32_t a, int64_t words = 16) {
  return spanOk(r, a, words) || vmFailArea(r.exec, a, opIndex(r, ins));
}
// Linear blend: t = 0 gives a, t = 1 gives b; a = 2, b = 4, t = 0.25 gives 1.5 + 1 = 2.5.
VM_INLINE float interp2(float a, float b, float t) { return a * (1.0f - t) + b * t; }
// Cubic through p1 at t = 0 and p2 at t = 1, with slopes half of (p2 - p0) and (p3 - p1). At t = 1
// the p1, p2-p0 and p3-p1 weights are 0 and the p2 weight is 1, giving p2 exactly.
VM_INLINE float interp4(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * p1 + (t3 - 2 * t2 + t) * 0.5f * (p2 - p0) + (-2 * t3 + 3 * t2) * p2 +
         (t3 - t2) * 0.5f * (p3 - p1);
}
// Truncation through 64 bits keeping the low 32; NaN and values outside the 64-bit range give 0.
VM_INLINE int32_t ftoi(float v) {
  // The negated test also rejects NaN, since every comparison with NaN is false. The upper bound
  // is exclusive because 2^63 itself does not fit in int64.
  if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f)) return 0;
  // For 3e9f the 64-bit value 3000000000 keeps its low 32 bits, which read as -1294967296; -2.5f
  // truncates to -2.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}
// Unsigned arithmetic wraps modulo 2^32 where signed overflow is undefined: INT_MAX + 1 gives
// INT_MIN.
VM_INLINE int32_t wrapAdd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
VM_INLINE int32_t wrapSub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
VM_INLINE int32_t wrapMul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

}  // namespace vmops

// Declared only; each opcode's body is a full specialisation written with VM_STEP below.
template <int OP>
VM_INLINE bool vmStep(VMRegs& r, const int32_t* ins);

// maybe_unused because many bodies ignore ins, and some ignore r.
#define VM_STEP(NAME) \
  template <>         \
  VM_INLINE bool vmStep<VMOP_##NAME>([[maybe_unused]] VMRegs & r, [[maybe_unused]] const int32_t* ins)

using namespace vmops;  // NOLINT: the step bodies below read better unqualified

VM_STEP(NOP) { return true; }

// Shifting left 2 and arithmetic-shifting back sign-extends the operand's low 30 bits: 0x3FFFFFFF
// becomes -1.
VM_STEP(REF) { push(r, static_cast<int32_t>(static_cast<uint32_t>(ins[1]) << 2) >> 2); return true; }
// Pushes the memory address of local ins[1], not its value.
VM_STEP(REFVAR) {
  int64_t i;
  if (!localIndex(r, ins, i)) return false;
  push(r, static_cast<int32_t>(r.stackWord + i));
  return true;
}
VM_STEP(COPYVAR) {
  int64_t i;
  if (!localIndex(r, ins, i)) return false;
  const int32_t v = r.stackBase[i];
  push(r, v);
  return true;
}
// The address is taken as unsigned, so a negative one fails the same compare as one past the end.
// The address word is replaced by the value.
VM_STEP(DEREF) {
  const uint32_t a = static_cast<uint32_t>(*r.sp);
  if (a >= r.memSize) return vmFailArea(r.exec, a, opIndex(r, ins));
  *r.sp = r.mem[a];
  return true;
}
VM_STEP(DEREF_OFFSET) {
  // The sum wraps in 32 bits, so a negative operand reaches below the base address; the wrapped
  // result is checked like any other address.
  const uint32_t a = static_cast<uint32_t>(*r.sp) + static_cast<uint32_t>(ins[1]);
  if (a >= r.memSize) return vmFailArea(r.exec, a, opIndex(r, ins));
  *r.sp = r.mem[a];
  return true;
}
// Pops an address and pushes the n words starting there; n <= 0 only pops the address.
VM_STEP(DEREF_MULTIPLE) {
  const uint32_t a = static_cast<uint32_t>(pop(r));
  const int32_t n = ins[1];
  if (n <= 0) return true;
  if (n > VM_BULK_FREE_WORDS) vmChargeBulk(r.exec, n);
  // The test counts from the depth after the pop: depth 10 with n = 5 would put the top at index
  // 15.
  if (depth(r) + n >= VM_STACK_WORDS)
    return vmFailStack(r.exec, opIndex(r, ins), opcodeWord<VMOP_DEREF_MULTIPLE>(ins), n);
  if (spanOk(r, a, n)) {
    // The source may overlap the words being pushed (memory addresses include the stack).
    std::memmove(r.sp + 1, r.mem + a, static_cast<size_t>(n) * sizeof(int32_t));
    r.sp += n;
    return true;
  }
  // Pushes word by word up to the first address outside memory, so the words before it stay pushed
  // and the message names that first bad address.
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t at = static_cast<uint64_t>(a) + static_cast<uint64_t>(i);
    if (at >= r.memSize) return vmFailArea(r.exec, static_cast<uint32_t>(at), opIndex(r, ins));
    push(r, r.mem[at]);
  }
  return true;
}
// Stores into the address below the value and pops only the value, so the address stays on top.
VM_STEP(ASSIGN) {
  const int32_t v = pop(r);
  const uint32_t a = static_cast<uint32_t>(*r.sp);
  if (a >= r.memSize) return vmFailAssign(r.exec, a, opIndex(r, ins));
  r.mem[a] = v;
  return true;
}
// Pops both the value and the address.
VM_STEP(ASSIGNPOP) {
  const int32_t v = pop(r);
  const uint32_t a = static_cast<uint32_t>(pop(r));
  if (a >= r.memSize) return vmFailAssign(r.exec, a, opIndex(r, ins));
  r.mem[a] = v;
  return true;
}
// The stack holds a destination address at sp[-n] with n words above it. n < depth keeps that
// address word inside the block.
VM_STEP(ASSIGN_MULTIPLE) {
  const int32_t n = ins[1];
  if (n < 0 || n >= depth(r)) return vmFailStack(r.exec, opIndex(r, ins), opcodeWord<VMOP_ASSIGN_MULTIPLE>(ins), n);
  if (n > VM_BULK_FREE_WORDS) vmChargeBulk(r.exec, n);
  // Memory address of sp[-n + 1]: with depth 10 and n = 3 the words are stack indices 8 to 10, so
  // src = stackWord + 8.
  const uint32_t src = static_cast<uint32_t>(r.stackWord + depth(r) - n + 1);
  const uint32_t dst = static_cast<uint32_t>(r.sp[-n]);
  if (!spanOk(r, dst, n) || !spanOk(r, src, n)) return vmFailMemcpy(r.exec, dst, src, n, opIndex(r, ins));
  // memmove because the destination may overlap the stack words themselves.
  std::memmove(r.mem + dst, r.mem + src, static_cast<size_t>(n) * sizeof(int32_t));
  // Drops the n words, leaving the destination address on top as ASSIGN does.
  r.sp -= n;
  return true;
}
// Source is on top and destination below; both are popped even when n <= 0.
VM_STEP(MEMCPY) {
  const uint32_t s = static_cast<uint32_t>(pop(r));
  const uint32_t d = static_cast<uint32_t>(pop(r));
  const int32_t n = ins[1];
  if (n <= 0) return true;
  if (n > VM_BULK_FREE_WORDS) vmChargeBulk(r.exec, n);
  if (!spanOk(r, d, n) || !spanOk(r, s, n)) return vmFailMemcpy(r.exec, d, s, n, opIndex(r, ins));
  std::memmove(r.mem + d, r.mem + s, static_cast<size_t>(n) * sizeof(int32_t));
  return true;
}
// Shift counts are taken modulo 32, so a count of 32 shifts by 0 rather than by the full width.
VM_STEP(USHR) { const int32_t b = pop(r); *r.sp = static_cast<int32_t>(static_cast<uint32_t>(*r.sp) >> (b & 31)); return true; }
// The shift of a negative int32 is arithmetic, which C++20 defines.
VM_STEP(SSHR) { const int32_t b = pop(r); *r.sp = *r.sp >> (b & 31); return true; }
// The shift is done as unsigned so bits pushed past bit 31 drop without signed overflow.
VM_STEP(SHL) { const int32_t b = pop(r); *r.sp = static_cast<int32_t>(static_cast<uint32_t>(*r.sp) << (b & 31)); return true; }
VM_STEP(FTOI) { *r.sp = ftoi(f(*r.sp)); return true; }
// Rounds to the nearest float, so ints above 2^24 can lose low bits.
VM_STEP(ITOF) { *r.sp = bits(static_cast<float>(*r.sp)); return true; }
VM_STEP(LITERAL) { push(r, ins[1]); return true; }
// The operand already holds the float's bits, so it is pushed unchanged.
VM_STEP(LITERALF) { push(r, ins[1]); return true; }
VM_STEP(LITERAL_CHAR) {
  const uint32_t w = static_cast<uint32_t>(ins[1]);
  // Most significant byte first: 0x41424344 pushes 0x41, 0x42, 0x43, then 0x44 on top.
  push(r, static_cast<int32_t>(w >> 24));
  push(r, static_cast<int32_t>((w >> 16) & 0xFF));
  push(r, static_cast<int32_t>((w >> 8) & 0xFF));
  push(r, static_cast<int32_t>(w & 0xFF));
  return true;
}
VM_STEP(PUSH_MULTIPLE) { return moveTop<VMOP_PUSH_MULTIPLE>(r, ins, ins[1]); }
// No test here; the loop's test after the handler catches a top below the block.
VM_STEP(POP) { --r.sp; return true; }
VM_STEP(POP_MULTIPLE) { return moveTop<VMOP_POP_MULTIPLE>(r, ins, -static_cast<int64_t>(ins[1])); }
VM_STEP(DUP) { const int32_t v = *r.sp; push(r, v); return true; }
VM_STEP(SWAP) { const int32_t b = r.sp[0]; r.sp[0] = r.sp[-1]; r.sp[-1] = b; return true; }

// Vector a is at sp-5..sp-3 and b at sp-2..sp; a is overwritten with the sum, then b's three words
// are dropped.
VM_STEP(VECTOR_ADD) {
  int32_t* a = r.sp - 5;
  for (int i = 0; i < 3; ++i) a[i] = bits(f(a[i]) + f(a[i + 3]));
  r.sp -= 3;
  return true;
}
VM_STEP(VECTOR_SUB) {
  int32_t* a = r.sp - 5;
  for (int i = 0; i < 3; ++i) a[i] = bits(f(a[i]) - f(a[i + 3]));
  r.sp -= 3;
  return true;
}
// Pops the scalar on top and scales the vector below it in place.
VM_STEP(VECTOR_MUL) {
  const float s = popf(r);
  int32_t* a = r.sp - 2;
  for (int i = 0; i < 3; ++i) a[i] = bits(f(a[i]) * s);
  return true;
}
VM_STEP(VECTOR_CROSS) {
  // Components are popped last first, because z of the second vector is on top.
  const float bz = popf(r), by = popf(r), bx = popf(r), az = popf(r), ay = popf(r), ax = popf(r);
  pushf(r, ay * bz - az * by);
  pushf(r, az * bx - ax * bz);
  pushf(r, ax * by - ay * bx);
  return true;
}
VM_STEP(VECTOR_DOT3) {
  const float bz = popf(r), by = popf(r), bx = popf(r), az = popf(r), ay = popf(r), ax = popf(r);
  pushf(r, ax * bx + ay * by + az * bz);
  return true;
}
VM_STEP(VECTOR_MAG) {
  const float z = popf(r), y = popf(r), x = popf(r);
  pushf(r, std::sqrt(x * x + y * y + z * z));
  return true;
}
VM_STEP(VECTOR_NORM) {
  int32_t* v = r.sp - 2;
  const float x = f(v[0]), y = f(v[1]), z = f(v[2]);
  const float len = std::sqrt(x * x + y * y + z * z);
  // A zero vector gives k = 0 and stays zero; a NaN length fails len > 0 and gives k = NaN.
  const float k = len > 0 ? 1.0f / len : len;
  v[0] = bits(x * k);
  v[1] = bits(y * k);
  v[2] = bits(z * k);
  return true;
}
// Column-major: m[12..14] is the translation column. w = 1 adds it, which suits points; w = 0
// leaves it out, which suits normals and directions.
template <bool kTranslate>
VM_INLINE bool vmTransform(VMRegs& r, const int32_t* ins) {
  // The address is popped before it is checked; the vector stays where it is and is transformed in
  // place.
  const uint32_t a = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, a)) return false;
  float m[16];
  loadMatrix(r, a, m);
  int32_t* v = r.sp - 2;
  const float x = f(v[0]), y = f(v[1]), z = f(v[2]);
  const float w = kTranslate ? 1.0f : 0.0f;
  v[0] = bits(m[0] * x + m[4] * y + m[8] * z + m[12] * w);
  v[1] = bits(m[1] * x + m[5] * y + m[9] * z + m[13] * w);
  v[2] = bits(m[2] * x + m[6] * y + m[10] * z + m[14] * w);
  return true;
}
VM_STEP(VECTOR_TRANSFORM) { return vmTransform<true>(r, ins); }
VM_STEP(NORMAL_TRANSFORM) { return vmTransform<false>(r, ins); }

VM_STEP(MATMUL) {
  // Pops b, then a, then out, so out was pushed first. All three are checked before any read, so a
  // failure writes nothing; out may equal a or b because the product is built in mo.
  const uint32_t b = static_cast<uint32_t>(pop(r)), a = static_cast<uint32_t>(pop(r)), out = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, out) || !matrixOk(r, ins, a) || !matrixOk(r, ins, b)) return false;
  float ma[16], mb[16], mo[16];
  loadMatrix(r, a, ma);
  loadMatrix(r, b, mb);
  matMul(mo, ma, mb);
  storeMatrix(r, out, mo);
  return true;
}
// out m x y z -> ; out := M times the matrix `make` builds from (x, y, z).
template <void (*kMake)(float*, float, float, float)>
VM_INLINE bool vmMatXyz(VMRegs& r, const int32_t* ins) {
  // Pops z, y and x, then the matrix address m, then out.
  const float z = popf(r), y = popf(r), x = popf(r);
  const uint32_t m = static_cast<uint32_t>(pop(r)), out = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, out) || !matrixOk(r, ins, m)) return false;
  float mm[16], t[16], mo[16];
  loadMatrix(r, m, mm);
  kMake(t, x, y, z);
  matMul(mo, mm, t);
  storeMatrix(r, out, mo);
  return true;
}
VM_STEP(MATTRANSLATE) { return vmMatXyz<matTranslate>(r, ins); }
VM_STEP(MATSCALE) { return vmMatXyz<matScale>(r, ins); }
VM_STEP(MATROTATE) {
  // The same layout as vmMatXyz, with the angle below x.
  const float z = popf(r), y = popf(r), x = popf(r), angle = popf(r);
  const uint32_t m = static_cast<uint32_t>(pop(r)), out = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, out) || !matrixOk(r, ins, m)) return false;
  float mm[16], t[16], mo[16];
  loadMatrix(r, m, mm);
  matRotate(t, angle, x, y, z);
  matMul(mo, mm, t);
  storeMatrix(r, out, mo);
  return true;
}
VM_STEP(MATIDENTITY) {
  const uint32_t out = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, out)) return false;
  float mo[16];
  matIdentity(mo);
  storeMatrix(r, out, mo);
  return true;
}
VM_STEP(MATLOOKAT) {
  const uint32_t up = static_cast<uint32_t>(pop(r)), target = static_cast<uint32_t>(pop(r)),
                 eye = static_cast<uint32_t>(pop(r)), m = static_cast<uint32_t>(pop(r)),
                 out = static_cast<uint32_t>(pop(r));
  // eye, target and up are three-word float vectors; only three words each are checked and read.
  if (!matrixOk(r, ins, out) || !matrixOk(r, ins, m) || !matrixOk(r, ins, eye, 3) || !matrixOk(r, ins, target, 3) ||
      !matrixOk(r, ins, up, 3))
    return false;
  float mm[16], mo[16], e[3], t[3], u[3];
  loadMatrix(r, m, mm);
  std::memcpy(e, r.mem + eye, sizeof e);
  std::memcpy(t, r.mem + target, sizeof t);
  std::memcpy(u, r.mem + up, sizeof u);
  matLookAt(mo, mm, e, t, u);
  storeMatrix(r, out, mo);
  return true;
}
VM_STEP(MATBILLBOARD) {
  // Pops the factor, then m, then out.
  const float factor = popf(r);
  const uint32_t m = static_cast<uint32_t>(pop(r)), out = static_cast<uint32_t>(pop(r));
  if (!matrixOk(r, ins, out) || !matrixOk(r, ins, m)) return false;
  float mm[16], mo[16];
  loadMatrix(r, m, mm);
  matBillboard(mo, mm, factor);
  storeMatrix(r, out, mo);
  return true;
}

// a b t -> r and p0 p1 p2 p3 t -> r over vectors of `kDim` components.
template <int kDim>
VM_INLINE bool vmInterp2(VMRegs& r) {
  const float t = popf(r);
  // With kDim 2 the stack is a0 a1 b0 b1 t: after t is popped, a = sp - 3, the results go to a0
  // and a1, and two words are dropped.
  int32_t* a = r.sp - 2 * kDim + 1;
  for (int i = 0; i < kDim; ++i) a[i] = bits(interp2(f(a[i]), f(a[i + kDim]), t));
  r.sp -= kDim;
  return true;
}
template <int kDim>
VM_INLINE bool vmInterp4(VMRegs& r) {
  const float t = popf(r);
  // With kDim 3, twelve words lie below t; p = sp - 11, and nine words are dropped, leaving three.
  int32_t* p = r.sp - 4 * kDim + 1;
  for (int i = 0; i < kDim; ++i)
    p[i] = bits(interp4(f(p[i]), f(p[i + kDim]), f(p[i + 2 * kDim]), f(p[i + 3 * kDim]), t));
  r.sp -= 3 * kDim;
  return true;
}
VM_STEP(FLOAT_INTERP2) { return vmInterp2<1>(r); }
VM_STEP(FLOAT_INTERP4) { return vmInterp4<1>(r); }
VM_STEP(VECTOR2_INTERP2) { return vmInterp2<2>(r); }
VM_STEP(VECTOR2_INTERP4) { return vmInterp4<2>(r); }
VM_STEP(VECTOR3_INTERP2) { return vmInterp2<3>(r); }
VM_STEP(VECTOR3_INTERP4) { return vmInterp4<3>(r); }

// b is the top, a the word below. The result replaces a, and comparisons store 1 or 0.
#define VM_BINARY_INT(NAME, EXPR)   \
  VM_STEP(NAME) {                   \
    const int32_t b = pop(r);       \
    const int32_t a = *r.sp;        \
    *r.sp = (EXPR);                 \
    return true;                    \
  }
// INTSUB with 7 and then 2 pushed gives 5.
VM_BINARY_INT(INTADD, wrapAdd(a, b))
VM_BINARY_INT(INTSUB, wrapSub(a, b))
VM_BINARY_INT(INTMUL, wrapMul(a, b))
// b = 0 leaves a; INT_MIN / -1 wraps to INT_MIN and x % -1 is 0, as the hardware cannot say.
VM_BINARY_INT(INTDIV, b == 0 ? a : b == -1 ? wrapSub(0, a) : a / b)
VM_BINARY_INT(INTMOD, b == 0 ? a : b == -1 ? 0 : a % b)
VM_BINARY_INT(INTGTE, a >= b)
VM_BINARY_INT(INTLTE, a <= b)
VM_BINARY_INT(INTGT, a > b)
VM_BINARY_INT(INTLT, a < b)
VM_BINARY_INT(INTEQ, a == b)
VM_BINARY_INT(INTNEQ, a != b)
VM_BINARY_INT(INTAND, a & b)
VM_BINARY_INT(INTOR, a | b)
VM_BINARY_INT(INTXOR, a ^ b)
VM_BINARY_INT(LITERALINTMULADD, wrapAdd(a, wrapMul(ins[1], b)))
#undef VM_BINARY_INT

VM_STEP(LITERALINTADD) { *r.sp = wrapAdd(*r.sp, ins[1]); return true; }
// Pops the address and adds the operand to that memory word, wrapping; nothing is pushed.
VM_STEP(LITERALINCREMENT) {
  const uint32_t a = static_cast<uint32_t>(pop(r));
  if (a >= r.memSize) return vmFailArea(r.exec, a, opIndex(r, ins));
  r.mem[a] = wrapAdd(r.mem[a], ins[1]);
  return true;
}
// a b c becomes a + b * c, both steps wrapping.
VM_STEP(INTMULADD) {
  const int32_t c = pop(r), b = pop(r);
  *r.sp = wrapAdd(*r.sp, wrapMul(b, c));
  return true;
}

#define VM_BINARY_FLOAT(NAME, EXPR) \
  VM_STEP(NAME) {                   \
    const float b = popf(r);        \
    const float a = f(*r.sp);       \
    *r.sp = (EXPR);                 \
    return true;                    \
  }
// Comparisons store the int 1 or 0, not a float bit pattern, so they can feed JZ and JNZ directly.
VM_BINARY_FLOAT(FLOATADD, bits(a + b))
VM_BINARY_FLOAT(FLOATSUB, bits(a - b))
VM_BINARY_FLOAT(FLOATMUL, bits(a * b))
VM_BINARY_FLOAT(FLOATDIV, bits(a / (b == 0.0f ? std::bit_cast<float>(0x00800000) : b)))
VM_BINARY_FLOAT(FLOATGTE, a >= b)
VM_BINARY_FLOAT(FLOATLTE, a <= b)
VM_BINARY_FLOAT(FLOATGT, a > b)
VM_BINARY_FLOAT(FLOATLT, a < b)
VM_BINARY_FLOAT(FLOATEQ, a == b)
VM_BINARY_FLOAT(FLOATNEQ, a != b)
#undef VM_BINARY_FLOAT
