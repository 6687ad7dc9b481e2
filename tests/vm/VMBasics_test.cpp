// Loading, directives, calls and the manager's basic paths.
#include "VMTestSupport.h"

TEST_F(VMTest, LoadsAndRunsAFunction) {
  VMState* s = loadBody("LITERAL 2\n LITERAL 3\n INTADD");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vmHasFunction(s, "V t()"));
  // The lookup compares the signature text exactly, so an extra space inside the brackets names a
  // different function and is not found.
  EXPECT_FALSE(vmHasFunction(s, "V t( )"));
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  // LITERAL 2 and LITERAL 3 push two words, and INTADD replaces them with their sum, leaving the
  // single word 5.
  EXPECT_EQ(stack(s), std::vector<int32_t>{5});
  EXPECT_TRUE(logged(".Function 'V t()' added as 0"));
  EXPECT_TRUE(logged("ICVMExec: VM Base Size 0"));
  vmDestroy(s);
}

TEST_F(VMTest, NativeFoundBySignatureAndCalled) {
  VMState* s = loadBody("LITERAL 40\n LITERAL 2\n NATIVE add", ".native add \"I add(I,I)\"");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(s->memBase[0], 3);  // the first of two equal signatures
  vmExecuteFunction(s, "V t()", 0);
  EXPECT_EQ(stack(s), std::vector<int32_t>{42});
}

#include <fstream>
#include <iterator>

TEST_F(VMTest, RunsAProgramAssembledAtBuildTime) {
  std::ifstream in(std::string(VM_TEST_PROGRAMS) + "/countdown.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is taken as a sequence of 32-bit words, so its byte count must be a multiple of four.
  ASSERT_EQ(bytes.size() % 4, 0u);
  std::vector<int32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    // Bytes combine low byte first, so 07 00 00 00 gives 7. The top byte is widened to uint32_t
    // before the shift by 24, so a byte of 0x80 or more never shifts into the sign bit of an int.
    words[i] = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vmExecuteFunction(s, "V run()", 0));
  EXPECT_EQ(stack(s), std::vector<int32_t>{7});
  EXPECT_EQ(s->memBase[0], 0);
}
