#pragma once

#include <cstdint>
#include <memory>

#include "VL/InertialEvents.h"
#include "core/math/nan.h"

struct VL::InertialEventThat {
    // Shared by copies; nothing in the library reads or sets it.
    std::shared_ptr<void> attachment;
    double deviceTimestamp = kv::unknownDouble();
    double clockOffset = kv::unknownDouble();
    // What the event reports: the device timestamp minus the clock offset.
    double timestamp = kv::unknownDouble();
    double x = kv::unknownDouble();
    double y = kv::unknownDouble();
    double z = kv::unknownDouble();
    std::int32_t deviceCode = -1;
    double saturationThreshold = kv::unknownDouble();
    double reserved = kv::unknownDouble();
    double temperature = kv::unknownDouble();
    double arrivalTimestamp = kv::unknownDouble();
};

namespace kv {

// The device code of a device name (compared lower-cased and whole), -1 when unknown or null.
std::int32_t imuDeviceCode(const char* deviceName);
VL::IMUDeviceId imuDeviceIdFromCode(std::int32_t code);

}  // namespace kv
