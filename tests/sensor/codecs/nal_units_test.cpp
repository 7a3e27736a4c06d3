/*
 * Tests the conversion of H.264 and HEVC byte streams between start codes and four-byte big-endian
 * length prefixes, and the collection of parameter sets by unit type. Whether a buffer is H.264 or
 * HEVC is passed as a flag, because the same header byte means different types in the two
 * standards.
 */
#include "sensor/codecs/nal_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes lengthPrefixed(const Bytes& annexB, bool hevc) {
    ByteBuffer out;
    convertToLengthPrefixed(annexB.data(), annexB.size(), hevc, out);
    return Bytes(out.data, out.data + out.size);
}

TEST(NalUnits, AccessUnitsBecomeLengthPrefixedUnitByUnit) {
    struct Case {
        const char* what;
        Bytes input;
        bool hevc;
        Bytes expected;
    };
    // Start codes of three and four bytes both turn into a four-byte length, so output can outgrow
    // input: the two-slice case goes from 11 bytes to 13. Without a slice the whole buffer yields
    // nothing. 0x67 is type 7 in H.264 (low five bits) but 51 in HEVC (shifted right by one),
    // which is no slice.
    const Case cases[] = {
        {"delimiter, SPS, PPS and an IDR slice",
         {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1,    0x67, 0xA1, 0xA2,
          0, 0, 0, 1, 0x68, 0xB1, 0, 0, 1, 0x65, 0xC1, 0xC2, 0xC3},
         false,
         {0, 0, 0, 2,    0x09, 0x10, 0, 0, 0, 3,    0x67, 0xA1, 0xA2, 0,
          0, 0, 2, 0x68, 0xB1, 0,    0, 0, 4, 0x65, 0xC1, 0xC2, 0xC3}},
        {"bytes before the first start code are dropped",
         {0xEE, 0xEE, 0, 0, 1, 0x41, 0x01},
         false,
         {0, 0, 0, 2, 0x41, 0x01}},
        {"no slice gives nothing", {0, 0, 0, 1, 0x67, 0x01, 0, 0, 1, 0x68, 0x02}, false, {}},
        {"two slices stay two units",
         {0, 0, 1, 0x65, 0x01, 0, 0, 1, 0x65, 0x02, 0x03},
         false,
         {0, 0, 0, 2, 0x65, 0x01, 0, 0, 0, 3, 0x65, 0x02, 0x03}},
        {"an HEVC IDR slice",
         {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xAF},
         true,
         {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 3, 0x26, 0x01, 0xAF}},
        {"an H.264 SPS is no HEVC slice", {0, 0, 1, 0x67, 0x01}, true, {}},
        {"no start code at all", {0x65, 0x01, 0x02}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(lengthPrefixed(c.input, c.hevc), c.expected) << c.what;
}

TEST(NalUnits, ParameterSetsAreStoredByTypeAndTheLastOfATypeWins) {
    const Bytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x68, 0xCF};
    std::map<int32_t, ByteBuffer> sets;
    storeParameterSets(h264.data(), h264.size(), false, sets);
    ASSERT_EQ(sets.size(), 2u);
    // Four zeros precede the next 1 in the input. Three belong to the start code and the first is
    // kept as the unit's last byte.
    EXPECT_EQ(Bytes(sets[7].data, sets[7].data + sets[7].size), (Bytes{0x67, 0x42, 0x00}));
    EXPECT_EQ(Bytes(sets[8].data, sets[8].data + sets[8].size), (Bytes{0x68, 0xCF}));
    const Bytes hevc = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01};
    storeParameterSets(hevc.data(), hevc.size(), true, sets);
    // Three and not five: every call replaces the map's contents, so the H.264 sets are gone.
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_TRUE(sets.count(32) && sets.count(33) && sets.count(34));
    storeParameterSets(nullptr, 0, true, sets);
    EXPECT_TRUE(sets.empty());
}

TEST(NalUnits, LengthPrefixedUnitsGoBackToStartCodes) {
    const Bytes units = {0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 1, 0x65};
    // The existing byte must survive, since the function appends.
    Bytes out = {0xAA};
    ASSERT_TRUE(appendLengthPrefixedAsStartCodes(units.data(), units.size(), out));
    EXPECT_EQ(out, (Bytes{0xAA, 0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65}));
    // The cuts end inside the first length, inside the first unit's two bytes, and after the
    // second length with its unit absent.
    for (size_t cut : {size_t(1), size_t(5), size_t(10)}) {
        Bytes scratch;
        EXPECT_FALSE(appendLengthPrefixedAsStartCodes(units.data(), cut, scratch)) << cut;
    }
    // Adding 4 to this length in 32 bits would wrap to 3 and look valid, so the bounds check has
    // to withstand the largest prefix.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x65};
    Bytes scratch;
    EXPECT_FALSE(appendLengthPrefixedAsStartCodes(huge.data(), huge.size(), scratch));
}

}  // namespace
}  // namespace kv
