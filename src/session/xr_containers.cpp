/*
 * Flattens frames, meshes, predictions, strings and fixed-size records into bytes for shared
 * memory and rebuilds them from there. The writers serve two passes: with a null cursor they only
 * report the size, with a real one they store the bytes and leave the cursor behind them. They are
 * not told how much room there is, so the caller must measure first. The readers are given the
 * number of bytes available, hold the announced total or counts against it, and return the bytes
 * used or 0 on refusal. Nothing in the bytes names a field, so a writer and its reader must change
 * together.
 */
#include "QV/XRContainers.h"

#include "sensor/frames/multi_camera_color_frame_shared_memory.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "session/multi_camera_framing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QV {

namespace {

// The total at the front of a payload is a 64-bit count that includes these eight bytes
// themselves.
constexpr std::size_t kTotalBytes = 8;
constexpr std::size_t kMatrixBytes = 64;
// 8 + 64 = 72 bytes, the total and then the matrix. The colour and stereo readers also take it as
// the smallest total they accept.
constexpr std::size_t kFrameHeadBytes = kTotalBytes + kMatrixBytes;
// Four 32-bit counts. The mesh head carries no total; the reader works the size out from the
// counts.
constexpr std::size_t kMeshHeadBytes = 16;
// The depth payload's fixed fields: three field heads, the metadata and the byte count.
constexpr std::uint64_t kDepthHeadBytes = 636;
// The most cameras the stereo reader lets the record walk accept.
constexpr std::uint64_t kMaxStereoCameras = 2;
// The 64-bit total followed by the 64-bit item count.
constexpr std::size_t kPredictionHeadBytes = 16;
// 1 + 64 + 8 = 73 bytes, the packed width of an item in the buffer. It is not
// sizeof(TrackerPrediction), which may include padding.
constexpr std::size_t kPredictionItemBytes = 1 + kMatrixBytes + 8;
// The longest text the string reader takes over, whatever total is announced.
constexpr std::size_t kMaxStringCharacters = 4096;

// Copies the object's memory as it stands, padding included, so the record must be trivially
// copyable and both processes must be built with the same layout for it.
template <class Record>
std::size_t writeRecord(const Record& record, unsigned char*& cursor) {
    return writeRawDataAndAdvance(cursor, &record, sizeof(Record));
}

// The size is tested before anything moves, so a refusal leaves both the cursor and the record as
// they were. Bytes beyond the record are left for the next reader.
template <class Record>
std::size_t readRecord(const unsigned char*& cursor, std::size_t available, Record& record) {
    if (!cursor || available < sizeof(Record)) return 0;
    return readRawDataAndAdvance(cursor, &record, sizeof(Record));
}

// Counts are signed in the mesh container and its head. A negative one is taken as zero, because
// converted directly to 64 unsigned bits it would become an enormous length.
uint64_t positive(int32_t count) {
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

// An empty array is a null pointer, which delete[] accepts and which the raw copies never touch,
// since they skip a length of zero.
template <class T>
T* allocateArray(uint64_t count) {
    return count ? new T[count] : nullptr;
}

}  // namespace

// Works from ySize() without a measuring pass. The 512 bytes have to cover the 72-byte head and
// whatever else the frame serializes.
std::uint64_t ColorFrameContainer::maxSizeOfContainerInBytes(const VL::ColorFrame& frame) {
    return frame.ySize() + 512;
}

// The null buffer makes the frame report its size instead of writing, and the head is added to
// that.
std::uint64_t MultiColorFrameContainer::maxSizeOfSerializedContainerInBytes(
    const VL::MultiCameraColorFrame& frame, int cameraCount, VL::RequestedImage requestedImage) {
    return frame.serializeToSharedMemory(nullptr, 0, cameraCount, requestedImage) + kFrameHeadBytes;
}

// Takes the fixed fields out of the measured size and adds 1024 bytes in their place. A measured
// 1000 gives 364 + 1024 = 1388, which leaves 388 bytes over the payload. The comparison keeps a
// size below 636 from wrapping; the result is then 1024.
std::uint64_t DepthFrameContainer::maxSizeOfContainerInBytes(const VL::DepthFrame& frame) {
    const uint64_t serialized = frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage);
    return (serialized > kDepthHeadBytes ? serialized - kDepthHeadBytes : 0) + 1024;
}

