#include <algorithm>
#include <cstring>
#include <vector>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/image/rectification_mesh.h"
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

// Sizes the chroma plane to the luma plane's halves, every byte set to fill.
void fillChroma(YCbCrImage& image, uint8_t fill) {
    if (!image.chroma.allocate(image.luma.width / 2, image.luma.height / 2)) return;
    if (image.chroma.pixels.size) std::memset(image.chroma.pixels.data, fill, image.chroma.pixels.size);
}

}  // namespace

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
        if (image.luma.width != w || image.luma.height != h) image.luma.allocate(w, h);
        // The layout carries no chroma.
        fillChroma(image, info.cameraModelCode == 2 ? 0x80 : 0x00);
        if (havePixels) {
            copyLumaRows(pixels, stride, image.luma);
        } else if (image.luma.pixels.size) {
            std::memset(image.luma.pixels.data, 0, image.luma.pixels.size);
        }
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
    that_->data = data;
    return kv::readColorFrameFromSharedMemory(*data, source, availableBytes,
                                              ownership == Copy ? Copy : Reference);
}

}  // namespace VL
