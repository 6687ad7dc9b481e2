// The component-object layer: identifiers as text, length-prefixed UTF-16 strings, the argument
// record and the module's lock count.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Com.h"

namespace {

TEST(Com, GuidTextIsBracedUpperCaseAndEqualityComparesEveryByte) {
  // The text form shows data1, data2 and data3 as one hex group each. data4 is split two bytes,
  // then six. Flipping the low bit of the last byte must break equality.
  const GUID g = {0x0123ABCD, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  EXPECT_EQ(guidToString(g), "{0123ABCD-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(guidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  GUID other = g;
  EXPECT_TRUE(other == g);
  other.data4[7] ^= 1;
  EXPECT_FALSE(other == g);
  EXPECT_FALSE(IID_IUnknown == IID_IClassFactory);
}

TEST(Com, StringsCarryTheirByteLengthBeforeTheFirstUnitAndAClosingZero) {
  BSTR text = SysAllocString(u"Vireluma");
  ASSERT_NE(text, nullptr);
  uint32_t bytes = 0;
  // The 4 bytes just before the returned pointer hold the byte length: 8 UTF-16 units times 2 =
  // 16. The closing zero is not counted.
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - 4, 4);
  EXPECT_EQ(bytes, 16u);
  EXPECT_EQ(SysStringLen(text), 8u);
  EXPECT_EQ(text[8], 0);
  EXPECT_EQ(comToUtf8(text), "Vireluma");
  SysFreeString(text);

  // A text with a 0 inside keeps its whole length.
  const char16_t inner[] = {u'a', 0, u'b'};
  // The length is taken from the argument, not from a zero, so the embedded 0 stays inside the
  // string.
  BSTR withZero = SysAllocStringLen(inner, 3);
  EXPECT_EQ(SysStringLen(withZero), 3u);
  EXPECT_EQ(comToUtf8(withZero), std::string("a\0b", 3));
  SysFreeString(withZero);

  // Null input gives a null result and length 0, and freeing null is allowed. A null source with
  // length 0 still allocates an empty string.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR empty = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
  EXPECT_EQ(SysAllocStringLen(u"", 0x7FFFFFFF), nullptr) << "a byte count that does not fit is refused";
}

TEST(Com, Utf8RoundTripsThroughTheBasicPlane) {
  // Complete sequences of up to three bytes must round-trip unchanged. "cut \xC3" ends inside a
  // sequence, so its lone byte comes back re-encoded.
  for (const std::string text : {"", "#00FF80", "caf\xC3\xA9", "\xE2\x82\xAC 5", "cut \xC3"}) {
    SCOPED_TRACE(text);
    BSTR b = comAllocUtf8(text);
    ASSERT_NE(b, nullptr);
    std::string back = comToUtf8(b);
    if (text == "cut \xC3") EXPECT_EQ(back, "cut \xC3\x83") << "a cut-short sequence stands for its byte";
    else EXPECT_EQ(back, text);
    SysFreeString(b);
  }
}

TEST(Com, VariantClearFreesTheTextAndEmptiesTheValue) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"x");
  // Clearing frees the text, sets the type to VT_EMPTY and nulls the pointer. A null VARIANT
  // pointer is accepted.
  VariantClear(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);
  VariantClear(nullptr);
}

TEST(Com, EachModuleCountsItsOwnLocks) {
  // Two modules must keep separate counts: a's two locks do not show in b.
  ComModule a, b;
  a.lock();
  a.lock();
  b.lock();
  EXPECT_EQ(a.lockCount(), 2);
  EXPECT_EQ(b.lockCount(), 1);
  a.unlock();
  a.unlock();
  EXPECT_EQ(a.lockCount(), 0);
}

TEST(Com, AnUnlockWithoutALockLeavesTheCountAtZero) {
  ComModule m;
  // Unlocking at zero must not drive the count negative, so a single lock afterwards reads 1.
  m.unlock();
  m.unlock();
  EXPECT_EQ(m.lockCount(), 0);
  m.lock();
  EXPECT_EQ(m.lockCount(), 1) << "one lock counts again at once";
  m.unlock();
  m.unlock();
  EXPECT_EQ(m.lockCount(), 0);
}

}  // namespace