// Allows 160 bytes for an item that takes 73. Two predictions give 336, while the writer uses 16 +
// 146 = 162.
std::size_t PredictionContainer::maxSizeOfContainerInBytes(
    const std::vector<TrackerPrediction>& predictions) {
    return 160 * predictions.size() + 16;
}

// The copy borrows the other container's arrays and does not own them, so only the original frees
// them. It must not be used after the original is cleared, refilled or destroyed.
MeshSharedMemoryContainer::MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other)
    : ownsArrays(false),
      numVertices(other.numVertices),
      numNormals(other.numNormals),
      numLines(other.numLines),
      lineEndPoints(other.lineEndPoints),
      numIndices(other.numIndices),
      vertices(other.vertices),
      normals(other.normals),
      indices(other.indices) {}

// Like the copy constructor, this ends with borrowed arrays: clear() frees what was owned and
// leaves ownsArrays false. Without the self-assignment test, clear() would drop the very arrays
// about to be copied.
MeshSharedMemoryContainer& MeshSharedMemoryContainer::operator=(const MeshSharedMemoryContainer& other) {
    if (this == &other) return *this;
    clear();
    numVertices = other.numVertices;
    numNormals = other.numNormals;
    numLines = other.numLines;
    lineEndPoints = other.lineEndPoints;
    numIndices = other.numIndices;
    vertices = other.vertices;
    normals = other.normals;
    indices = other.indices;
    return *this;
}

MeshSharedMemoryContainer::~MeshSharedMemoryContainer() {
    clear();
}

// Frees the arrays only when this container allocated them, then resets everything, so a second
// call or the destructor finds nothing left to free.
void MeshSharedMemoryContainer::clear() {
    if (ownsArrays) {
        delete[] lineEndPoints;
        delete[] vertices;
        delete[] normals;
        delete[] indices;
    }
    ownsArrays = false;
    lineEndPoints = vertices = normals = nullptr;
    indices = nullptr;
    numVertices = numNormals = numLines = numIndices = 0;
}

void MeshSharedMemoryContainer::debug_dumpToConsole(const char*) const {}

// The same sum the mesh writer makes. Three vertices, three normals, three indices and one line
// give 16 + 36 + 36 + 12 + 24 = 124. The products are formed in 64 bits because 12 times a large
// 32-bit count would overflow an int.
int MeshSharedMemoryContainer::sizeOfContainerInBytes() const {
    return static_cast<int>(16 + 12 * static_cast<int64_t>(numVertices) +
                            12 * static_cast<int64_t>(numNormals) + 24 * static_cast<int64_t>(numLines) +
                            4 * static_cast<int64_t>(numIndices));
}

// With a null cursor nothing is copied and the cursor stays null, yet n is still returned; this is
// what lets one argument writer both measure and write. A length of zero skips memcpy, so data may
// then be null.
std::size_t writeRawDataAndAdvance(unsigned char*& cursor, const void* data, std::size_t n) {
    if (cursor) {
        if (n) std::memcpy(cursor, data, n);
        cursor += n;
    }
    return n;
}

// Checks no bounds. The caller must already have made sure that n bytes are left at the cursor.
std::size_t readRawDataAndAdvance(const unsigned char*& cursor, void* destination, std::size_t n) {
    if (n) std::memcpy(destination, cursor, n);
    cursor += n;
    return n;
}

// An invalid frame gives 0 even when only the size is asked for. Otherwise the payload is measured
// first, because the total goes in front of it and the frame is told how many bytes it may fill.
std::size_t writeToBufferAndAdvance(const ColorFrameContainer& container, unsigned char*& cursor,
                                    VL::RequestedImage requestedImage) {
    if (!container.frame.isValid()) return 0;
    const uint64_t payload = container.frame.serializeToSharedMemory(nullptr, 0, requestedImage);
    const uint64_t total = payload + kFrameHeadBytes;
    if (!cursor) return total;
    writeRawDataAndAdvance(cursor, &total, kTotalBytes);
    writeRawDataAndAdvance(cursor, container.matrix.data(), kMatrixBytes);
    const uint64_t written = container.frame.serializeToSharedMemory(cursor, payload, requestedImage);
    cursor += written;
    return written + kFrameHeadBytes;
}

