/*
 * Keeps a translation and a rotation quaternion behind a heap-allocated That which each object
 * owns alone: construction creates, duplicates or adopts one, assignment copies values between two
 * of them, and destruction frees it.
 */
#include "VL/Extrinsics.h"

#include "sensor/camera/extrinsics_values.h"

namespace VL {

Extrinsics::Extrinsics() : that(new That) {}
Extrinsics::Extrinsics(const Extrinsics& other) : that(new That(*other.that)) {}
// Takes ownership: the destructor deletes this pointer, so it must come from new and belong to no
// other object.
Extrinsics::Extrinsics(That* adopted) : that(adopted) {}
Extrinsics::~Extrinsics() {
    delete that;
}

Extrinsics& Extrinsics::operator=(const Extrinsics& other) {
    *that = *other.that;
    return *this;
}

float Extrinsics::getTx() const {
    return that->values.tx;
}
float Extrinsics::getTy() const {
    return that->values.ty;
}
float Extrinsics::getTz() const {
    return that->values.tz;
}
float Extrinsics::getQx() const {
    return that->values.qx;
}
float Extrinsics::getQy() const {
    return that->values.qy;
}
float Extrinsics::getQz() const {
    return that->values.qz;
}
float Extrinsics::getQw() const {
    return that->values.qw;
}

void Extrinsics::setExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw) {
    that->values = kv::ExtrinsicsValues{tx, ty, tz, qx, qy, qz, qw};
}

}  // namespace VL
