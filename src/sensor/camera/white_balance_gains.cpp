/*
 * Keeps three gains in a heap-allocated That owned by one object: copying allocates another,
 * assignment overwrites the existing one.
 */
#include "VL/WhiteBalanceGains.h"

#include "sensor/camera/white_balance_gains.h"

namespace VL {

WhiteBalanceGains::WhiteBalanceGains() : that(new That) {}
WhiteBalanceGains::WhiteBalanceGains(const WhiteBalanceGains& other) : that(new That(*other.that)) {}
// Takes ownership: the destructor deletes adopted, so it must come from new.
WhiteBalanceGains::WhiteBalanceGains(That* adopted) : that(adopted) {}
WhiteBalanceGains::~WhiteBalanceGains() {
    delete that;
}

// Copies the gains, not the pointer, so both objects keep their own That.
WhiteBalanceGains& WhiteBalanceGains::operator=(const WhiteBalanceGains& other) {
    *that = *other.that;
    return *this;
}

float WhiteBalanceGains::getRedGain() const {
    return that->red;
}
float WhiteBalanceGains::getGreenGain() const {
    return that->green;
}
float WhiteBalanceGains::getBlueGain() const {
    return that->blue;
}

void WhiteBalanceGains::setWhiteBalanceGains(float red, float green, float blue) {
    that->red = red;
    that->green = green;
    that->blue = blue;
}

}  // namespace VL
