/*
 * Tests a lossless codec for 11-bit samples that codes each one relative to its predecessor,
 * starting from 0, as a repeat, a small step, a run or a literal. Known bit strings fix the format
 * for both directions, and round trips cover smooth, noisy and worst-case input as well as many
 * lengths. The remaining tests cover values that don't fit, damaged streams and sample counts the
 * input can't supply.
 */
#include "sensor/codecs/shift11_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bit_string.h"

namespace kv {
namespace {

using testing::bitsToBytes;

std::vector<std::uint8_t> encode(const std::vector<std::uint16_t>& samples) {
    // One extra guard byte follows the stated capacity and is left out of the size passed to the
    // encoder, so a write beyond the limit changes 0xAA.
    std::vector<std::uint8_t> out(shift11EncodedCapacity(samples.size()) + 1, 0xAA);
    const std::uint64_t n = encodeShift11(samples.data(), samples.size(), out.data(), out.size() - 1);
    EXPECT_EQ(out.back(), 0xAA) << "wrote past its capacity";
    out.resize(n);
    return out;
}

std::vector<std::uint16_t> decode(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    // 0xBEEF is above 2047, so it can never be mistaken for a decoded sample.
    std::vector<std::uint16_t> out(count, 0xBEEF);
    decodeShift11(bytes.data(), bytes.size(), count, out.data());
    return out;
}

// Returns n + 1 samples: the first one and then n copies of the value.
std::vector<std::uint16_t> repeated(std::uint16_t first, std::uint16_t value, int n) {
    std::vector<std::uint16_t> v{first};
    v.insert(v.end(), n, value);
    return v;
}

TEST(Shift11Codec, CodesAreTheStoredBitStrings) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> samples;
        // 00 repeats, 11 and 10 step by +1 and -1, 01101 and 01100 by +2 and -2, and 0111 precedes
        // an 11-bit literal. 010 starts a run of 5 plus a five-bit count, at most 36, so 40
        // repeats are one full run and four single codes, the rest being too short for another
        // run.
        const char* bits;
    } cases[] = {
        {"three zeros continue the start value", {0, 0, 0}, "00 00 00"},
        {"literal then step up", {100, 101}, "0111 000 01100100 11"},
        {"steps of one and two", {2, 1, 3, 1, 2}, "01101 10 01101 01100 11"},
        {"run of 40 after a change", repeated(5, 5, 40), "0111 000 00000101 010 11111 00 00 00 00"},
        {"run of five uses the run code", repeated(7, 7, 5), "0111 000 00000111 010 00000"},
        {"a jump of three is a literal", {0, 3}, "00 0111 000 00000011"},
        {"no samples", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.samples), bitsToBytes(c.bits));
        EXPECT_EQ(decode(bitsToBytes(c.bits), c.samples.size()), c.samples);
    }
}

TEST(Shift11Codec, RoundTripsRandomAndWorstCaseSamples) {
    std::mt19937 rng(7);
    std::vector<std::uint16_t> smooth(5000), noise(5000), alternating(5001);
    int value = 600;
    for (auto& s : smooth) {
        const int r = static_cast<int>(rng() % 10);
        // Half of the draws repeat, four in ten step by one and the last one jumps by -100 to 99,
        // which mixes short codes with literals.
        value = std::min(2047, std::max(0, value + (r < 5   ? 0
                                                    : r < 7 ? 1
                                                    : r < 9 ? -1
                                                            : static_cast<int>(rng() % 200) - 100)));
        s = static_cast<std::uint16_t>(value);
    }
    for (auto& s : noise) s = static_cast<std::uint16_t>(rng() % 2048);
    // Neighbours differ by 2044, and even the first 3 is too far from the start value 0 for a step
    // code.
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 2047 : 3;
    for (const auto* samples : {&smooth, &noise, &alternating}) {
        const auto bytes = encode(*samples);
        EXPECT_EQ(decode(bytes, samples->size()), *samples);
    }
    // Every sample a literal: 15 bits each, within the stated capacity.
    EXPECT_EQ(encode(alternating).size(), (alternating.size() * 15 + 7) / 8);
}

