#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "VL/InfraredFrame.h"
#include "VL/Intrinsics.h"
#include "core/math/nan.h"
#include "sensor/image/image.h"

namespace kv {

// The metadata of an infrared image: 8 bytes of its own, then a packed header whose fields sit at
// fixed offsets (read and written through memcpy, since they are not aligned).
struct InfraredImageInfo {
    static constexpr size_t kTimingCodeOffset = 0;
    static constexpr size_t kIntrinsicsOffset = 1;
    static constexpr size_t kTimestampOffset = 120;
    static constexpr size_t kExposureDurationOffset = 128;
    static constexpr size_t kArrivalTimestampOffset = 136;
    static constexpr size_t kHeaderSize = 144;

    uint8_t leading[8] = {};
    uint8_t header[kHeaderSize] = {};

    // Unknown timing, unknown camera, unknown times.
    InfraredImageInfo() {
        setTimingCode(255);
        setIntrinsics(VL::Intrinsics());
        setTimestamp(unknownDouble());
        setExposureDuration(unknownDouble());
        setArrivalTimestamp(unknownDouble());
    }

    uint8_t timingCode() const { return header[kTimingCodeOffset]; }
    void setTimingCode(uint8_t code) { header[kTimingCodeOffset] = code; }
    VL::Intrinsics intrinsics() const { return get<VL::Intrinsics>(kIntrinsicsOffset); }
    void setIntrinsics(const VL::Intrinsics& i) { set(kIntrinsicsOffset, i); }
    double timestamp() const { return get<double>(kTimestampOffset); }
    void setTimestamp(double t) { set(kTimestampOffset, t); }
    double exposureDuration() const { return get<double>(kExposureDurationOffset); }
    void setExposureDuration(double d) { set(kExposureDurationOffset, d); }
    double arrivalTimestamp() const { return get<double>(kArrivalTimestampOffset); }
    void setArrivalTimestamp(double t) { set(kArrivalTimestampOffset, t); }

  private:
    template <class T>
    T get(size_t offset) const {
        T v;
        std::memcpy(static_cast<void*>(&v), header + offset, sizeof(T));
        return v;
    }
    template <class T>
    void set(size_t offset, const T& v) {
        std::memcpy(header + offset, static_cast<const void*>(&v), sizeof(T));
    }
};

static_assert(sizeof(VL::Intrinsics) == 44 && InfraredImageInfo::kIntrinsicsOffset + 44 <= 120,
              "the intrinsics fit before the timestamps");

using InfraredImage = Image<uint16_t, InfraredImageInfo>;

struct ExposureTimes;
// Timing code 0: the timestamp ends the exposure; code 1: it starts it; anything else is unknown.
ExposureTimes computeInfraredFrameTimes(const InfraredImageInfo& info);

}  // namespace kv

struct VL::InfraredFrame::That {
    std::shared_ptr<kv::InfraredImage> image;
};
