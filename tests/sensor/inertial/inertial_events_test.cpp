/*
 * Tests the value semantics of the accelerometer, gyroscope and pose state records. Fresh records
 * must hold one particular NaN wherever a value is unknown, setters must change just the fields
 * they are given, and copies must be independent except for a shared attachment. The tests act
 * through the public setters and getters, and look through that() at the underlying record for
 * fields such as the device code.
 */
#include "VL/InertialEvents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "VL/PoseAndOpticalInertialState.h"
#include "sensor/inertial/inertial_event_that.h"
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"

namespace {

// Compares bits because NaN is unequal to everything, itself included, and std::isnan would accept
// other NaNs. The pattern is a quiet NaN with the sign bit set, so a NaN with the sign clear fails
// here.
bool isUnknown(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0xFFF8000000000000ull;
}

TEST(InertialEvents, DefaultsAreUnknown) {
    const VL::AccelerometerEvent accel;
    EXPECT_TRUE(isUnknown(accel.timestamp()));
    EXPECT_TRUE(isUnknown(accel.arrivalTimestamp()));
    EXPECT_TRUE(isUnknown(accel.temperature()));
    EXPECT_TRUE(isUnknown(accel.that()->saturationThreshold));
    EXPECT_EQ(accel.deviceId(), VL::IMUDeviceOther);
    EXPECT_EQ(accel.that()->deviceCode, -1);
    const VL::Acceleration a = accel.acceleration();
    EXPECT_TRUE(isUnknown(a.x) && isUnknown(a.y) && isUnknown(a.z));
    const VL::RotationRate r = VL::GyroscopeEvent().rotationRate();
    EXPECT_TRUE(isUnknown(r.x) && isUnknown(r.y) && isUnknown(r.z));

    const VL::PoseAndOpticalInertialState state;
    EXPECT_TRUE(isUnknown(state.timestamp()));
    EXPECT_EQ(state.that()->status, -2);
    for (double v : state.that()->state) EXPECT_TRUE(isUnknown(v));
}

// The stored code is finer than the public id: names with codes 1, 4 and 5 are recognised, yet
// report IMUDeviceOther just like an unmatched name with code -1. Matching ignores ASCII case but
// takes the whole string, so the trailing space in "sarnel " defeats it.
TEST(InertialEvents, DeviceNames) {
    const struct {
        const char* name;
        int code;
        VL::IMUDeviceId id;
    } cases[] = {
        {"azu", 0, VL::IMUDeviceAzu},
        {"VeltraSensorV2", 2, VL::IMUDeviceVeltraSensorV2},
        {"VELTRASENSORV2", 2, VL::IMUDeviceVeltraSensorV2},
        {"Sarnel", 3, VL::IMUDeviceSarnel},
        {"sarnel ", -1, VL::IMUDeviceOther},
        {"dovracontroller", 1, VL::IMUDeviceOther},
        {"zom", 4, VL::IMUDeviceOther},
        {"halvo", 5, VL::IMUDeviceOther},
        {"Korvo", 5, VL::IMUDeviceOther},
        {"\xC3\x80zu", -1, VL::IMUDeviceOther},  // bytes above 127 are compared, not case-folded
        {nullptr, -1, VL::IMUDeviceOther},
    };
    for (const auto& k : cases) {
        VL::GyroscopeEvent event;
        event.setGyroEvent(0.1, 0.2, 0.3, 12.5, k.name);
        EXPECT_EQ(event.that()->deviceCode, k.code) << (k.name ? k.name : "null");
        EXPECT_EQ(event.deviceId(), k.id) << (k.name ? k.name : "null");
    }
}

TEST(InertialEvents, SettersStoreTheSampleAndTimes) {
    VL::AccelerometerEvent accel;
    accel.setAccelEvent(1.0, 2.0, 9.81, 100.25, "azu", 100.5);
    accel.setSaturationThreshold(16.0);
    EXPECT_EQ(accel.acceleration().z, 9.81);
    EXPECT_EQ(accel.timestamp(), 100.25);
    // The one time passed in serves as both the event time and the device time, which agrees with
    // a clock offset of zero.
    EXPECT_EQ(accel.that()->deviceTimestamp, 100.25);
    EXPECT_EQ(accel.that()->clockOffset, 0.0);
    EXPECT_EQ(accel.arrivalTimestamp(), 100.5);
    EXPECT_EQ(accel.that()->saturationThreshold, 16.0);
    EXPECT_TRUE(isUnknown(accel.temperature()));

    // The gyroscope setter on the same record leaves the arrival timestamp as it was.
    VL::GyroscopeEvent gyro(new VL::InertialEventThat(*accel.that()));
    gyro.setGyroEvent(0.5, 0.0, 0.0, 101.0, "sarnel");
    EXPECT_EQ(gyro.arrivalTimestamp(), 100.5);
    EXPECT_EQ(gyro.timestamp(), 101.0);
    EXPECT_EQ(gyro.rotationRate().x, 0.5);
}

TEST(InertialEvents, CopiesShareTheAttachmentButNotTheValues) {
    VL::AccelerometerEvent source;
    source.that()->attachment = std::make_shared<int>(7);
    source.setAccelEvent(1, 2, 3, 4, "azu", 5);
    VL::AccelerometerEvent copy(source);
    VL::AccelerometerEvent assigned;
    // Assignment goes to an already constructed record, so it is tested apart from the copy
    // constructor above.
    assigned = source;
    // Comparing shared pointers compares addresses, so this proves one shared object; a deep copy
    // also holding 7 would fail.
    EXPECT_EQ(copy.that()->attachment, source.that()->attachment);
    EXPECT_EQ(assigned.that()->attachment, source.that()->attachment);
    copy.setAccelEvent(9, 9, 9, 9, "zom", 9);
    EXPECT_EQ(source.acceleration().x, 1.0);
    // The copy was renamed to "zom", which maps to IMUDeviceOther, so a record shared between the
    // two would show up here.
    EXPECT_EQ(source.deviceId(), VL::IMUDeviceAzu);

    VL::PoseAndOpticalInertialState state;
    state.that()->timestamp = 3.0;
    VL::PoseAndOpticalInertialState stateCopy(state);
    stateCopy.that()->timestamp = 4.0;
    EXPECT_EQ(state.timestamp(), 3.0);
}

}  // namespace