TEST(Shift11Codec, RoundTripsEveryLengthAroundTheTablePath) {
    // Runs of every length, steps of one and two and literals, ending at every offset from the
    // point where the decoder leaves its table path.
    std::mt19937 rng(19);
    for (std::size_t n = 40; n < 140; ++n) {
        std::vector<std::uint16_t> samples;
        int value = 900;
        while (samples.size() < n) {
            const int kind = static_cast<int>(rng() % 6);
            const int repeat = kind == 0 ? static_cast<int>(rng() % 45) : 1;
            // Kinds 1 and 2 step by two, kind 3 jumps anywhere, and the rest move by at most one.
            // Kind 0 also repeats its value up to 44 times, and with a repeat of 0 the move is
            // kept but no sample is added.
            value = kind == 1   ? value + 2
                    : kind == 2 ? value - 2
                    : kind == 3 ? static_cast<int>(rng() % 2048)
                                : value + static_cast<int>(rng() % 3) - 1;
            value = std::min(2046, std::max(1, value));
            for (int k = 0; k < repeat && samples.size() < n; ++k)
                samples.push_back(static_cast<std::uint16_t>(value));
        }
        ASSERT_EQ(decode(encode(samples), n), samples) << n;
    }
}

TEST(Shift11Codec, ValueAboveElevenBitsIsReportedAndCodedAsARepeat) {
    ::testing::internal::CaptureStderr();
    // 3000 does not fit into 11 bits, so it is coded as another 300. The predictor stays at 300 as
    // well, which is why the following 301 still decodes correctly.
    const auto bytes = encode({300, 3000, 301});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot encode shift value 3000\n");
    EXPECT_EQ(decode(bytes, 3), (std::vector<std::uint16_t>{300, 300, 301}));
}

TEST(Shift11Codec, TruncatedOrCorruptStreamsStayInBounds) {
    std::vector<std::uint16_t> samples(2000);
    // Steps of 37 make every sample after the first a literal: 2 + 1999 * 15 = 29987 bits in 3749
    // bytes. Dropping one byte leaves 29984 bits, so the last literal is incomplete and fewer
    // samples come out.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>((i * 37) % 2048);
    const auto bytes = encode(samples);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
        std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + cut);
        std::vector<std::uint16_t> out(samples.size());
        const std::uint64_t produced =
            decodeShift11(head.empty() ? nullptr : head.data(), head.size(), out.size(), out.data());
        EXPECT_LT(produced, samples.size());
        // What was produced before the cut must be correct, not merely within bounds.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + produced, samples.begin()));
    }
    // A run that announces more samples than asked for stops at the count.
    EXPECT_EQ(decode(bitsToBytes("010 11111"), 3), (std::vector<std::uint16_t>{0, 0, 0}));
    std::mt19937 rng(3);
    std::vector<std::uint8_t> junk(300);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint16_t> out(100000);
    EXPECT_LE(decodeShift11(junk.data(), junk.size(), out.size(), out.data()), out.size());
}

TEST(Shift11Codec, OwnedDecodeRefusesCountsNoStreamOfThatSizeCanHold) {
    const auto bytes = encode({1, 2, 3});
    // This overload allocates its result, and the size is in bytes: three samples of two bytes
    // each.
    const ByteBuffer ok = decodeShift11(bytes.data(), bytes.size(), 3);
    ASSERT_EQ(ok.size, 6u);
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(ok.data)[2], 3);
    // The three samples take three 2-bit steps, a single byte, which could never describe 2^40
    // samples. The result is an empty buffer rather than an attempt to allocate two tebibytes.
    EXPECT_EQ(decodeShift11(bytes.data(), bytes.size(), std::uint64_t{1} << 40).size, 0u);
}

}  // namespace
}  // namespace kv
