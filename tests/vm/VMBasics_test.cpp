// Loading, directives, calls and the manager's basic paths.
#include "VMTestSupport.h"

TEST_F(VMTest, LoadsAndRunsAFunction) {
  VMState* s = loadBody("LITERAL 2\n LITERAL 3\n INTADD");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vmHasFunction(s, "V t()"));
  EXPECT_FALSE(vmHasFunction(s, "V t( )"));
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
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
