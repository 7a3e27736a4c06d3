#pragma once

#include <cstdint>
#include <vector>

namespace kv {

// One camera's colour record inside a multi-camera payload: offset from the payload's start.
struct CameraRecordSpan {
    uint64_t offset;
    uint64_t length;
};

// Walks the records of a multi-camera payload (u64 count, then per camera a u64 length L(i) and
// the record). After each record the writer moves on from the record's start by the running size
// R(i + 1) = 8 + the sum of (8 + L(j)) for j <= i, not by L(i), so records lie beyond the size it
// reports. True when the count is at most maxCameras and every length field and record lies
// within the readable bytes; reportedSize is then R(count).
bool walkMultiCameraRecords(const uint8_t* payload, uint64_t readable, uint64_t maxCameras,
                            std::vector<CameraRecordSpan>& spans, uint64_t& reportedSize);

}  // namespace kv
