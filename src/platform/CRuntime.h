// The 32-bit Windows C library behaviours the engine's formats and scripts rely on, made explicit:
// 32-bit integer parsing with Windows saturation, "C"-locale number conversion and the x86
// float-to-int conversion. `long` is 64-bit here, so none of these use it.
#pragma once
#include <cstdint>
#include <cstdarg>
#include <string>

// strtol with 32-bit results: leading blanks, an optional sign, base 0/8/10/16 rules ("0x" prefix,
// leading 0 for octal with base 0). Out of range saturates to INT32_MAX / INT32_MIN. `end` (if not
// null) receives the first unparsed character, or `s` when no digits were read.
int32_t crtStrtol(const char* s, const char** end, int base);
// strtoul with 32-bit results: a negative number is negated modulo 2^32; a magnitude above
// UINT32_MAX saturates to UINT32_MAX.
uint32_t crtStrtoul(const char* s, const char** end, int base);
// atoi: crtStrtol in base 10.
int32_t crtAtoi(const char* s);
// atof / strtod in the "C" locale whatever the process locale is. `end` as for crtStrtol.
double crtStrtod(const char* s, const char** end);
double crtAtof(const char* s);
// strtod limited to decimal notation, as the Windows C library reads numbers: blanks, a sign,
// digits with an optional point and an optional exponent. Hexadecimal ("0x10"), "inf" and "nan"
// read as the decimal number they start with ("0x10" is 0), 0 when there is none (`end` = `s`).
double crtStrtodDecimal(const char* s, const char** end);

// x86 float-to-int (cvttsd2si): truncation toward zero; NaN and values outside the int32 range
// give INT32_MIN. Never undefined behaviour.
int32_t truncToInt32(double value);

// printf-style formatting into a std::string ("C" locale for %f).
std::string strFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strFormatV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The process's standard output, bounded as "log.txt" is: at most STDOUT_LIMIT bytes in one run,
// counted over every writer (the script interpreter's dumps and diagnostics). Once the next text
// would pass the limit, one line says standard output stops and nothing more is written to it, so
// a script that dumps its globals every frame cannot fill the disk of a launcher that keeps the
// program's output. Thread-safe.
constexpr unsigned long long STDOUT_LIMIT = 64ull << 20;
void crtStdoutWrite(const std::string& text);
void crtStdoutPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Bytes written to standard output by this run so far, and whether it has stopped.
unsigned long long crtStdoutWritten();
bool crtStdoutStopped();
// Test seams: another limit (returns the previous one); back to nothing written and not stopped.
unsigned long long crtStdoutSetLimit(unsigned long long bytes);
void crtStdoutResetForTests();
