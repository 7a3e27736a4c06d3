#pragma once

#include <string>

#include "VL/Export.h"
#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"

namespace VL {

// A headset's camera rig and inertial unit as its calibration file describes them: per camera a
// Kannala-Brandt fisheye model and its extrinsics, plus the inertial unit's extrinsics and its
// scale, cross-axis and bias corrections. Copies share the inertial corrections.
class VL_EXPORT VisualInertialCalibration {
  public:
    struct That;

    VisualInertialCalibration();
    VisualInertialCalibration(const VisualInertialCalibration& other);
    // Adopts the record, which this object then owns.
    explicit VisualInertialCalibration(That* that);
    ~VisualInertialCalibration();
    VisualInertialCalibration& operator=(const VisualInertialCalibration& other);

    // Fills the calibration from a JSON calibration file (comments and trailing commas accepted;
    // folder tokens such as "[AppDocuments]" expanded). True when every camera and the inertial
    // unit were read in full. A file that cannot be read or parsed returns false and leaves the
    // calibration as it was; a missing mandatory key or a mistyped value throws kv::exception
    // ("OptionMissingValueException: ..." / "OptionInvalidValueException: ...") and also leaves
    // it unchanged. expectedSerial may be null and has no effect.
    bool readFromJson(const std::string& path, const char* expectedSerial = nullptr);

    // Cameras 1 and 2 for building a stereo rectification: their pinhole and fisheye intrinsics,
    // and the second camera's extrinsics. Without such a camera its outputs get default values.
    void fillExternalStereoCalibrationData(Intrinsics intrinsics[2], KBIntrinsics kbIntrinsics[2],
                                           Extrinsics& secondCameraExtrinsics) const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
