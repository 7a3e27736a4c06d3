#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/files/byte_buffer.h"

namespace kv {

// The NAL type of a unit's first byte.
int32_t nalUnitType(uint8_t firstByte, bool hevc);
bool isSliceNalUnit(uint8_t firstByte, bool hevc);

// The units of a start-code stream (after 00 00 01 or 00 00 00 01, up to the next start code or
// the end); bytes before the first start code belong to no unit.
struct NalUnitSpan {
    uint64_t offset;
    uint64_t size;
};
std::vector<NalUnitSpan> splitAtStartCodes(const uint8_t* data, uint64_t size);

// An access unit in start-code form as units each preceded by its four-byte big-endian length.
// Empty when the access unit holds no slice.
void convertToLengthPrefixed(const uint8_t* data, uint64_t size, bool hevc, ByteBuffer& out);

// Length-prefixed units back in start-code form (00 00 00 01 before each) appended to out. False
// when a length runs past the bytes.
bool appendLengthPrefixedAsStartCodes(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out);

// Replaces the map with the units of a start-code blob by NAL type, a later unit of a type
// replacing an earlier one.
void storeParameterSets(const uint8_t* data, uint64_t size, bool hevc, std::map<int32_t, ByteBuffer>& sets);

}  // namespace kv
