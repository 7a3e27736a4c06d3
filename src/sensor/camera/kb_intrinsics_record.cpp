/*
 * Writes and reads a camera's ten values as tagged fields, with both directions walking the same
 * list, so a value cannot get one tag on writing and another on reading.
 */
#include "sensor/camera/kb_intrinsics_record.h"

#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// Values is deduced as const from serialize and as mutable from deserialize, so one list serves
// both.
template <class Values, class Visit>
void forEachValue(Values& v, Visit&& visit) {
    visit(0, v.fx);
    visit(1, v.fy);
    visit(2, v.cx);
    visit(3, v.cy);
    visit(4, v.k1);
    visit(5, v.k2);
    visit(6, v.k3);
    visit(7, v.k4);
    visit(8, v.width);
    visit(9, v.height);
}

}  // namespace

std::uint64_t KBIntrinsicsRecord::serialize(SerializationBuffer& buffer) const {
    RecordWriter w(buffer, kSerializedSize);
    w.fields([this](auto& out) {
        forEachValue(values_, [&out](std::uint32_t tag, const auto& value) { out.value(tag, value); });
    });
    return w.written();
}

std::uint64_t KBIntrinsicsRecord::deserialize(const ByteBuffer& bytes, std::uint64_t offset) {
    OrderedFieldReader r(bytes, offset);
    forEachValue(values_, [&r](std::uint32_t tag, auto& value) { r.read(tag, value); });
    return r.consumed();
}

}  // namespace kv
