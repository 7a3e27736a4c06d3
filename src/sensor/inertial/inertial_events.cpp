/*
 * Backs accelerometer and gyroscope events with a heap record that each event owns alone: copying
 * clones it, assignment copies its values and the destructor deletes it. Both setters go through
 * one helper, which also turns the device name into a code. The getters read the record back, and
 * deviceId maps the code to the public enum.
 */
#include <cctype>
#include <string>

#include "sensor/inertial/inertial_event_that.h"

namespace kv {

std::int32_t imuDeviceCode(const char* deviceName) {
    if (deviceName == nullptr) return -1;
    std::string name(deviceName);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char can be negative.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names here must be lower case to match the lowered input. Two of them share code 5, so the
    // code alone cannot tell those apart.
    static const struct {
        const char* name;
        std::int32_t code;
    } kDevices[] = {{"azu", 0}, {"dovracontroller", 1}, {"veltrasensorv2", 2}, {"sarnel", 3},
                    {"zom", 4}, {"halvo", 5},           {"korvo", 5}};
    for (const auto& device : kDevices) {
        if (name == device.name) return device.code;
    }
    return -1;
}

// Codes 1, 4 and 5 have names in the table but no case here, so they come out as IMUDeviceOther,
// just as -1 does.
VL::IMUDeviceId imuDeviceIdFromCode(std::int32_t code) {
    switch (code) {
        case 0:
            return VL::IMUDeviceAzu;
        case 2:
            return VL::IMUDeviceVeltraSensorV2;
        case 3:
            return VL::IMUDeviceSarnel;
        default:
            return VL::IMUDeviceOther;
    }
}

}  // namespace kv

namespace VL {

namespace {

// A clock offset of 0 keeps the reported timestamp equal to the device timestamp. Fields not set
// here, such as the saturation threshold and the temperature, keep their earlier values when an
// event is reused.
void setEvent(InertialEventThat& that, double x, double y, double z, double timestamp,
              const char* deviceName) {
    that.x = x;
    that.y = y;
    that.z = z;
    that.deviceTimestamp = timestamp;
    that.clockOffset = 0.0;
    that.timestamp = timestamp;
    that.deviceCode = kv::imuDeviceCode(deviceName);
}

}  // namespace

Acceleration::Acceleration() : x(kv::unknownDouble()), y(kv::unknownDouble()), z(kv::unknownDouble()) {}
RotationRate::RotationRate() : x(kv::unknownDouble()), y(kv::unknownDouble()), z(kv::unknownDouble()) {}

AccelerometerEvent::AccelerometerEvent() : that_(new That) {}
AccelerometerEvent::AccelerometerEvent(const AccelerometerEvent& other) : that_(new That(*other.that_)) {}
// Takes ownership: the record must come from new and belong to no other event, since the
// destructor deletes it.
AccelerometerEvent::AccelerometerEvent(That* that) : that_(that) {}
AccelerometerEvent::~AccelerometerEvent() {
    delete that_;
}

AccelerometerEvent& AccelerometerEvent::operator=(const AccelerometerEvent& other) {
    // Copies values into the existing record instead of the pointer, so no record is deleted
    // twice.
    if (this != &other) *that_ = *other.that_;
    return *this;
}

void AccelerometerEvent::setAccelEvent(double x, double y, double z, double timestamp, const char* deviceName,
                                       double arrivalTimestamp) {
    setEvent(*that_, x, y, z, timestamp, deviceName);
    that_->arrivalTimestamp = arrivalTimestamp;
}

void AccelerometerEvent::setSaturationThreshold(double threshold) {
    that_->saturationThreshold = threshold;
}
Acceleration AccelerometerEvent::acceleration() const {
    Acceleration a;
    a.x = that_->x;
    a.y = that_->y;
    a.z = that_->z;
    return a;
}
double AccelerometerEvent::timestamp() const {
    return that_->timestamp;
}
double AccelerometerEvent::arrivalTimestamp() const {
    return that_->arrivalTimestamp;
}
double AccelerometerEvent::temperature() const {
    return that_->temperature;
}
IMUDeviceId AccelerometerEvent::deviceId() const {
    return kv::imuDeviceIdFromCode(that_->deviceCode);
}

GyroscopeEvent::GyroscopeEvent() : that_(new That) {}
GyroscopeEvent::GyroscopeEvent(const GyroscopeEvent& other) : that_(new That(*other.that_)) {}
GyroscopeEvent::GyroscopeEvent(That* that) : that_(that) {}
GyroscopeEvent::~GyroscopeEvent() {
    delete that_;
}

GyroscopeEvent& GyroscopeEvent::operator=(const GyroscopeEvent& other) {
    if (this != &other) *that_ = *other.that_;
    return *this;
}

void GyroscopeEvent::setGyroEvent(double x, double y, double z, double timestamp, const char* deviceName) {
    // Leaves arrivalTimestamp alone, so it stays unknown unless the record already carried a
    // value.
    setEvent(*that_, x, y, z, timestamp, deviceName);
}

void GyroscopeEvent::setSaturationThreshold(double threshold) {
    that_->saturationThreshold = threshold;
}
RotationRate GyroscopeEvent::rotationRate() const {
    RotationRate r;
    r.x = that_->x;
    r.y = that_->y;
    r.z = that_->z;
    return r;
}
double GyroscopeEvent::timestamp() const {
    return that_->timestamp;
}
double GyroscopeEvent::arrivalTimestamp() const {
    return that_->arrivalTimestamp;
}
IMUDeviceId GyroscopeEvent::deviceId() const {
    return kv::imuDeviceIdFromCode(that_->deviceCode);
}

}  // namespace VL
