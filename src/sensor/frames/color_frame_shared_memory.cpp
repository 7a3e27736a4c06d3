#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/image/byte_fill.h"
#include "sensor/image/rectification_mesh.h"
#include "sensor/image/row_stripes.h"
#include "sensor/serialization/serialization_buffer.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

const GrayCameraImage& selectImage(const ColorFrameData& data, VL::RequestedImage requested) {
    const ColorFrameRectification* r = data.rectification().get();
    const GrayCameraImage* first = r ? r->firstAlternativeImage.get() : nullptr;
    const GrayCameraImage* second = r ? r->secondAlternativeImage.get() : nullptr;
    switch (requested) {
        case VL::OwnImage:
        case VL::OwnImageAndMesh:
            return data.image->luma;
        case VL::FirstAlternative:
            if (first) return *first;
            if (second) return *second;
            return data.image->luma;
        default:
            return second ? *second : data.image->luma;
    }
}

// The mesh goes along only when asked for and present.
const RectificationMesh* meshToSend(const ColorFrameData& data, VL::RequestedImage requested) {
    if (requested != VL::OwnImageAndMesh || !data.rectification()) return nullptr;
    return data.rectification()->mesh.get();
}

uint64_t pixelBytesOf(const GrayCameraImage& image) {
    if (image.height <= 0 || image.stride <= 0) return 0;
    return static_cast<uint64_t>(image.height) * static_cast<uint64_t>(image.stride);
}

// Copies rows sent stride bytes apart into the plane's rows; rows the value does not hold in full
// are zero.
void copyLumaRows(const TaggedField& value, int64_t sentStride, GrayCameraImage& plane) {
    const uint64_t w = static_cast<uint64_t>(plane.width);
    if (w == 0 || plane.height <= 0) return;
    const uint64_t step = sentStride >= static_cast<int64_t>(w) ? static_cast<uint64_t>(sentStride) : w;
    const uint64_t rows = static_cast<uint64_t>(std::max(0, plane.height));
    if (step == w && static_cast<uint64_t>(plane.stride) == w && value.length >= rows * w) {
        if (rows != 0 && w != 0) std::memcpy(plane.pixels.data, value.value, rows * w);
        return;
    }
    for (int32_t r = 0; r < plane.height; ++r) {
        uint8_t* row = plane.row(r);
        const uint64_t start = static_cast<uint64_t>(r) * step;
        if (start <= value.length && value.length - start >= w) {
            std::memcpy(row, value.value + start, w);
        } else {
            const uint64_t available = start < value.length ? value.length - start : 0;
            if (available) std::memcpy(row, value.value + start, available);
            std::memset(row + available, 0, w - available);
        }
    }
}

// A store and a later load whose addresses agree in their low 12 bits look dependent to the
// processor (4 KiB aliasing): a forward copy whose destination sits a little past its source
// modulo a page stalls on every load. Half a page apart, no load of the copy meets a store still
// in flight, and destination and source keep the same alignment within a cache line.
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kCopyDistance = kPage / 2;

bool farFromAliasing(const uint8_t* destination, const uint8_t* source) {
    const uintptr_t d =
        (reinterpret_cast<uintptr_t>(destination) - reinterpret_cast<uintptr_t>(source)) & (kPage - 1);
    return d >= kPage / 4 && d <= 3 * kPage / 4;
}

// Hands a placed block back to the heap; its type marks the planes this file placed.
struct FreePlacedBlock {
    void* block;
    void operator()() const { std::free(block); }
};

// Sizes the plane to w x h packed rows like allocate does, in a block of its own whose first byte
// sits kCopyDistance past source modulo a page.
void allocateAwayFrom(GrayCameraImage& plane, int32_t w, int32_t h, const uint8_t* source) {
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    void* block = std::malloc(bytes + kPage);
    if (!block) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(source) + kCopyDistance;
    plane.pixels.attachExternal(reinterpret_cast<uint8_t*>(start + ((wanted - start) & (kPage - 1))), bytes,
                                false, FreePlacedBlock{block});
    plane.width = w;
    plane.height = h;
    plane.stride = w;
    plane.info = CameraImageInfo{};
}

// Memory the library allocated for a plane, as opposed to memory attached from outside.
bool isOwnMemory(const ByteBuffer& pixels) {
    return pixels.owned || (pixels.release && pixels.release.target_type() == typeid(FreePlacedBlock));
}

template <class Plane>
void takeOwnMemory(Plane& from, Plane& to) {
    if (!isOwnMemory(from.pixels)) return;
    to.pixels = std::move(from.pixels);
    to.width = from.width;
    to.height = from.height;
    to.stride = from.stride;
    from.width = from.height = 0;
    from.stride = 0;
}

