#pragma once

#include "VL/Export.h"

namespace VL {

// An accelerometer sample, metres per second squared; NaN when unknown.
struct VL_EXPORT Acceleration {
    Acceleration();
    double x, y, z;
};

// A gyroscope sample, radians per second; NaN when unknown.
struct VL_EXPORT RotationRate {
    RotationRate();
    double x, y, z;
};

// The inertial device that produced a sample.
enum IMUDeviceId : int {
    IMUDeviceOther = 0,
    IMUDeviceAzu = 1,
    IMUDeviceVeltraSensorV2 = 2,
    IMUDeviceSarnel = 3,
};

// The record both event kinds keep their values in.
struct InertialEventThat;

// One accelerometer sample. Copies hold their own values and share the event's attachment.
class VL_EXPORT AccelerometerEvent {
  public:
    using That = InertialEventThat;

    AccelerometerEvent();
    AccelerometerEvent(const AccelerometerEvent& other);
    // Adopts the record, which this event then owns.
    explicit AccelerometerEvent(That* that);
    ~AccelerometerEvent();
    AccelerometerEvent& operator=(const AccelerometerEvent& other);

    // The device name is matched case-insensitively; a null or unknown name gives IMUDeviceOther.
    void setAccelEvent(double x, double y, double z, double timestamp, const char* deviceName,
                       double arrivalTimestamp);
    void setSaturationThreshold(double threshold);

    Acceleration acceleration() const;
    double timestamp() const;
    double arrivalTimestamp() const;
    double temperature() const;
    IMUDeviceId deviceId() const;

    That* that() const { return that_; }

  private:
    That* that_;
};

// One gyroscope sample. Copies hold their own values and share the event's attachment.
class VL_EXPORT GyroscopeEvent {
  public:
    using That = InertialEventThat;

    GyroscopeEvent();
    GyroscopeEvent(const GyroscopeEvent& other);
    // Adopts the record, which this event then owns.
    explicit GyroscopeEvent(That* that);
    ~GyroscopeEvent();
    GyroscopeEvent& operator=(const GyroscopeEvent& other);

    void setGyroEvent(double x, double y, double z, double timestamp, const char* deviceName);
    void setSaturationThreshold(double threshold);

    RotationRate rotationRate() const;
    double timestamp() const;
    double arrivalTimestamp() const;
    IMUDeviceId deviceId() const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
