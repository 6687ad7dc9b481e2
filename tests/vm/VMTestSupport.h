// Shared fixture for the VM tests: a fresh manager per test whose messages are captured, a few
// test natives, and programs written in vmasm text.
#pragma once
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMManager.h"

class FakeClock;
// The fake clock the "tick" natives advance (null: none).
void setTestClock(FakeClock* clock);

class VMTest : public ::testing::Test {
protected:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static void capture(const char* line) { lines().push_back(line); }

  void SetUp() override {
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(capture);
    lines().clear();
    registerTestNatives();
  }
  void TearDown() override { vmsResetForTests(); }

  // Natives for tests: see VMTestSupport.cpp.
  static void registerTestNatives();

  VMState* load(const std::string& text) {
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(text, &error);
    EXPECT_FALSE(words.empty()) << error;
    return vmCreate(words.data(), static_cast<int32_t>(words.size()));
  }
  // A program whose function "V t()" is `body` followed by RETURN.
  VMState* loadBody(const std::string& body, const std::string& decls = "") {
    return load(decls + "\n.func \"V t()\"\n" + body + "\n    RETURN\n");
  }

  static std::vector<int32_t> stack(VMState* s) {
    std::vector<int32_t> words;
    for (int32_t* p = s->stackBase + 1; p <= s->stackTop; ++p) words.push_back(*p);
    return words;
  }
  static bool logged(const std::string& text) {
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string allLines() {
    std::string all;
    for (const std::string& l : lines()) all += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return all;
  }
  static int32_t fbits(float f) { return std::bit_cast<int32_t>(f); }
  static float asFloat(int32_t w) { return std::bit_cast<float>(w); }
};
