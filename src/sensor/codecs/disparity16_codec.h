#pragma once

#include <cstdint>

#include "core/files/byte_buffer.h"

namespace kv {

// The lossless two-plane code of packed 16-bit disparity samples stored in recordings: a u32
// byte count n of the high stream, the high stream (sample >> 4, 12 bits) in n bytes, then the low
// stream (sample & 0xF) to the end.

// Worst-case payload for count samples: 17 + 7 bits a sample, the length word and two partial
// bytes.
constexpr std::uint64_t disparity16EncodedCapacity(std::uint64_t count) {
    return 4 + 3 * count + 2;
}

// The two streams alone; each returns the bytes written (never more than capacity).
std::uint64_t encodeDisparityHigh(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                                  std::uint64_t capacity);
std::uint64_t encodeDisparityLow(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                                 std::uint64_t capacity);
// The high stream writes every sample as h << 4; the low stream ORs its part into each sample.
// Both stay within the input and the count; they return the samples decoded.
std::uint64_t decodeDisparityHigh(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                                  std::uint16_t* samples);
std::uint64_t decodeDisparityLow(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                                 std::uint16_t* samples);

// Replaces out's content with the payload of count samples.
void encodeDisparity16(const std::uint16_t* samples, std::uint64_t count, ByteBuffer& out);
// Decodes a payload into count samples. A high-stream length running past the input is cut to
// the input (the low stream is then empty); samples the streams do not reach are 0.
void decodeDisparity16(const std::uint8_t* input, std::uint64_t inputBytes, std::uint16_t* samples,
                       std::uint64_t count);

}  // namespace kv
