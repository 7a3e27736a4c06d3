#pragma once

#include "VL/Export.h"

namespace VL {

class CSVFileWriter;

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

// Appends the state as one row of the writer's visual-inertial log, on the calling thread: not
// ordered with the writer's queued rows.
VL_EXPORT void writeOpticalInertialState(CSVFileWriter& writer, const PoseAndOpticalInertialState& state);

}  // namespace VL
