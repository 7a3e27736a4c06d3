/*
 * Passes the previous result back in, so split updates equal one.
 */
#include "remote/crc64.h"

#include <lzma.h>

namespace kv {

void Crc64::update(const void* bytes, std::size_t count) {
    value_ = lzma_crc64(static_cast<const std::uint8_t*>(bytes), count, value_);
}

}  // namespace kv
