/*
 * Converts encoded H.264 and HEVC video between start-code form and length-prefixed form, and
 * files parameter sets by NAL type. splitAtStartCodes finds the units as offsets into the caller's
 * bytes, so its spans mean something only beside those bytes; length-prefixing and parameter-set
 * storing both build on it and copy what they keep.
 */
#include "sensor/codecs/nal_units.h"

#include <cstring>

namespace kv {

// HEVC keeps the type in the six bits below the top one, H.264 in the low five: 0x26 gives 19 for
// HEVC, 0x65 gives 5 for H.264.
int32_t nalUnitType(uint8_t firstByte, bool hevc) {
    return hevc ? (firstByte >> 1) & 0x3F : firstByte & 0x1F;
}

bool isSliceNalUnit(uint8_t firstByte, bool hevc) {
    const int32_t type = nalUnitType(firstByte, hevc);
    return hevc ? (type == 1 || (type >= 16 && type <= 21)) : (type == 1 || type == 5);
}

std::vector<NalUnitSpan> splitAtStartCodes(const uint8_t* data, uint64_t size) {
    std::vector<NalUnitSpan> units;
    if (!data) return units;
    bool inUnit = false;
    uint64_t unitStart = 0;
    uint64_t i = 0;
    while (i + 3 <= size) {
        // At each position the three-byte code is tried first; a four-byte one starts with a zero
        // that the three-byte test rejects, so it is still found whole.
        uint64_t codeLength = 0;
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codeLength = 3;
        } else if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
                   data[i + 3] == 1) {
            codeLength = 4;
        }
        if (!codeLength) {
            ++i;
            continue;
        }
        // A start code straight after another gives a unit of size 0, and one at the very end
        // gives an offset equal to size, so the callers test a unit's size before reading its
        // first byte.
        if (inUnit) units.push_back({unitStart, i - unitStart});
        inUnit = true;
        unitStart = i + codeLength;
        i = unitStart;
    }
    if (inUnit) units.push_back({unitStart, size - unitStart});
    return units;
}

void convertToLengthPrefixed(const uint8_t* data, uint64_t size, bool hevc, ByteBuffer& out) {
    const std::vector<NalUnitSpan> units = splitAtStartCodes(data, size);
    bool hasSlice = false;
    uint64_t total = 0;
    for (const NalUnitSpan& u : units) {
        if (u.size && isSliceNalUnit(data[u.offset], hevc)) hasSlice = true;
        total += 4 + u.size;
    }
    if (!hasSlice) total = 0;
    out.resize(total);
    if (!hasSlice) return;
    uint8_t* p = out.data;
    for (const NalUnitSpan& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size);
        const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        std::memcpy(p, length, 4);
        if (u.size) std::memcpy(p + 4, data + u.offset, u.size);
        p += 4 + u.size;
    }
}

// Works unit by unit, so when a length fails the test the units before it are already in out. One
// to three bytes left over at the end also give false.
bool appendLengthPrefixedAsStartCodes(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    uint64_t p = 0;
    while (p < size) {
        if (size - p < 4) return false;
        const uint64_t n = uint64_t(data[p]) << 24 | uint64_t(data[p + 1]) << 16 |
                           uint64_t(data[p + 2]) << 8 | uint64_t(data[p + 3]);
        p += 4;
        if (n > size - p) return false;
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), data + p, data + p + n);
        p += n;
    }
    return true;
}

void storeParameterSets(const uint8_t* data, uint64_t size, bool hevc, std::map<int32_t, ByteBuffer>& sets) {
    sets.clear();
    for (const NalUnitSpan& u : splitAtStartCodes(data, size)) {
        if (!u.size) continue;
        ByteBuffer unit;
        unit.resize(u.size);
        std::memcpy(unit.data, data + u.offset, u.size);
        sets[nalUnitType(data[u.offset], hevc)] = std::move(unit);
    }
}

}  // namespace kv
