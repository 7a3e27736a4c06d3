#include "recording/kvc_record_stream.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/files/logging.h"
#include "recording/enqueue_on_shared_queue.h"
#include "sensor/serialization/serialization_buffer.h"

namespace kv {

namespace {

std::int32_t codecFamily(std::int32_t codecMode) {
    if (codecMode == 0 || codecMode == 3) return 2;
    if (codecMode == 1 || codecMode == 2) return 1;
    return 0;
}

void storeLittleEndian32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

bool KVCRecordStream::writeMultiCameraColorFrame(const std::shared_ptr<MultiCameraColorFrame>& frame) {
    if (!frame) return true;
    if (codecSettings.empty()) {
        for (std::int32_t i = 0; i < frame->cameraCount; ++i) {
            codecSettings.emplace_back(codecFamily(codecMode), i + 1);
            codecSettings.back().mode = codecMode;
        }
    }
    ByteBuffer bytes;
    std::uint64_t size = 0;
    try {
        MemoryBlockBuffer buffer(bytes);
        size = frame->serialize(buffer, codecSettings);
    } catch (const std::exception& error) {
        // A frame with more cameras than the first, or an image its codec cannot take: no record,
        // and the recording goes on.
        KV_LOG_ERROR("[KVCFileWriter] A multi camera color frame could not be encoded and is dropped: %s",
                     error.what());
        return false;
    }
    // Nothing written is nothing to record, not a dropped frame.
    if (size == 0) return true;
    std::uint8_t* payload = bytes.data;
    bytes.disown();
    ++pendingWrites;
    enqueueOnSharedQueue(writeQueue, [this, payload, size] { writeRecord(payload, size); });
    return true;
}

void KVCRecordStream::writeRecord(std::uint8_t* payload, std::uint64_t size) {
    if (!writeFailed) {
        std::uint8_t type[4], length[4];
        storeLittleEndian32(type, static_cast<std::uint32_t>(kRecordTypeMultiCameraColorFrame));
        storeLittleEndian32(length, static_cast<std::uint32_t>(size));
        const bool written = std::fwrite("kelvarin", 1, 8, file) == 8 && std::fwrite(type, 1, 4, file) == 4 &&
                             std::fwrite(length, 1, 4, file) == 4 &&
                             std::fwrite(payload, 1, size, file) == size;
        if (!written) {
            // Later records would follow a partial one: the file keeps the whole records before it.
            writeFailed = true;
            KV_LOG_ERROR("[KVCFileWriter] Writing to the recording failed; no further frames are recorded");
        }
    }
    std::free(payload);
    --pendingWrites;
}

}  // namespace kv
