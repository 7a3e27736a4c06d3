#pragma once

#include <cstdarg>
#include <string>

namespace kv {

// Longest text formatString returns; longer output is cut to this many characters.
constexpr std::size_t kFormatStringMaxLength = 32767;

// printf-style formatting into a new string, through a fixed stack buffer: output longer than
// kFormatStringMaxLength characters is cut there. Returns the empty string when the format
// cannot be applied (an encoding error).
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace kv
