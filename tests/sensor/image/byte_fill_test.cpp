#include "sensor/image/byte_fill.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using kv::FillTest;

// Sizes below, at and past the tested minimum and around block boundaries; starts at every
// alignment within a line that matters.
constexpr uint64_t kSizes[] = {0, 1, 63, 64, 8191, 8192, 8193, 10240, 2048 * 7 + 37, 153600};
constexpr uint64_t kOffsets[] = {0, 1, 31, 32, 63};

// Where a plane that holds the value is spoilt before the fill: nowhere, or at one byte.
enum class Spoilt { Nowhere, First, InHead, FirstBlock, Middle, Tail, Last, Everywhere };

void spoil(uint8_t* p, uint64_t n, uint8_t value, Spoilt where) {
    if (n == 0) return;
    const uint8_t other = static_cast<uint8_t>(value ^ 0x01);
    switch (where) {
        case Spoilt::Nowhere:
            break;
        case Spoilt::First:
            p[0] = other;
            break;
        case Spoilt::InHead:
            p[std::min<uint64_t>(n - 1, 17)] = other;
            break;
        case Spoilt::FirstBlock:
            p[std::min<uint64_t>(n - 1, 64 + 2047)] = other;
            break;
        case Spoilt::Middle:
            p[n / 2] = static_cast<uint8_t>(value ^ 0x80);
            break;
        case Spoilt::Tail:
            p[n - 1 - std::min<uint64_t>(n - 1, 40)] = other;
            break;
        case Spoilt::Last:
            p[n - 1] = other;
            break;
        case Spoilt::Everywhere:
            for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 1);
            break;
    }
}

TEST(FillBytes, EveryTestWritesWhatMemsetWritesAndNothingElse) {
    constexpr uint64_t kGuard = 128;
    int tested = 0;
    for (const FillTest test : {FillTest::Avx2, FillTest::None}) {
        uint8_t probe = 0;
        if (!kv::fillBytesWith(test, &probe, 0, 1)) continue;
        for (const uint8_t value : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)})
            for (const uint64_t n : kSizes)
                for (const uint64_t offset : kOffsets)
                    for (const Spoilt where :
                         {Spoilt::Nowhere, Spoilt::First, Spoilt::InHead, Spoilt::FirstBlock, Spoilt::Middle,
                          Spoilt::Tail, Spoilt::Last, Spoilt::Everywhere}) {
                        std::vector<uint8_t> memory(n + 2 * kGuard + 64, 0x5A);
                        uint8_t* base =
                            memory.data() + (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64);
                        uint8_t* p = base + kGuard + offset;
                        std::fill_n(p, n, value);
                        spoil(p, n, value, where);
                        std::vector<uint8_t> expected = memory;
                        const auto at = static_cast<std::size_t>(p - memory.data());
                        std::fill(expected.begin() + at, expected.begin() + at + n, value);
                        kv::fillBytesWith(test, p, value, n);
                        ASSERT_EQ(memory, expected)
                            << "test " << static_cast<int>(test) << " value " << int(value) << " size " << n
                            << " offset " << offset << " spoilt " << static_cast<int>(where);
                    }
        ++tested;
    }
    EXPECT_GE(tested, 1);
}

// A stray load changes no byte, so the comparison above cannot show one. Here the bytes around a
// range that holds the value (so that every whole block is read back) are poisoned in the
// sanitizer trees, which then report any load outside the range; only whole 8-byte granules can be
// poisoned before it, so a load of at most 7 bytes before the range goes unseen.
TEST(FillBytes, LoadsNoByteOutsideTheRange) {
    constexpr uint64_t kGuard = 128;
    for (const FillTest test : {FillTest::Avx2}) {
        uint8_t probe = 0;
        if (!kv::fillBytesWith(test, &probe, 0, 1)) continue;
        for (const uint64_t n : {uint64_t{8192}, uint64_t{8193}, uint64_t{8192 + 63}, uint64_t{8192 + 64},
                                 uint64_t{2048 * 7 + 37}, uint64_t{2048 * 7 + 2047}})
            for (const uint64_t offset : {0, 1, 9, 31, 32, 63}) {
                std::vector<uint8_t> memory(n + 2 * kGuard + 64);
                uint8_t* const begin = memory.data();
                uint8_t* const end = begin + memory.size();
                uint8_t* p = begin + (64 - reinterpret_cast<uintptr_t>(begin) % 64) + kGuard + offset;
                std::fill_n(p, n, uint8_t{0x80});
                ASAN_POISON_MEMORY_REGION(begin, static_cast<std::size_t>(p - begin));
                ASAN_POISON_MEMORY_REGION(p + n, static_cast<std::size_t>(end - (p + n)));
                kv::fillBytesWith(test, p, 0x80, n);
                ASAN_UNPOISON_MEMORY_REGION(begin, memory.size());
                EXPECT_EQ(std::count(p, p + n, uint8_t{0x80}), static_cast<std::ptrdiff_t>(n))
                    << "test " << static_cast<int>(test) << " size " << n << " offset " << offset;
            }
    }
}

TEST(FillBytes, TheChosenTestFillsLikeMemset) {
    std::vector<uint8_t> plane(153600 + 5, 0);
    plane[100000] = 7;
    kv::fillBytes(plane.data() + 5, 0x80, 153600);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(plane[i], 0);
    for (uint64_t i = 5; i < plane.size(); ++i) ASSERT_EQ(plane[i], 0x80) << i;
    kv::fillBytes(plane.data() + 5, 0x00, 153600);
    for (uint64_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], 0) << i;
}

}  // namespace
