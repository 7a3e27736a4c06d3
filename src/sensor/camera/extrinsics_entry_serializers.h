#pragma once

#include <cstdint>
#include <vector>

#include "sensor/frames/sensor_depth_frame_metadata.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The tagged form of one extrinsics entry of the depth metadata: tag 1, the registered byte (0 or
// 1); tag 2, the values as a nested extrinsics record. Reading returns 0 unless both fields are
// found whole; the values are what the nested record gave (NaN for what it lacked) either way.
class SensorDepthFrameMetadataExtrinsicsFullInfoSerializer : public Serializable {
  public:
    static constexpr std::uint64_t kSerializedSize = 101;

    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& bytes, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override { return kSerializedSize; }

    virtual void assign(const SensorDepthFrameMetadataExtrinsicsFullInfo& entry) { entry_ = entry; }
    virtual SensorDepthFrameMetadataExtrinsicsFullInfo readOut() const { return entry_; }

  private:
    SensorDepthFrameMetadataExtrinsicsFullInfo entry_;
};

// The tagged form of the list of extrinsics entries: tag 0, the count (uint64); then one tag-1
// field per entry with its record nested. The list fills the metadata's entries, so a stored list
// longer than those (or one whose entries do not all read) is refused: reading then returns 0 and
// keeps only the entries read before the failure, each once.
class ExtrinsicsEntryListSerializer : public Serializable {
  public:
    static constexpr std::uint64_t kMaxEntries = SensorDepthFrameMetadata::kExtrinsicsEntryCount;

    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& bytes, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override { return 16 + entries_.size() * 109; }

    virtual void assign(const std::vector<SensorDepthFrameMetadataExtrinsicsFullInfo>& entries) {
        entries_ = entries;
    }
    virtual std::vector<SensorDepthFrameMetadataExtrinsicsFullInfo> readOut() const { return entries_; }

  private:
    std::vector<SensorDepthFrameMetadataExtrinsicsFullInfo> entries_;
};

}  // namespace kv
