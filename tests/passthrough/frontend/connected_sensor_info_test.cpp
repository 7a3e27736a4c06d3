#include "VL/ConnectedSensorInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

TEST(ConnectedSensorInfo, ANewRecordHasEmptyTextsAndClearFlags) {
    // Built over dirty memory, so that nothing left there can pass for a text.
    alignas(VL::ConnectedSensorInfo) unsigned char storage[sizeof(VL::ConnectedSensorInfo)];
    std::memset(storage, 'x', sizeof storage);
    VL::ConnectedSensorInfo* info = new (storage) VL::ConnectedSensorInfo;
    EXPECT_EQ(std::strlen(info->name), 0u);
    EXPECT_EQ(std::strlen(info->serialNumber), 0u);
    EXPECT_EQ(std::strlen(info->firmwareVersion), 0u);
    EXPECT_FALSE(info->connected || info->streaming);
    info->~ConnectedSensorInfo();
}

}  // namespace
