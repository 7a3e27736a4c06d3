#include "session/multi_camera_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A hand-made payload in the writer's layout: u64 count, then per camera u64 L(i) and L(i)
// bytes, the cursor moving on from each record's start by the running size.
std::vector<uint8_t> payloadOf(const std::vector<uint64_t>& lengths, uint64_t extra = 0) {
    std::vector<uint8_t> bytes(8);
    const uint64_t count = lengths.size();
    std::memcpy(bytes.data(), &count, 8);
    uint64_t running = 8, lengthAt = 8;
    for (uint64_t length : lengths) {
        bytes.resize(lengthAt + 8 + length, 0xEE);
        std::memcpy(bytes.data() + lengthAt, &length, 8);
        running += 8 + length;
        lengthAt = lengthAt + 8 + running;
    }
    bytes.resize(bytes.size() + extra, 0);
    return bytes;
}

TEST(MultiCameraFraming, RecordsLieWhereTheWriterPutsThem) {
    const std::vector<uint8_t> payload = payloadOf({100, 50});
    std::vector<kv::CameraRecordSpan> spans;
    uint64_t reported = 0;
    ASSERT_TRUE(kv::walkMultiCameraRecords(payload.data(), payload.size(), 2, spans, reported));
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].offset, 16u);
    // Camera 1's length field lies at 32 + L(0), its record right after.
    EXPECT_EQ(spans[1].offset, 32u + 100 + 8);
    EXPECT_EQ(reported, 8u + 108 + 58);
    // The second record ends 16 bytes beyond the reported size.
    EXPECT_EQ(spans[1].offset + spans[1].length, reported + 16);
}

TEST(MultiCameraFraming, RefusesCountsAndLengthsBeyondTheBytes) {
    std::vector<kv::CameraRecordSpan> spans;
    uint64_t reported = 0;
    const std::vector<uint8_t> three = payloadOf({10, 10, 10});
    EXPECT_FALSE(kv::walkMultiCameraRecords(three.data(), three.size(), 2, spans, reported));
    const std::vector<uint8_t> two = payloadOf({100, 50});
    EXPECT_FALSE(kv::walkMultiCameraRecords(two.data(), two.size() - 1, 2, spans, reported));
    for (uint64_t forged : {uint64_t{5000}, ~uint64_t{0}, ~uint64_t{0} - 15}) {
        std::vector<uint8_t> bytes = two;
        std::memcpy(bytes.data() + 8, &forged, 8);
        EXPECT_FALSE(kv::walkMultiCameraRecords(bytes.data(), bytes.size(), 2, spans, reported));
        std::memcpy(bytes.data() + 8, &two[8], 8);
        std::memcpy(bytes.data() + 132, &forged, 8);
        EXPECT_FALSE(kv::walkMultiCameraRecords(bytes.data(), bytes.size(), 2, spans, reported));
    }
    EXPECT_FALSE(kv::walkMultiCameraRecords(two.data(), 7, 2, spans, reported));
}

}  // namespace
