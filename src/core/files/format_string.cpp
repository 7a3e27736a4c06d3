/*
 * Formats printf-style text through one stack buffer; the variadic form forwards to the va_list
 * form, so both share its cut and error handling.
 */
#include "core/files/format_string.h"

#include <cstdio>

namespace kv {

std::string formatStringV(const char* format, va_list args) {
    char buffer[kFormatStringMaxLength + 1];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return {};
    // vsnprintf reports the uncut length: 40000 must become 32767 before the buffer is read.
    const std::size_t length = static_cast<std::size_t>(n) < kFormatStringMaxLength
                                   ? static_cast<std::size_t>(n)
                                   : kFormatStringMaxLength;
    return std::string(buffer, length);
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatStringV(format, args);
    va_end(args);
    return text;
}

}  // namespace kv