// The plane the rows are copied into: sized like allocate does, and placed away from the rows
// whenever its memory is the library's own (never memory attached from outside).
void prepareLuma(GrayCameraImage& plane, int32_t w, int32_t h, const uint8_t* rows) {
    const bool resized = plane.width != w || plane.height != h;
    const ByteBuffer& pixels = plane.pixels;
    const bool own = isOwnMemory(pixels) || (!pixels.data && pixels.capacity == 0);
    if (rows && own && w > 0 && h > 0 && (resized || !farFromAliasing(pixels.data, rows))) {
        allocateAwayFrom(plane, w, h, rows);
    } else if (resized) {
        plane.allocate(w, h);
    }
}

// The chroma fill. A plane that kept its memory mostly holds the last read's fill, so it is read
// back first and written only where it does not; memory the plane did not have before holds
// nothing a read wrote and is written whole, as reading it first would only read unset bytes.
void fillChroma(uint8_t* chroma, uint8_t fill, uint64_t bytes, bool keptMemory) {
    if (keptMemory)
        fillBytes(chroma, fill, bytes);
    else if (bytes)
        std::memset(chroma, fill, bytes);
}

// The packed luma rows and the chroma fill: a fill the plane does not hold yet writes half as
// much again as the rows themselves, which one processor's stores bound. Planes larger than a
// core's second-level cache, which stream through the shared cache, go in stripes of both planes
// over the pool. Smaller ones stay on the calling thread: waking a sleeping worker costs the caller
// about half such a read and the worker arrives after the read is over, and even a worker that is
// already awake gains nothing, because the lines it writes then move between the cores' caches
// whenever the frame or its next read meets them on the other core.
void copyAndFill(uint8_t* luma, const uint8_t* rows, uint64_t lumaBytes, int32_t lumaRows, uint8_t* chroma,
                 uint64_t chromaBytes, uint8_t fill, bool chromaKeptMemory) {
    constexpr uint64_t kCacheSized = uint64_t(1) << 20;
    if (lumaBytes + chromaBytes <= kCacheSized) {
        std::memcpy(luma, rows, lumaBytes);
        fillChroma(chroma, fill, chromaBytes, chromaKeptMemory);
        return;
    }
    const uint64_t rowBytes = lumaBytes / static_cast<uint64_t>(lumaRows);
    forEachRowStripe(lumaRows, static_cast<int64_t>(rowBytes + rowBytes / 2), 1, [&](int first, int end) {
        const uint64_t lumaStart = rowBytes * static_cast<uint64_t>(first);
        const uint64_t lumaEnd = end == lumaRows ? lumaBytes : rowBytes * static_cast<uint64_t>(end);
        std::memcpy(luma + lumaStart, rows + lumaStart, lumaEnd - lumaStart);
        const uint64_t chromaStart =
            chromaBytes * static_cast<uint64_t>(first) / static_cast<uint64_t>(lumaRows);
        const uint64_t chromaEnd = chromaBytes * static_cast<uint64_t>(end) / static_cast<uint64_t>(lumaRows);
        if (chromaEnd > chromaStart)
            fillChroma(chroma + chromaStart, fill, chromaEnd - chromaStart, chromaKeptMemory);
    });
}

}  // namespace

void reusePlaneMemory(YCbCrImage& from, YCbCrImage& to) {
    takeOwnMemory(from.luma, to.luma);
    takeOwnMemory(from.chroma, to.chroma);
}

uint64_t writeColorFrameToSharedMemory(const ColorFrameData& data, uint8_t* destination, uint64_t available,
                                       VL::RequestedImage requested) {
    const GrayCameraImage& image = selectImage(data, requested);
    if (image.prepareAction) image.prepareAction();
    const uint64_t n = pixelBytesOf(image);
    const RectificationMesh* mesh = meshToSend(data, requested);
    const uint64_t total =
        kColorFrameHeaderBytes + n + (mesh ? kFieldHeaderSize + mesh->serializedSize() : 0);
    if (!destination) return total;
    if (available < total) return 0;

    ByteBuffer block;
    block.attachExternal(destination, available, false);
    MemoryBlockBuffer buffer(block);
    RecordWriter writer(buffer, total);
    uint8_t infoBytes[CameraImageInfo::kByteSize];
    writeCameraImageInfoBytes(image.info, infoBytes);
    writer.field(kColorFrameInfoTag, infoBytes, sizeof infoBytes);
    writer.value(kColorFrameStrideTag, static_cast<int32_t>(image.stride));
    if (image.pixels.size >= n) {
        writer.field(kColorFramePixelsTag, image.pixels.data, n);
    } else {
        // Rows the image says it has but does not hold go out as zeros.
        std::vector<uint8_t> padded(n, 0);
        if (image.pixels.size) std::memcpy(padded.data(), image.pixels.data, image.pixels.size);
        writer.field(kColorFramePixelsTag, padded.data(), n);
    }
    if (mesh) writer.nested(kColorFrameMeshTag, *mesh);
    return writer.ok() ? writer.written() : 0;
}

