/*
 * Writes and reads seven floats as tagged fields; both directions go through forEachValue, so they
 * share one list of tags and one order.
 */
#include "sensor/camera/extrinsics_record.h"

#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// Values is deduced const for writing and mutable for reading. The tags are part of the stored
// form: renumbering one makes existing records unreadable.
template <class Values, class Visit>
void forEachValue(Values& v, Visit&& visit) {
    visit(0, v.tx);
    visit(1, v.ty);
    visit(2, v.tz);
    visit(3, v.qx);
    visit(4, v.qy);
    visit(5, v.qz);
    visit(6, v.qw);
}

}  // namespace

std::uint64_t ExtrinsicsRecord::serialize(SerializationBuffer& buffer) const {
    RecordWriter w(buffer, kSerializedSize);
    w.fields([this](auto& out) {
        forEachValue(values_, [&out](std::uint32_t tag, float value) { out.value(tag, value); });
    });
    return w.written();
}

std::uint64_t ExtrinsicsRecord::deserialize(const ByteBuffer& bytes, std::uint64_t offset) {
    OrderedFieldReader r(bytes, offset);
    forEachValue(values_, [&r](std::uint32_t tag, float& value) { r.read(tag, value); });
    return r.consumed();
}

}  // namespace kv
