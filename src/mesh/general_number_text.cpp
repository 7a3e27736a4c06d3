/*
 * Out-of-line std::to_chars conversions behind the inline number writers, for values their fast
 * paths decline.
 */
#include "mesh/general_number_text.h"

#include <charconv>

namespace kv::number_text {

// Six significant digits need at most 13 characters, as in -1.23457e-308.
char* generalNumberByLibrary(char* out, double v) {
    return std::to_chars(out, out + 32, v, std::chars_format::general, 6).ptr;
}

char* integerByLibrary(char* out, long long v) {
    return std::to_chars(out, out + 24, v).ptr;
}

}  // namespace kv::number_text
