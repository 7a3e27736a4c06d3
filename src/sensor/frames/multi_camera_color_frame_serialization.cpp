/*
 * Turns a multi-camera frame into tagged bytes and back. Writing puts two header fields first and
 * then one record per camera; with two or more cameras each is encoded into its own scratch buffer
 * on a worker pool and the results are joined in camera order. Reading first walks the records one
 * after another to find where each begins, then decodes them on a second pool and adds the cameras
 * at the end. Codec and decoder states are matched to cameras by position.
 */
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/dispatch/worker_thread_pool.h"
#include "sensor/frames/color_frame_record.h"
#include "sensor/frames/multi_camera_color_frame_data.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

constexpr uint32_t kCameraCountTag = 1;
constexpr uint32_t kReferenceCameraTag = 2;

// Created on first use, two workers each, and stopped when the library unloads.
WorkerThreadPool& pool(const char* name) {
    struct Pools {
        std::mutex mutex;
        std::unique_ptr<WorkerThreadPool> serializer;
        std::unique_ptr<WorkerThreadPool> deserializer;
    };
    static Pools pools;
    // Any name other than this one selects the deserialiser slot.
    const bool serializer = std::strcmp(name, "seriaMCC") == 0;
    // Held across the check and the creation, so two threads arriving first cannot both create a
    // pool.
    std::lock_guard<std::mutex> lock(pools.mutex);
    std::unique_ptr<WorkerThreadPool>& slot = serializer ? pools.serializer : pools.deserializer;
    if (!slot) slot = WorkerThreadPool::create(name, 2);
    return *slot;
}

const ColorFrameData& dataOf(const std::shared_ptr<ColorFrameData>& camera) {
    static const ColorFrameData empty;
    // A null camera is serialised as a default frame.
    return camera ? *camera : empty;
}

void writeInt32Field(SerializationBuffer& buffer, uint32_t tag, int32_t value) {
    buffer.reserve(buffer.size() + kFieldHeaderSize + sizeof value);
    RecordWriter(buffer, 0).value(tag, value);
}

