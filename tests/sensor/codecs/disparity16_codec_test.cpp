/*
 * Tests a lossless codec that splits each 16-bit sample into its upper 12 and lower 4 bits and
 * codes the two parts as separate bit streams. Fixed bit strings pin the stored format in both
 * directions, round trips cover typical, random and worst-case data, and damaged payloads check
 * the bounds. The two streams are decoded side by side, so a payload is usable only if the length
 * in front of them separates them correctly.
 */
#include "sensor/codecs/disparity16_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bit_string.h"

namespace kv {
namespace {

using testing::bitsToBytes;

std::vector<std::uint8_t> encode(const std::vector<std::uint16_t>& samples) {
    ByteBuffer out;
    encodeDisparity16(samples.data(), samples.size(), out);
    return std::vector<std::uint8_t>(out.data, out.data + out.size);
}

std::vector<std::uint16_t> decode(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    // The filler 0xBEEF makes samples the decoder never wrote stand out in a comparison.
    std::vector<std::uint16_t> out(count, 0xBEEF);
    decodeDisparity16(bytes.empty() ? nullptr : bytes.data(), bytes.size(), out.data(), count);
    return out;
}

// Builds a payload by hand: the high stream's length in four bytes, lowest first, then both
// streams, each padded to a whole byte. Only the first length byte is filled, so the high stream
// must stay below 256 bytes.
std::vector<std::uint8_t> payload(const char* high, const char* low) {
    const auto h = bitsToBytes(high), l = bitsToBytes(low);
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(h.size()), 0, 0, 0};
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.insert(bytes.end(), l.begin(), l.end());
    return bytes;
}

TEST(Disparity16Codec, PayloadsAreTheStoredBitStrings) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> samples;
        // Codes for the upper 12 bits, predicted from the previous value and starting at 0: 0
        // repeats, 10 and 110 step by +2 and -2, 11111 and 11110 by +4 and -4, and 11101 precedes
        // a 12-bit literal. 11100 starts a run of 9 plus a five-bit count, so 45 zeros are a run
        // of 9 + 31 = 40 and five single repeats.
        const char* high;
        // Codes for the lower 4 bits: 00 repeats, 01 and 10 step by +2 and -2, 110 precedes a
        // 4-bit literal and 111 a run of 5 plus a five-bit count. 45 zeros become 36 + 9. A step
        // of one has no code, so going from 8 to 9 costs a literal.
        const char* low;
    } cases[] = {
        {"45 zeros are one run in each stream", std::vector<std::uint16_t>(45, 0), "11100 11111 00000",
         "111 11111 111 00100"},
        {"steps of the high part", {0x0020, 0x0000, 0x0040, 0x0000}, "10 110 11111 11110", "00 00 00 00"},
        {"literals and low steps",
         {0x1238, 0x123A, 0x1238, 0x1239},
         "11101 000100100011 0 0 0",
         "110 1000 01 10 110 1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = payload(c.high, c.low);
        EXPECT_EQ(encode(c.samples), expected);
        EXPECT_EQ(decode(expected, c.samples.size()), c.samples);
    }
}

TEST(Disparity16Codec, RoundTripsEverySampleIncludingConfidence) {
    std::mt19937 rng(11);
    std::vector<std::uint16_t> smooth(640 * 4), noise(3001), worst(3001);
    int d = 40 << 8;
    for (auto& s : smooth) {
        // The walk moves by at most 32, which is two units of the high part, so many samples use
        // the short step codes.
        d = std::max(0x200, std::min(0xEF00, d + static_cast<int>(rng() % 65) - 32));
        s = rng() % 17 == 0 ? 0xFFF0 : static_cast<std::uint16_t>((d & ~0xF) | (rng() % 16));
    }
    for (auto& s : noise) s = static_cast<std::uint16_t>(rng());
    // High parts alternate between 0 and 0xFFF, low parts by 5: every sample is two literals.
    for (std::size_t i = 0; i < worst.size(); ++i) worst[i] = i % 2 ? 0x0000 : 0xFFF5;
    for (const auto* samples : {&smooth, &noise, &worst})
        EXPECT_EQ(decode(encode(*samples), samples->size()), *samples);
    // 24 bits a sample: more than 1.5 times the raw bytes, which an output of that size would not hold.
    const auto coded = encode(worst);
    // A high literal takes 5 + 12 bits and a low one 3 + 4. For 3001 samples that gives 4 + 6378 +
    // 2626 = 9008 bytes, just above the 9003 of 1.5 times the raw size.
    EXPECT_EQ(coded.size(), 4 + (17 * worst.size() + 7) / 8 + (7 * worst.size() + 7) / 8);
    EXPECT_GT(coded.size(), worst.size() * 2 * 3 / 2);
}

TEST(Disparity16Codec, RoundTripsEveryLengthAroundTheTablePath) {
    // Runs in both streams, steps of two and four and literals, ending at every offset from the
    // point where the decoders leave their table paths.
    std::mt19937 rng(23);
    for (std::size_t n = 40; n < 140; ++n) {
        std::vector<std::uint16_t> samples;
        int high = 0x300, low = 7;
        while (samples.size() < n) {
            const int kind = static_cast<int>(rng() % 7);
            // A repeat of 0 adds no sample, yet high and low have already moved, so the next
            // sample can differ by more than one step.
            const int repeat = kind == 0 ? static_cast<int>(rng() % 50) : 1;
            high += kind == 1 ? 2 : kind == 2 ? -2 : kind == 3 ? 4 : kind == 4 ? -4 : 0;
            if (kind == 5) high = static_cast<int>(rng() % 4096);
            // The limits keep the high part within 12 bits and the low part within 4, so packing
            // them never overflows the sample.
            high = std::min(4000, std::max(8, high));
            low = kind == 6 ? static_cast<int>(rng() % 16)
                            : std::min(15, std::max(0, low + (rng() % 2 ? 2 : -2)));
            for (int k = 0; k < repeat && samples.size() < n; ++k)
                samples.push_back(static_cast<std::uint16_t>((high << 4) | low));
        }
        ASSERT_EQ(decode(encode(samples), n), samples) << n;
    }
}

TEST(Disparity16Codec, MalformedPayloadsStayInBounds) {
    std::vector<std::uint16_t> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 613);
    const auto bytes = encode(samples);
    // Cuts at nothing at all (passed as a null pointer), inside the length, right after it, within
    // the streams and one byte before the end. The decoded values are not checked, only that the
    // calls return.
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{3}, std::size_t{4}, bytes.size() / 3, bytes.size() - 1}) {
        decode(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut), samples.size());
    }
    // A high-stream length far beyond the payload.
    auto lying = bytes;
    // This is the length's highest byte, so the stream claims at least 0x7F000000 bytes.
    lying[3] = 0x7F;
    decode(lying, samples.size());
    std::mt19937 rng(5);
    std::vector<std::uint8_t> junk(257);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // Gives the junk a plausible length: 100 bytes of high stream, leaving 153 for the low one.
    // Even if they held nothing but runs, 800 bits would yield about 3200 samples, so input ends
    // long before the 50000 requested.
    junk[0] = 100, junk[1] = junk[2] = junk[3] = 0;
    decode(junk, 50000);
    // Runs longer than the samples left end at the count.
    EXPECT_EQ(decode(payload("11100 11111", "111 11111"), 2), (std::vector<std::uint16_t>{0, 0}));
}

}  // namespace
}  // namespace kv
