#pragma once

#include <cstdint>

#include "sensor/camera/extrinsics_values.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The tagged form of a camera's extrinsics: the seven values as float32 fields, tags 0 to 6,
// 84 bytes in all. A reader that does not find a field leaves it NaN.
class ExtrinsicsRecord final : public Serializable {
  public:
    static constexpr std::uint64_t kSerializedSize = 84;

    ExtrinsicsRecord() = default;
    explicit ExtrinsicsRecord(const ExtrinsicsValues& values) : values_(values) {}

    const ExtrinsicsValues& values() const { return values_; }

    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& bytes, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override { return kSerializedSize; }

  private:
    ExtrinsicsValues values_;
};

}  // namespace kv
