/*
 * Keeps four pinhole terms, four distortion terms and an image size in a heap-allocated That with
 * a single owner. Default and copy construction allocate one, the adopting constructor takes over
 * a pointer that the destructor will later delete, and the getters read straight from it.
 */
#include "VL/KBIntrinsics.h"

#include "sensor/camera/kb_intrinsics_block.h"

namespace VL {

KBIntrinsics::KBIntrinsics() : that(new That) {}
KBIntrinsics::KBIntrinsics(const KBIntrinsics& other) : that(new That(*other.that)) {}
KBIntrinsics::KBIntrinsics(That* adopted) : that(adopted) {}
KBIntrinsics::~KBIntrinsics() {
    delete that;
}

// Values are copied into the storage already owned, so no pointer is shared and none is freed
// twice.
KBIntrinsics& KBIntrinsics::operator=(const KBIntrinsics& other) {
    *that = *other.that;
    return *this;
}

float KBIntrinsics::getFx() const {
    return that->values.fx;
}
float KBIntrinsics::getFy() const {
    return that->values.fy;
}
float KBIntrinsics::getCx() const {
    return that->values.cx;
}
float KBIntrinsics::getCy() const {
    return that->values.cy;
}
float KBIntrinsics::getK1() const {
    return that->values.k1;
}
float KBIntrinsics::getK2() const {
    return that->values.k2;
}
float KBIntrinsics::getK3() const {
    return that->values.k3;
}
float KBIntrinsics::getK4() const {
    return that->values.k4;
}
int KBIntrinsics::getWidth() const {
    return that->values.width;
}
int KBIntrinsics::getHeight() const {
    return that->values.height;
}

void KBIntrinsics::setKBIntrinsics(float fx, float fy, float cx, float cy, float k1, float k2, float k3,
                                   float k4, int width, int height) {
    // The list is matched by position, so its order must follow the block's own.
    that->values = kv::KBIntrinsicsBlock{fx, fy, cx, cy, k1, k2, k3, k4, width, height};
}

}  // namespace VL
