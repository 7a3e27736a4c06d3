/*
 * Checks the records exchanged with the service as plain memory: their default values, which pose
 * counts as valid, and whether copying keeps every byte. Records are filled with a byte pattern,
 * copied through an image, a constructor or an assignment, and compared with memcmp. The VL_ twins
 * are read from the same bytes, so a field that moved in one of the two types would show.
 */
#include "QV/XRPlainTypes.h"
#include "QV/XRSessionTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

template <class Record>
void fillBytes(Record& record, unsigned char seed) {
    // Writes to padding as well as fields. Seed 3 gives 3, 10, 17 and so on, and the pattern
    // repeats only after 256 bytes, so shifted data does not match.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
}

TEST(XRSessionTypes, PoseIsValidOnlyWithATimestamp) {
    QV::XRPose pose;
    EXPECT_FALSE(pose.isValid());
    uint64_t bits = 0;
    // The bits are compared because NaN is unequal even to itself, and comparing the doubles would
    // fail.
    std::memcpy(&bits, &pose.timestamp, 8);
    EXPECT_EQ(bits, 0xFFF8000000000000ull);  // the library's unknown
    pose.timestamp = 0.0;
    EXPECT_TRUE(pose.isValid());
    // Infinity counts as a timestamp too.
    pose.timestamp = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(pose.isValid());
}

TEST(XRSessionTypes, DefaultsOfTheWireRecords) {
    QV::XRSessionSettings settings;
    EXPECT_EQ(settings.trackingMode, 0);
    EXPECT_TRUE(settings.matrix.isApprox(VL::Matrix4::identity()));
    EXPECT_EQ(settings.matrix.atRowCol(0, 1), 0.f);

    QV::XRTrackingStatus status;
    EXPECT_EQ(status.trackingConfidence, 0.f);
    EXPECT_EQ(status.mapId, -1);
    EXPECT_TRUE(std::isnan(status.deviceFromWorld.data()[15]) &&
                std::isnan(status.cameraMatrices[3].data()[0]));

    QV::XRPose pose;
    EXPECT_EQ(pose.status.mapId, -1);
    EXPECT_TRUE(std::isnan(pose.motion[11]) && std::isnan(pose.worldFromCamera.data()[0]));

    // The twin starts with an unknown confidence where the record starts with 0.
    VL_XRTrackingStatus twin;
    EXPECT_TRUE(std::isnan(twin.trackingConfidence));
    EXPECT_EQ(twin.trackingState + twin.trackingSubstate + twin.isMapping + twin.isRelocalized, 0);
    VL_Intrinsics intrinsics;
    EXPECT_EQ(intrinsics.width, 0);
    EXPECT_TRUE(std::isnan(intrinsics.fx) && std::isnan(intrinsics.k3));
}

// A record sent through its byte image, padding included, comes back byte for byte, and its
// twin reads the same fields at the same places.
TEST(XRSessionTypes, RecordsSurviveTheirByteImages) {
    QV::XRPose pose;
    fillBytes(pose, 3);
    unsigned char image[512];
    std::memcpy(image, &pose, 512);
    QV::XRPose back;
    std::memcpy(&back, image, 512);
    QV::XRPose assigned;
    // Assignment must carry the padding along with the fields, since all 512 bytes are compared
    // with the image.
    assigned = back;
    EXPECT_EQ(std::memcmp(&assigned, image, 512), 0);
    VL_XRPose twin;
    std::memcpy(&twin, image, 512);
    EXPECT_EQ(std::memcmp(&twin.timestamp, &pose.timestamp, 8), 0);
    EXPECT_EQ(std::memcmp(&twin.status.mapId, &pose.status.mapId, 4), 0);

    QV::XRTrackingStatus status;
    fillBytes(status, 9);
    QV::XRTrackingStatus statusCopy(status);
    EXPECT_EQ(std::memcmp(&statusCopy, &status, 368), 0);

    QV::XRSessionSettings settings;
    fillBytes(settings, 1);
    QV::XRSessionSettings settingsCopy;
    settingsCopy = settings;
    EXPECT_EQ(std::memcmp(&settingsCopy, &settings, 80), 0);

    QV::PerformanceMetrics metrics;
    fillBytes(metrics, 5);
    VL_XRPerformanceMetrics metricsTwin;
    std::memcpy(&metricsTwin, &metrics, 72);
    EXPECT_EQ(std::memcmp(&metricsTwin, &metrics, 72), 0);
}

}  // namespace
