/*
 * Gives the state value semantics over a heap record: copies clone it, assignment copies its
 * fields and the destructor deletes it.
 */
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"

namespace VL {

PoseAndOpticalInertialState::PoseAndOpticalInertialState() : that_(new That) {}
PoseAndOpticalInertialState::PoseAndOpticalInertialState(const PoseAndOpticalInertialState& other)
    : that_(new That(*other.that_)) {}
// Adopts the record, which must come from new and have no other owner.
PoseAndOpticalInertialState::PoseAndOpticalInertialState(That* that) : that_(that) {}
PoseAndOpticalInertialState::~PoseAndOpticalInertialState() {
    delete that_;
}

PoseAndOpticalInertialState& PoseAndOpticalInertialState::operator=(
    const PoseAndOpticalInertialState& other) {
    if (this != &other) *that_ = *other.that_;
    return *this;
}

double PoseAndOpticalInertialState::timestamp() const {
    return that_->timestamp;
}

}  // namespace VL