uint64_t readColorFrameFromSharedMemory(ColorFrameData& data, const uint8_t* source, uint64_t available,
                                        VL::Ownership ownership) {
    OrderedFieldReader reader(source, available, 0);
    CameraImageInfo info;
    int32_t stride = -1;
    uint8_t infoBytes[CameraImageInfo::kByteSize];
    if (reader.read(kColorFrameInfoTag, infoBytes, sizeof infoBytes)) {
        readCameraImageInfoBytes(info, infoBytes, sizeof infoBytes);
    }
    reader.read(kColorFrameStrideTag, stride);
    TaggedField pixels;
    const bool havePixels = reader.read(kColorFramePixelsTag, pixels);
    TaggedField meshField;
    if (reader.read(kColorFrameMeshTag, meshField)) {
        auto mesh = std::make_shared<RectificationMesh>();
        mesh->deserialize(meshField.view(), 0);
        if (mesh->triangles.size() >= 3) {
            auto rectification = std::make_shared<ColorFrameRectification>();
            rectification->mesh = std::move(mesh);
            data.setRectification(std::move(rectification));
        }
    }

    int32_t w = info.intrinsics.width;
    int32_t h = info.intrinsics.height;
    // A frame that could not have been sent in the bytes given gets no planes.
    if (w < 0 || h < 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > available) w = h = 0;
    YCbCrImage& image = *data.image;

    if (ownership == VL::Copy) {
        prepareLuma(image.luma, w, h, havePixels ? pixels.value : nullptr);
        // The layout carries no chroma.
        const uint8_t fill = info.cameraModelCode == 2 ? 0x80 : 0x00;
        const uint8_t* const chromaBefore = image.chroma.pixels.data;
        const uint64_t chromaBytesBefore = image.chroma.pixels.size;
        const bool chroma = image.chroma.allocate(image.luma.width / 2, image.luma.height / 2);
        const bool chromaKeptMemory =
            image.chroma.pixels.data == chromaBefore && image.chroma.pixels.size <= chromaBytesBefore;
        const GrayCameraImage& luma = image.luma;
        const uint64_t packed =
            static_cast<uint64_t>(luma.width) * static_cast<uint64_t>(std::max(0, luma.height));
        if (chroma && havePixels && packed && luma.stride <= luma.width && stride == luma.width &&
            pixels.length >= packed && luma.pixels.size >= packed) {
            copyAndFill(luma.pixels.data, pixels.value, packed, luma.height, image.chroma.pixels.data,
                        image.chroma.pixels.size, fill, chromaKeptMemory);
        } else {
            if (chroma)
                fillChroma(image.chroma.pixels.data, fill, image.chroma.pixels.size, chromaKeptMemory);
            if (havePixels) {
                copyLumaRows(pixels, stride, image.luma);
            } else if (image.luma.pixels.size) {
                std::memset(image.luma.pixels.data, 0, image.luma.pixels.size);
            }
        }
        // Planes handed on from the frame read before keep their memory when sized down to nothing:
        // a plane without bytes lets it go, so that no pointer leads to that frame's pixels.
        if (!image.luma.pixels.size) image.luma.pixels.clear();
        if (!image.chroma.pixels.size) image.chroma.pixels.clear();
    } else if (havePixels && stride >= w) {
        const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(h);
        if (bytes <= pixels.length) {
            image.luma.pixels.attachExternal(const_cast<uint8_t*>(pixels.value), bytes, false);
            image.luma.width = w;
            image.luma.height = h;
            image.luma.stride = stride;
        }
    }
    // After the planes are sized, which resets their info.
    data.setCameraImageInfo(info);
    return reader.consumed();
}

}  // namespace kv

namespace VL {

std::uint64_t ColorFrame::serializeToSharedMemory(std::uint8_t* destination, std::uint64_t availableBytes,
                                                  RequestedImage requestedImage) const {
    if (!that_->data) {
        const kv::ColorFrameData empty;
        return kv::writeColorFrameToSharedMemory(empty, destination, availableBytes, requestedImage);
    }
    return kv::writeColorFrameToSharedMemory(*that_->data, destination, availableBytes, requestedImage);
}

std::uint64_t ColorFrame::deserializeFromSharedMemory(const std::uint8_t* source,
                                                      std::uint64_t availableBytes, Ownership ownership) {
    auto data = std::make_shared<kv::ColorFrameData>();
    // Planes that no one else can reach are overwritten whole by a Copy read: reading frame after
    // frame into one handle then allocates no pixel memory.
    const std::shared_ptr<kv::ColorFrameData>& old = that_->data;
    if (ownership == Copy && old && old.use_count() == 1 && old->image && old->image.use_count() == 1)
        kv::reusePlaneMemory(*old->image, *data->image);
    that_->data = data;
    return kv::readColorFrameFromSharedMemory(*data, source, availableBytes,
                                              ownership == Copy ? Copy : Reference);
}

}  // namespace VL
