#pragma once

#include <cstdint>

#include "core/files/byte_buffer.h"

namespace kv {

// The lossless code of 11-bit shift samples (0 to 2047) stored in depth recordings: each sample is
// a repeat of the previous one (alone or in runs of 5 to 36), a step of 1 or 2, or a literal.

// Worst-case output of encodeShift11 for count samples: a literal (15 bits) a sample.
constexpr std::uint64_t shift11EncodedCapacity(std::uint64_t count) {
    return 2 * count;
}

// Codes count samples into output (at most capacity bytes); returns the bytes written. A sample of
// 2048 or more cannot be represented: it is reported on standard error and coded as a repeat of
// the previous sample, so the stream keeps one sample per input sample.
std::uint64_t encodeShift11(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                            std::uint64_t capacity);

// Decodes count samples from the input bytes into out. Runs never go past count and nothing is
// read past the input; samples a truncated stream does not reach are 0. Returns the samples
// decoded.
std::uint64_t decodeShift11(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                            std::uint16_t* out);

// As above into a new owned array of count samples (2 bytes each). An empty buffer when count
// samples cannot come from that many bytes (the densest code holds 36 samples in one byte), so a
// hostile count cannot make it allocate.
ByteBuffer decodeShift11(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count);

// The most samples any well-formed stream of this code (or of the two-plane disparity code) can
// hold in the given bytes, with room for the final partial byte.
constexpr std::uint64_t maxSamplesInCodedBytes(std::uint64_t bytes) {
    return 64 * bytes + 64;
}

}  // namespace kv
