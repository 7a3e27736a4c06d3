#include "sensor/image/byte_fill.h"

#include <cstring>

#include <immintrin.h>

namespace kv {

namespace {

// Bytes read before each test, in aligned loads of half a line.
constexpr uint64_t kBlock = 2048;
constexpr uintptr_t kLine = 64;
// Below this a plain fill is as quick as the test.
constexpr uint64_t kMinTested = 4 * kBlock;

// Bytes from p (line-aligned) that hold value, in whole blocks, up to the first block that does
// not. 256-bit loads: 512-bit ones read the second-level cache a little faster, but leave the core
// at a lower clock for about a millisecond after, which costs the frame's next work far more.
__attribute__((target("avx2"))) uint64_t heldBlocksAvx2(const uint8_t* p, uint8_t value, uint64_t n) {
    const __m256i expected = _mm256_set1_epi8(static_cast<char>(value));
    uint64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        __m256i a = _mm256_setzero_si256(), b = a;
        for (uint64_t k = 0; k < kBlock; k += kLine) {
            const __m256i* line = reinterpret_cast<const __m256i*>(p + i + k);
            a = _mm256_or_si256(a, _mm256_xor_si256(expected, _mm256_load_si256(line)));
            b = _mm256_or_si256(b, _mm256_xor_si256(expected, _mm256_load_si256(line + 1)));
        }
        a = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(a, a)) break;
    }
    return i;
}

using HeldBlocks = uint64_t (*)(const uint8_t*, uint8_t, uint64_t);

HeldBlocks heldBlocksFunction(FillTest test) {
    return test == FillTest::Avx2 && __builtin_cpu_supports("avx2") ? heldBlocksAvx2 : nullptr;
}

void fillTested(HeldBlocks heldBlocks, uint8_t* p, uint8_t value, uint64_t n) {
    if (n < kMinTested || !heldBlocks) {
        if (n) std::memset(p, value, n);
        return;
    }
    const uint64_t head = (kLine - reinterpret_cast<uintptr_t>(p) % kLine) % kLine;
    std::memset(p, value, head);
    const uint64_t held = head + heldBlocks(p + head, value, n - head);
    if (held < n) std::memset(p + held, value, n - held);
}

}  // namespace

void fillBytes(uint8_t* p, uint8_t value, uint64_t n) {
    static const HeldBlocks heldBlocks = heldBlocksFunction(FillTest::Avx2);
    fillTested(heldBlocks, p, value, n);
}

bool fillBytesWith(FillTest test, uint8_t* p, uint8_t value, uint64_t n) {
    const HeldBlocks heldBlocks = heldBlocksFunction(test);
    if (!heldBlocks && test != FillTest::None) return false;
    fillTested(heldBlocks, p, value, n);
    return true;
}

}  // namespace kv