// The head is read before the total is judged, so a refused total still leaves the cursor 72 bytes
// on and the matrix overwritten. With VL::Reference the frame goes on using the buffer, which must
// then outlive it.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     ColorFrameContainer& container, VL::Ownership ownership) {
    if (!cursor || available < kFrameHeadBytes) return 0;
    uint64_t total = 0;
    readRawDataAndAdvance(cursor, &total, kTotalBytes);
    readRawDataAndAdvance(cursor, container.matrix.data(), kMatrixBytes);
    // A total below the head would make the payload's size wrap.
    if (total > available || total < kFrameHeadBytes) return 0;
    // The frame is given only the bytes its own total announces, not everything available, so it
    // cannot run into whatever follows.
    const uint64_t consumed =
        container.frame.deserializeFromSharedMemory(cursor, total - kFrameHeadBytes, ownership);
    cursor += consumed;
    return consumed + kFrameHeadBytes <= available ? consumed + kFrameHeadBytes : 0;
}

// Differs from the colour layout in having no matrix: the head is the 8-byte total alone, so a
// payload of 1000 bytes announces 1008.
std::size_t writeToBufferAndAdvance(const DepthFrameContainer& container, unsigned char*& cursor,
                                    VL::RequestedImage requestedImage) {
    if (!container.frame.isValid()) return 0;
    const uint64_t payload = container.frame.serializeToSharedMemory(nullptr, 0, requestedImage);
    const uint64_t total = payload + kTotalBytes;
    if (!cursor) return total;
    writeRawDataAndAdvance(cursor, &total, kTotalBytes);
    const uint64_t written = container.frame.serializeToSharedMemory(cursor, payload, requestedImage);
    cursor += written;
    return written + kTotalBytes;
}

// The total must lie between 8 and the bytes available; below 8, the subtraction for the payload
// would wrap. A refusal here leaves the cursor past the total.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     DepthFrameContainer& container, VL::Ownership ownership) {
    if (!cursor || available < kTotalBytes) return 0;
    uint64_t total = 0;
    readRawDataAndAdvance(cursor, &total, kTotalBytes);
    if (total > available || total < kTotalBytes) return 0;
    const uint64_t consumed =
        container.frame.deserializeFromSharedMemory(cursor, total - kTotalBytes, ownership);
    cursor += consumed;
    return consumed + kTotalBytes <= available ? consumed + kTotalBytes : 0;
}

// A measuring call returns before the frames are checked, so a size here does not promise that the
// write will succeed. Writing needs cameras 0 and 1 both valid and otherwise returns 0 with the
// buffer untouched.
std::size_t writeToBufferAndAdvance(const MultiColorFrameContainer& container, unsigned char*& cursor,
                                    std::size_t, int cameraCount, VL::RequestedImage requestedImage) {
    const uint64_t payload = container.frame.serializeToSharedMemory(nullptr, 0, cameraCount, requestedImage);
    const uint64_t total = payload + kFrameHeadBytes;
    if (!cursor) return total;
    if (!container.frame.isValid(0) || !container.frame.isValid(1)) return 0;
    // The records reach past the announced size; the frame is told how far it may write.
    const uint64_t reach =
        kv::measureMultiCameraSharedMemory(container.frame.that()->frame.get(), cameraCount, requestedImage)
            .extent;
    writeRawDataAndAdvance(cursor, &total, kTotalBytes);
    writeRawDataAndAdvance(cursor, container.matrix.data(), kMatrixBytes);
    const uint64_t written =
        container.frame.serializeToSharedMemory(cursor, reach, cameraCount, requestedImage);
    cursor += written;
    return written + kFrameHeadBytes;
}

