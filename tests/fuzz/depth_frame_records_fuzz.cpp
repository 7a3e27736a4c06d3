// libFuzzer target: any bytes as a depth frame's tagged record (raw frame of any kind included) and
// as its shared-memory layout, read within the bytes given, then written again.
#include <cstdint>
#include <vector>

#include "core/files/byte_buffer.h"
#include "sensor/frames/depth_frame_data.h"
#include "sensor/frames/depth_frame_shared_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::DepthFrameData record;
    record.deserialize(kv::byteBufferView(data, size));
    kv::ByteBuffer out;
    record.serialize(out);

    kv::DepthFrameData shared;
    kv::readDepthFrameFromSharedMemory(shared, data, size);
    std::vector<uint8_t> written(kv::writeDepthFrameToSharedMemory(shared, nullptr, 0));
    kv::writeDepthFrameToSharedMemory(shared, written.data(), written.size());
    return 0;
}
