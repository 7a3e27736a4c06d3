#pragma once

#include <cstdint>

namespace kv {

// Sets the n bytes at p to value, as memset does. Bytes that already hold it are only read: a
// plane that every read of a frame fills mostly still holds the last read's fill, and a cache line
// read back costs less than one written (no ownership to take, nothing to write back later). From
// the first block that does not hold it, the rest is written in one pass.
void fillBytes(uint8_t* p, uint8_t value, uint64_t n);

// How fillBytes tests a block: with AVX2 loads where the processor has them, else not at all (a
// plain memset).
enum class FillTest { Avx2, None };

// fillBytes with the given test; false, with nothing written, where the processor lacks it.
bool fillBytesWith(FillTest test, uint8_t* p, uint8_t value, uint64_t n);

}  // namespace kv
