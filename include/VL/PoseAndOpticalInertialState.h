#pragma once

#include "VL/Export.h"

namespace VL {

// One output state of a visual-inertial tracker: its pose and 24 state values (velocities,
// gravity, biases, scale factors, IMU alignment, latency, confidence). Filled by whoever builds
// it through the record constructor; copies hold their own values.
class VL_EXPORT PoseAndOpticalInertialState {
  public:
    struct That;

    // Timestamp NaN, status -2, every value NaN.
    PoseAndOpticalInertialState();
    PoseAndOpticalInertialState(const PoseAndOpticalInertialState& other);
    // Adopts the record, which this state then owns.
    explicit PoseAndOpticalInertialState(That* that);
    ~PoseAndOpticalInertialState();
    PoseAndOpticalInertialState& operator=(const PoseAndOpticalInertialState& other);

    double timestamp() const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
