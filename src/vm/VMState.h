// The handle of one loaded scene program, shared by the engine, the interpreter and every native,
// and the VM's constants.
#pragma once
#include <cstdint>

class CScene;
class CVMExec;

constexpr int32_t VM_CODE_VERSION = 0x00010001;
constexpr int32_t VM_MAX_CALL_DEPTH = 100;
constexpr int32_t VM_TIME_CHECK_JUMPS = 10000;
constexpr int32_t VM_STACK_WORDS = 0x200000;
constexpr int32_t VM_HEAP_WORDS = 0x800000;
constexpr uint32_t VM_GUARD_WORD = 0xCDCDCDCDu;
// The time limit (ms) of runs the engine starts without one: the start-up block and input handlers.
constexpr uint32_t VM_DEFAULT_TIME_LIMIT = 2000;
// A program's static words and its whole storage are bounded so that a hostile SETHEAPSIZE or
// malloc cannot exhaust the host (words; 64 MiB of statics, 256 MiB of storage).
constexpr int32_t VM_MAX_STATIC_WORDS = 0x1000000;
constexpr int32_t VM_MAX_STORAGE_WORDS = 0x4000000;
// Names a program may publish (STOREFUNC also runs outside the start-up block).
constexpr int32_t VM_MAX_FUNCTIONS = 0x10000;

// Everything a native or the engine needs of a program; owned by its CVMExec.
struct VMState {
  CScene* owner = nullptr;       // the owning scene; never read by the VM
  CVMExec* vmExec = nullptr;     // the program object
  int32_t* memBase = nullptr;    // host address of memory word 0 (moves when memory grows)
  int32_t memSize = 0;           // words of memory
  int32_t* stackBase = nullptr;  // stack word 0 (never written by a push)
  int32_t* stackTop = nullptr;   // the word on top; == stackBase when empty
  uint8_t errorFlag = 0;         // sticky failure flag
  int32_t nativeOpIndex = 0;     // code index of the NATIVE being served, 0 otherwise
};

// A native: pops its arguments (last on top), pushes its result, reports failure in errorFlag.
using VMNativeFn = void (*)(VMState* state);
// The message sink: one line whose first character is the level letter ". I W E S".
using VMPrintCallback = void (*)(const char* line);

// Stack helpers for natives.
inline int32_t vmPopInt(VMState* s) { return *s->stackTop--; }
inline void vmPushInt(VMState* s, int32_t v) { *++s->stackTop = v; }
float vmPopFloat(VMState* s);
void vmPushFloat(VMState* s, float v);
// Stack depth in words (0 when empty).
inline int64_t vmStackDepth(const VMState* s) { return s->stackTop - s->stackBase; }
