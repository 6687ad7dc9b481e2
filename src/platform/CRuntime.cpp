/*
 * Reimplements the C library's number parsing and formatting with fixed 32-bit and "C"-locale
 * results, and bounds standard output. Both integer parsers share parseMagnitude, which yields a
 * sign and a saturated magnitude; crtStrtol clamps it and crtStrtoul wraps it. The float readers
 * and the formatter share one "C" locale object made on first use. Every standard-output writer
 * passes through crtStdoutWrite, which counts bytes under one mutex and, once stopped, drops
 * everything after.
 */
#include "platform/CRuntime.h"

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include <algorithm>
#include <mutex>

namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base up to 36, so a non-digit ends the digit loop in any base.
  return 99;
}

// Parses sign and magnitude. The magnitude saturates at 2^32 (anything above UINT32_MAX is
// "too big" for every caller). Returns false when no digit was read.
bool parseMagnitude(const char* s, const char** end, int base, bool& negative, uint64_t& magnitude) {
  const char* p = s;
  while (isBlank(*p)) ++p;
  negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (base < 0 || base == 1 || base > 36) {
    if (end) *end = s;
    return false;
  }
  // The prefix is skipped only when a hex digit follows it: with base 0, "0xz" reads as octal "0"
  // and ends at the 'x'.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = (p[0] == '0') ? 8 : 10;
  }
  const char* digits = p;
  magnitude = 0;
  for (int d; (d = digitValue(*p)) < base; ++p) {
    magnitude = magnitude * base + d;
    // Capping at 2^32 keeps magnitude * base + d within 64 bits however long the digit run, at
    // most 2^32 * 36 + 35.
    if (magnitude > 0x100000000ull) magnitude = 0x100000000ull;
  }
  if (p == digits) {
    if (end) *end = s;
    return false;
  }
  if (end) *end = p;
  return true;
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

int32_t crtStrtol(const char* s, const char** end, int base) {
  bool negative;
  uint64_t m;
  if (!parseMagnitude(s, end, base, negative, m)) return 0;
  // Testing before negating keeps the cast off 2^31, which an int32 cannot hold; "-2147483648" and
  // "-2147483649" both give INT32_MIN.
  if (negative) return m >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(m);
  return m > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(m);
}

uint32_t crtStrtoul(const char* s, const char** end, int base) {
  bool negative;
  uint64_t m;
  if (!parseMagnitude(s, end, base, negative, m)) return 0;
  if (m > 0xFFFFFFFFull) return UINT32_MAX;
  uint32_t v = static_cast<uint32_t>(m);
  // Negation is modulo 2^32: "-1" gives 4294967295, while "-4294967296" has already saturated to
  // UINT32_MAX above.
  return negative ? 0u - v : v;
}

int32_t crtAtoi(const char* s) { return crtStrtol(s, nullptr, 10); }

double crtStrtod(const char* s, const char** end) {
  char* e = nullptr;
  double v = strtod_l(s, &e, cLocale());
  if (end) *end = e;
  return v;
}

double crtAtof(const char* s) { return crtStrtod(s, nullptr); }

double crtStrtodDecimal(const char* s, const char** end) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = s;
  while (isBlank(*p)) ++p;
  const char* first = p;
  if (*p == '+' || *p == '-') ++p;
  int digits = 0;
  for (; isDigit(*p); ++p) ++digits;
  if (*p == '.')
    for (++p; isDigit(*p); ++p) ++digits;
  if (digits == 0) {
    if (end) *end = s;
    return 0.0;
  }
  // An exponent is taken only when a digit follows its optional sign: "1e+" reads as 1 and `end`
  // stops at the 'e'.
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') ++e;
    if (isDigit(*e)) {
      while (isDigit(*e)) ++e;
      p = e;
    }
  }
  if (end) *end = p;
  // Only the decimal span goes to strtod, which rounds it correctly.
  const std::string span(first, p);
  return strtod_l(span.c_str(), nullptr, cLocale());
}

// NaN fails both comparisons below, so the negated test sends it to INT32_MIN as well.
int32_t truncToInt32(double value) {
  // -2147483648.999 truncates to INT32_MIN, which is in range; 2147483648.0 is not.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::string strFormatV(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring vsnprintf consumes the list it is given, so it gets a copy and `ap` stays fresh
  // for the real write.
  va_copy(copy, ap);
  // This thread uses the "C" locale for both passes so %f prints '.', and the previous locale is
  // restored before returning.
  locale_t old = uselocale(cLocale());
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  uselocale(old);
  return out;
}

std::string strFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = strFormatV(fmt, ap);
  va_end(ap);
  return out;
}

namespace {

struct StdoutState {
  std::mutex lock;
  unsigned long long limit = STDOUT_LIMIT;
  unsigned long long written = 0;
  bool stopped = false;
};

StdoutState& stdoutState() {
  static StdoutState* s = new StdoutState;  // never destroyed: writers may run at exit
  return *s;
}

}  // namespace

void crtStdoutWrite(const std::string& text) {
  StdoutState& s = stdoutState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.stopped || text.empty()) return;
  // Room is kept for the last line, so it fits within the limit too.
  constexpr size_t kLastLineRoom = 96;
  // The room left is clamped at 0 so a limit lowered below the bytes already written cannot wrap.
  // With a limit of 1000 and 850 written, a 60-byte text needs 156 > 150: output stops and that
  // text is dropped.
  if (text.size() + kLastLineRoom > s.limit - std::min(s.limit, s.written)) {
    s.stopped = true;
    std::string last = strFormat("standard output stops here: this run has written its limit of %llu bytes\n", s.limit);
    s.written += std::fwrite(last.data(), 1, last.size(), stdout);
    std::fflush(stdout);
    return;
  }
  s.written += std::fwrite(text.data(), 1, text.size(), stdout);
}

void crtStdoutPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  crtStdoutWrite(strFormatV(fmt, ap));
  va_end(ap);
}

unsigned long long crtStdoutWritten() {
  StdoutState& s = stdoutState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.written;
}

bool crtStdoutStopped() {
  StdoutState& s = stdoutState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.stopped;
}

unsigned long long crtStdoutSetLimit(unsigned long long bytes) {
  StdoutState& s = stdoutState();
  std::lock_guard<std::mutex> guard(s.lock);
  unsigned long long previous = s.limit;
  // Only the limit changes; a run already stopped stays stopped.
  s.limit = bytes;
  return previous;
}

void crtStdoutResetForTests() {
  StdoutState& s = stdoutState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.written = 0;
  s.stopped = false;
  s.limit = STDOUT_LIMIT;
}