// Runs work(i) for every camera on the pool; the first exception a camera raised is rethrown here,
// after every worker has finished.
void forEachCameraOn(WorkerThreadPool& workers, int32_t count, const std::function<void(int32_t)>& work) {
    // One slot per camera, so workers store errors without a lock and a failing camera does not
    // stop the others in its chunk. The rethrown error is the one with the lowest camera position,
    // not the earliest in time.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
    workers.parallelForChunks(0, count, [&](int64_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            try {
                work(static_cast<int32_t>(i));
            } catch (...) {
                errors[static_cast<size_t>(i)] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// Whether a field header with the tag lies at position.
bool headerAt(const ByteBuffer& bytes, uint64_t position, FieldHeader& header) {
    // The position is compared first because the subtraction is unsigned and would wrap for a
    // position past the end.
    if (position > bytes.size || bytes.size - position < kFieldHeaderSize) return false;
    std::memcpy(&header, bytes.data + position, sizeof header);
    return true;
}

}  // namespace

uint64_t MultiCameraColorFrame::serialize(SerializationBuffer& buffer,
                                          std::vector<ImageCodecSettings>& states) const {
    // Called only for its exception: an invalid reference index fails here, before anything is
    // written.
    referenceCamera();
    const uint64_t estimate = serializedSize();
    if (buffer.size() != 0) buffer.reserve(buffer.size() + estimate);
    writeInt32Field(buffer, kCameraCountTag, cameraCount);
    writeInt32Field(buffer, kReferenceCameraTag, referenceCameraIndex);
    const int32_t count = static_cast<int32_t>(cameras.size());
    // A single camera gains nothing from the pool, so its record goes straight into the buffer;
    // states.at throws when its state is missing.
    if (count < 2) {
        for (int32_t i = 0; i < count; ++i)
            serializeColorFrame(dataOf(cameras[size_t(i)]), buffer, &states.at(size_t(i)), false);
        return buffer.size();
    }
    if (states.size() < cameras.size()) throw std::out_of_range("fewer codec states than cameras");
    // Scratch buffers of this call only: serialisations of other frames may run at the same time.
    std::vector<ByteBuffer> scratch(static_cast<size_t>(count));
    forEachCameraOn(pool("seriaMCC"), count, [&](int32_t i) {
        // Each worker writes only to its own scratch entry, whose size is then set for the joining
        // step below.
        MemoryBlockBuffer block(scratch[size_t(i)]);
        serializeColorFrame(dataOf(cameras[size_t(i)]), block, &states[size_t(i)], false);
        scratch[size_t(i)].size = block.size();
    });
    // The sizes are summed first so that one reservation covers all records. Appending in list
    // order keeps camera i at position i whichever worker finished first.
    uint64_t total = 0;
    for (const ByteBuffer& s : scratch) total += s.size;
    buffer.reserve(buffer.size() + total);
    for (const ByteBuffer& s : scratch) {
        if (s.size) writeToSerializationBuffer(buffer, s.data, s.size);
    }
    return buffer.size();
}

uint64_t MultiCameraColorFrame::deserialize(const ByteBuffer& bytes, uint64_t start,
                                            std::vector<ColorPayloadRange>& states) {
    uint64_t r = start;
    bool haveCount = false;
    int32_t count = 0;
    FieldHeader header;
    if (headerAt(bytes, r, header) && header.tag == kCameraCountTag) {
        // The length must fit in the bytes left and cover the four bytes read. A longer field is
        // accepted and skipped whole; otherwise only the header is skipped and haveCount stays
        // false, which ends in the length_error below.
        if (header.length <= bytes.size - r - kFieldHeaderSize && header.length >= sizeof count) {
            std::memcpy(&count, bytes.data + r + kFieldHeaderSize, sizeof count);
            haveCount = true;
            r += kFieldHeaderSize + header.length;
        } else {
            r += kFieldHeaderSize;
        }
    }
    int32_t reference = referenceCameraIndex;
    // Without the field the reference becomes camera 0. With a field whose length does not fit,
    // the frame's present index is kept.
    if (!headerAt(bytes, r, header) || header.tag != kReferenceCameraTag) {
        reference = 0;
    } else if (haveCount) {
        if (header.length <= bytes.size - r - kFieldHeaderSize && header.length >= sizeof reference) {
            std::memcpy(&reference, bytes.data + r + kFieldHeaderSize, sizeof reference);
            r += kFieldHeaderSize + header.length;
        } else {
            r += kFieldHeaderSize;
        }
    }
    referenceCameraIndex = reference;
    // Every camera's record holds at least one field header.
    const uint64_t remaining = r <= bytes.size ? bytes.size - r : 0;
    // Checked before anything is sized by the count, so a corrupt count cannot cause a huge
    // allocation. Dividing the remaining bytes avoids the overflow that multiplying the count
    // could bring.
    if (!haveCount || count < 0 || uint64_t(count) > remaining / kFieldHeaderSize)
        throw std::length_error("camera count missing or beyond the bytes");
    // States passed in from an earlier call are kept, and there may be more of them than cameras.
    if (states.empty()) states.resize(static_cast<size_t>(count));
    if (states.size() < static_cast<size_t>(count))
        throw std::out_of_range("fewer decoder states than cameras");

    // Cameras are collected here and reach the frame only after all have been decoded, so an
    // exception on the way leaves its existing cameras as they were.
    std::vector<std::shared_ptr<ColorFrameData>> read(static_cast<size_t>(count));
    std::vector<uint64_t> positions(static_cast<size_t>(count));
    // This pass has to be sequential: camera i + 1 starts where camera i's record and any skipped
    // fields end. The positions noted here are what let the second pass run in parallel.
    for (int32_t i = 0; i < count; ++i) {
        read[size_t(i)] = std::make_shared<ColorFrameData>();
        positions[size_t(i)] = r;
        r += readColorFrameRecord(*read[size_t(i)], bytes.data, bytes.size, r, &states[size_t(i)], true);
        // Fields after the record are skipped up to the next camera's first field.
        while (headerAt(bytes, r, header) && header.tag != kColorRecordFirstTag) {
            // A field claiming more than is left moves the read position to the end instead of
            // past it.
            if (header.length > bytes.size - r - kFieldHeaderSize) {
                r = bytes.size;
                break;
            }
            r += kFieldHeaderSize + header.length;
        }
    }
    forEachCameraOn(pool("deserMCC"), count, [&](int32_t i) {
        readColorFrameRecord(*read[size_t(i)], bytes.data, bytes.size, positions[size_t(i)],
                             &states[size_t(i)], false);
    });
    for (auto& camera : read) addCamera(std::move(camera));
    return r;
}

uint64_t MultiCameraColorFrame::serialize(SerializationBuffer& buffer) const {
    // Without codec states every camera is written as JPEG.
    std::vector<ImageCodecSettings> jpeg(cameras.size());
    for (ImageCodecSettings& s : jpeg) s.mode = 1;
    return serialize(buffer, jpeg);
}

uint64_t MultiCameraColorFrame::deserialize(const ByteBuffer& bytes, uint64_t offset) {
    // Empty, so the call sizes it to the camera count; the decoder states last for this call only.
    std::vector<ColorPayloadRange> states;
    return deserialize(bytes, offset, states);
}

uint64_t MultiCameraColorFrame::serializedSize() const {
    const ColorFrameData* reference = cameraOrNull(referenceCameraIndex);
    // With reference planes of 4000 bytes and three cameras the estimate is 3 * 1000 + 12 = 3012;
    // without a valid reference camera it is just 12.
    const uint64_t planes =
        reference && reference->info.isValid() ? reference->ySize() + reference->cbcrSize() : 0;
    return static_cast<uint64_t>(cameraCount > 0 ? cameraCount : 0) * (planes / 4) + 12;
}

}  // namespace kv
