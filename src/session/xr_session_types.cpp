/*
 * Keeps one owned heap record: adopts the given pointer or allocates one, then deletes it.
 */
#include "QV/XRSessionTypes.h"

namespace QV {

QorvaneInternalState::QorvaneInternalState(That* record) : that_(record ? record : new That) {}

QorvaneInternalState::~QorvaneInternalState() {
    delete that_;
}

}  // namespace QV
