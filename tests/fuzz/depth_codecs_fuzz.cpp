// libFuzzer target: any bytes as an 11-bit shift stream and as a two-plane disparity payload, each
// decoded into as many samples as the first two bytes ask for, then the decoded samples coded again
// and decoded back unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sensor/codecs/disparity16_codec.h"
#include "sensor/codecs/shift11_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t count = static_cast<std::size_t>(data[0]) << 8 | data[1];
    const uint8_t* stream = data + 2;
    const std::size_t bytes = size - 2;

    std::vector<uint16_t> shifts(count);
    kv::decodeShift11(bytes ? stream : nullptr, bytes, count, shifts.data());
    for (auto& s : shifts) s &= 0x7FF;
    std::vector<uint8_t> coded(kv::shift11EncodedCapacity(count));
    coded.resize(kv::encodeShift11(shifts.data(), count, coded.data(), coded.size()));
    std::vector<uint16_t> again(count);
    kv::decodeShift11(coded.data(), coded.size(), count, again.data());
    if (again != shifts) std::abort();

    std::vector<uint16_t> disparity(count);
    kv::decodeDisparity16(bytes ? stream : nullptr, bytes, disparity.data(), count);
    kv::ByteBuffer payload;
    kv::encodeDisparity16(disparity.data(), count, payload);
    std::vector<uint16_t> back(count);
    kv::decodeDisparity16(payload.data, payload.size, back.data(), count);
    if (back != disparity) std::abort();
    return 0;
}