// Unlike the colour reader, this hands the frame all readable bytes and not just the announced
// ones, because the last record ends past the total. The caller therefore has to pass an available
// size that includes that overhang. A frame that consumes nothing counts as a failure.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     MultiColorFrameContainer& container, VL::Ownership ownership) {
    if (!cursor || available < kFrameHeadBytes) return 0;
    uint64_t total = 0;
    readRawDataAndAdvance(cursor, &total, kTotalBytes);
    readRawDataAndAdvance(cursor, container.matrix.data(), kMatrixBytes);
    if (total > available || total < kFrameHeadBytes) return 0;
    // Every camera's length and record must lie within the bytes given before any is read. A
    // total above what the frame reports is read all the same; one below it is not the frame's.
    std::vector<kv::CameraRecordSpan> spans;
    uint64_t reported = 0;
    const uint64_t readable = available - kFrameHeadBytes;
    if (!kv::walkMultiCameraRecords(cursor, readable, kMaxStereoCameras, spans, reported) ||
        reported > total - kFrameHeadBytes)
        return 0;
    const uint64_t consumed = container.frame.deserializeFromSharedMemory(cursor, readable, ownership);
    cursor += consumed;
    return consumed && consumed + kFrameHeadBytes <= available ? consumed + kFrameHeadBytes : 0;
}

// The head keeps the counts as they are, while the arrays are written for counts clamped at zero.
// The reader clamps in the same way, so both agree on where each array starts. A line takes 24
// bytes, two end points of 12.
std::size_t writeToBufferAndAdvance(const MeshSharedMemoryContainer& container, unsigned char*& cursor) {
    const uint64_t vertices = positive(container.numVertices);
    const uint64_t normals = positive(container.numNormals);
    const uint64_t indices = positive(container.numIndices);
    const uint64_t lines = positive(container.numLines);
    const uint64_t total = kMeshHeadBytes + 12 * vertices + 12 * normals + 4 * indices + 24 * lines;
    if (!cursor) return total;
    writeRawDataAndAdvance(cursor, &container.numVertices, 4);
    writeRawDataAndAdvance(cursor, &container.numNormals, 4);
    writeRawDataAndAdvance(cursor, &container.numIndices, 4);
    writeRawDataAndAdvance(cursor, &container.numLines, 4);
    writeRawDataAndAdvance(cursor, container.vertices, 12 * vertices);
    writeRawDataAndAdvance(cursor, container.normals, 12 * normals);
    writeRawDataAndAdvance(cursor, container.indices, 4 * indices);
    writeRawDataAndAdvance(cursor, container.lineEndPoints, 24 * lines);
    return total;
}

// Gives the container arrays of its own, so the buffer may go away afterwards. Input shorter than
// the head leaves the container alone; counts that need more than is available leave it empty,
// with the cursor past the head.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     MeshSharedMemoryContainer& container) {
    if (!cursor || available < kMeshHeadBytes) return 0;
    container.clear();
    int32_t counts[4] = {};  // head order: vertices, normals, indices, lines
    readRawDataAndAdvance(cursor, counts, sizeof counts);
    const uint64_t vertices = positive(counts[0]);
    const uint64_t normals = positive(counts[1]);
    const uint64_t indices = positive(counts[2]);
    const uint64_t lines = positive(counts[3]);
    // In 64 bits: counts below 2^31 cannot make these sums wrap.
    const uint64_t needed = kMeshHeadBytes + 12 * vertices + 12 * normals + 4 * indices + 24 * lines;
    if (needed > available) return 0;
    container.numVertices = static_cast<int32_t>(vertices);
    container.numNormals = static_cast<int32_t>(normals);
    container.numIndices = static_cast<int32_t>(indices);
    container.numLines = static_cast<int32_t>(lines);
    // Set before the allocations: if a later one throws, clear() still frees the earlier ones, and
    // the pointers not yet assigned are null.
    container.ownsArrays = true;
    container.vertices = allocateArray<VL::Vector3<float>>(vertices);
    container.normals = allocateArray<VL::Vector3<float>>(normals);
    container.indices = allocateArray<uint32_t>(indices);
    // Each line has two end points, so one line allocates two vectors, the 24 bytes read for it
    // below.
    container.lineEndPoints = allocateArray<VL::Vector3<float>>(2 * lines);
    readRawDataAndAdvance(cursor, container.vertices, 12 * vertices);
    readRawDataAndAdvance(cursor, container.normals, 12 * normals);
    readRawDataAndAdvance(cursor, container.indices, 4 * indices);
    readRawDataAndAdvance(cursor, container.lineEndPoints, 24 * lines);
    return needed;
}

