/*
 * Implements the object system's helpers: identifier text, length-prefixed UTF-16 strings, UTF-8
 * conversion and variant clearing. A string is one malloc block holding the byte count, the units
 * and a closing 0 unit. It is handed out as a pointer past the count, so SysStringLen and
 * SysFreeString step back 4 bytes to reach the block.
 */
#include "platform/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The object system's base identifiers.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::string guidToString(const GUID& g) {
  // Braces, 32 hex digits and four dashes take 38 characters, so 40 holds the text and its
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // Byte count, units, closing 0; the count must fit its 4 bytes.
  if (length > 0x7FFFFFFEu / 2) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(4 + size_t{length} * 2 + 2));
  if (!block) return nullptr;
  const uint32_t bytes = length * 2;
  std::memcpy(block, &bytes, 4);
  auto* units = reinterpret_cast<OLECHAR*>(block + 4);
  // A null `text` gives a zero-filled string of the asked length.
  if (text) std::memcpy(units, text, size_t{length} * 2);
  else std::memset(units, 0, size_t{length} * 2);
  units[length] = 0;
  return units;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  uint32_t length = 0;
  while (text[length]) ++length;
  return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - 4, 4);
  return bytes / 2;
}

BSTR comAllocUtf8(const std::string& text) {
  std::u16string units;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = c;
    size_t extra = 0;
    // Only two- and three-byte lead bytes are decoded; every other byte from 0x80 up, 0xF0 and
    // above or a stray continuation byte, passes as one unit of its own value.
    if (c >= 0xE0 && c < 0xF0) code = c & 0x0F, extra = 2;
    else if (c >= 0xC0 && c < 0xE0) code = c & 0x1F, extra = 1;
    if (extra && i + extra >= text.size()) extra = 0, code = c;  // cut short: the byte alone
    for (size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    units.push_back(static_cast<char16_t>(code));
    i += 1 + extra;
  }
  return SysAllocStringLen(units.data(), static_cast<uint32_t>(units.size()));
}

std::string comToUtf8(const OLECHAR* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string comToUtf8(BSTR text) { return text ? comToUtf8(text, SysStringLen(text)) : std::string(); }

void VariantClear(VARIANT* value) {
  if (!value) return;
  // Only VT_BSTR owns memory here; zeroing `raw` clears the whole union.
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  value->vt = VT_EMPTY;
  value->raw = 0;
}
