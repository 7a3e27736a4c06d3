#pragma once

#include <cstdint>

#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The tagged form of a Kannala-Brandt camera: fx, fy, cx, cy, k1 to k4 (float32) and width,
// height (int32) as tags 0 to 9, 120 bytes in all. A reader keeps the values it did not find.
class KBIntrinsicsRecord final : public Serializable {
  public:
    static constexpr std::uint64_t kSerializedSize = 120;

    KBIntrinsicsRecord() = default;
    explicit KBIntrinsicsRecord(const KBIntrinsicsBlock& values) : values_(values) {}

    const KBIntrinsicsBlock& values() const { return values_; }

    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& bytes, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override { return kSerializedSize; }

  private:
    KBIntrinsicsBlock values_;
};

}  // namespace kv