// Writes the items field by field, so padding in TrackerPrediction never reaches the buffer.
std::size_t writeToBufferAndAdvance(const PredictionContainer& container, unsigned char*& cursor) {
    const uint64_t count = container.predictions.size();
    const uint64_t total = kPredictionHeadBytes + kPredictionItemBytes * count;
    if (!cursor) return total;
    writeRawDataAndAdvance(cursor, &total, 8);
    writeRawDataAndAdvance(cursor, &count, 8);
    for (const TrackerPrediction& item : container.predictions) {
        writeRawDataAndAdvance(cursor, &item.flag, 1);
        writeRawDataAndAdvance(cursor, item.matrix.data(), kMatrixBytes);
        writeRawDataAndAdvance(cursor, &item.value, 8);
    }
    return total;
}

// The count alone decides how much is read; the total is only stepped over. With 162 bytes
// available, (162 - 16) / 73 = 2, so a count of 3 is refused and the container keeps its old
// predictions.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     PredictionContainer& container) {
    if (!cursor || available < kPredictionHeadBytes) return 0;
    uint64_t total = 0, count = 0;
    readRawDataAndAdvance(cursor, &total, 8);
    readRawDataAndAdvance(cursor, &count, 8);
    // Divided, not multiplied, so that no count can wrap the product.
    if (count > (available - kPredictionHeadBytes) / kPredictionItemBytes) return 0;
    container.predictions.resize(count);
    for (TrackerPrediction& item : container.predictions) {
        readRawDataAndAdvance(cursor, &item.flag, 1);
        readRawDataAndAdvance(cursor, item.matrix.data(), kMatrixBytes);
        readRawDataAndAdvance(cursor, &item.value, 8);
    }
    return kPredictionHeadBytes + kPredictionItemBytes * count;
}

std::size_t writeToBufferAndAdvance(const PerformanceMetrics& metrics, unsigned char*& cursor) {
    return writeRecord(metrics, cursor);
}

std::size_t writeToBufferAndAdvance(const XRTrackingStatus& status, unsigned char*& cursor) {
    return writeRecord(status, cursor);
}

std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     PerformanceMetrics& metrics) {
    return readRecord(cursor, available, metrics);
}

std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                     XRTrackingStatus& status) {
    return readRecord(cursor, available, status);
}

// Fills the record behind the state object directly, under the same size check as the other fixed
// records.
std::size_t readInternalStateAndAdvance(const unsigned char*& cursor, std::size_t available,
                                        QorvaneInternalState& state) {
    return readRecord(cursor, available, *state.that());
}

std::size_t writeInternalStateAndAdvance(const QorvaneInternalState& state, unsigned char*& cursor) {
    return writeRecord(*state.that(), cursor);
}

// The total counts itself, so "abc" is announced as 11. No terminating zero is written.
std::size_t writeToBufferAndAdvance(const std::string& text, unsigned char*& cursor) {
    const uint64_t total = text.size() + kTotalBytes;
    if (!cursor) return total;
    writeRawDataAndAdvance(cursor, &total, kTotalBytes);
    writeRawDataAndAdvance(cursor, text.data(), text.size());
    return total;
}

// The total is looked at without moving the cursor, so a refusal leaves it in place.
std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available, std::string& text) {
    if (!cursor || available < kTotalBytes) return 0;
    uint64_t total = 0;
    std::memcpy(&total, cursor, kTotalBytes);
    // The total must lie within the bytes given, or the characters would be read past them.
    if (total > available) return 0;
    cursor += kTotalBytes;
    // Only the low 32 bits count, taken as signed. A total of 11 gives 3 characters, one of 3
    // gives -5, which the clamp turns into an empty text, and one of 5008 gives 5000, cut to 4096.
    const int64_t announced = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(total))) - 8;
    const std::size_t n = static_cast<std::size_t>(
        std::clamp<int64_t>(announced, 0, static_cast<int64_t>(kMaxStringCharacters)));
    // Bounds the length once more by the full 64-bit total, so the characters taken stay inside
    // the range checked above. After a cut text the cursor stands behind the characters taken, not
    // behind the whole text.
    const std::size_t readable = std::min<uint64_t>(n, total > kTotalBytes ? total - kTotalBytes : 0);
    text.assign(reinterpret_cast<const char*>(cursor), readable);
    cursor += readable;
    return readable + kTotalBytes;
}

}  // namespace QV
