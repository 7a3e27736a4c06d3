/*
 * Writes and reads the extrinsics entries of depth metadata as tagged fields, with one serializer
 * for an entry and one for the list. The list moves a single entry serializer along its elements:
 * assign then nest when writing, nested read then readOut when reading. A deserialize result of 0
 * means failure, and the list stops at the first entry that gives it.
 */
#include "sensor/camera/extrinsics_entry_serializers.h"

#include <algorithm>

#include "sensor/camera/extrinsics_record.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

std::uint64_t SensorDepthFrameMetadataExtrinsicsFullInfoSerializer::serialize(
    SerializationBuffer& buffer) const {
    RecordWriter w(buffer, kSerializedSize);
    const std::uint8_t registered = entry_.registered != 0 ? 1 : 0;
    w.value(1, registered);
    w.nested(2, ExtrinsicsRecord(entry_.values()));
    return w.written();
}

std::uint64_t SensorDepthFrameMetadataExtrinsicsFullInfoSerializer::deserialize(const ByteBuffer& bytes,
                                                                                std::uint64_t offset) {
    OrderedFieldReader r(bytes, offset);
    std::uint8_t registered = 0;
    if (r.read(1, registered)) entry_.registered = registered != 0 ? 1 : 0;
    // A new record starts as NaN, so a value missing from these bytes cannot be inherited from the
    // entry that the list read before through the same serializer.
    ExtrinsicsRecord values;
    const bool ok = r.readNested(2, values);
    entry_.setValues(values.values());
    return ok ? r.consumed() : 0;
}

std::uint64_t ExtrinsicsEntryListSerializer::serialize(SerializationBuffer& buffer) const {
    // The count field takes 16 bytes and each nested entry 109, so two entries need 234.
    RecordWriter w(buffer, serializedSize());
    const std::uint64_t count = entries_.size();
    w.value(0, count);
    SensorDepthFrameMetadataExtrinsicsFullInfoSerializer entry;
    for (const auto& e : entries_) {
        entry.assign(e);
        w.nested(1, entry);
    }
    return w.written();
}

std::uint64_t ExtrinsicsEntryListSerializer::deserialize(const ByteBuffer& bytes, std::uint64_t offset) {
    entries_.clear();
    OrderedFieldReader r(bytes, offset);
    std::uint64_t count = 0;
    r.read(0, count);
    // The list was cleared above, so a refused count leaves it empty.
    if (count > kMaxEntries) return 0;
    // The smallest entry that reads is 25 bytes (outer header, tag 1, an empty tag 2), so the
    // bytes bound what can be there whatever the stored count says.
    const std::uint64_t remaining = bytes.size > offset ? bytes.size - offset : 0;
    // With 60 bytes left and a count of 3, room is reserved for min(3, 60 / 25) = 2 entries.
    entries_.reserve(static_cast<std::size_t>(std::min(count, remaining / 25)));
    SensorDepthFrameMetadataExtrinsicsFullInfoSerializer entry;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t consumed = 0;
        if (!r.readNested(1, entry, &consumed) || consumed == 0) return 0;
        entries_.push_back(entry.readOut());
    }
    return r.consumed();
}

}  // namespace kv
