// The process-wide VM manager: message sink, native registry and the list of live programs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vm/VMState.h"

struct VMNative {
  std::string signature;  // compared whole by FINDNATIVE
  VMNativeFn fn;
  uint8_t checkTime;      // the interpreter tests the time limit right after each call
};

class CVMManager {
public:
  VMPrintCallback printCallback = nullptr;
  std::vector<VMNative> natives;
  std::vector<CVMExec*> vms;

  // Index of the first native whose signature is exactly `signature`, else -1.
  int32_t findNative(const std::string& signature) const;
  void addVM(CVMExec* exec) { vms.push_back(exec); }
};

// The manager, or null before vmsInit and after vmsKill.
CVMManager* vmsManager();

// One line to the sink: the level letter, then the text cut to 2046 characters.
void vmsLog(CVMManager* manager, char letter, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vmsRemove(CVMManager* manager, CVMExec* exec);
