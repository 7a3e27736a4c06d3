#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/image_codec_settings.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The cameras of one multi-camera frame, camera i at position i, and the rig transform: the first
// camera's rectified-from-raw transform once the frame has been rectified. Its tagged form is the
// camera count (tag 1) and the reference camera (tag 2), then every camera's colour-frame record;
// the rig transform is not part of it.
class MultiCameraColorFrame : public Serializable {
  public:
    int32_t cameraCount = 0;
    // The camera whose image sizes the serialiser's size estimate uses.
    int32_t referenceCameraIndex = 0;
    std::vector<std::shared_ptr<ColorFrameData>> cameras;
    Affine3x4 rigTransform;

    MultiCameraColorFrame();

    void addCamera(std::shared_ptr<ColorFrameData> data);
    // Throws std::out_of_range for a position outside the list.
    const std::shared_ptr<ColorFrameData>& camera(int32_t i) const;
    const std::shared_ptr<ColorFrameData>& referenceCamera() const { return camera(referenceCameraIndex); }
    // Null for a position outside the list.
    ColorFrameData* cameraOrNull(int32_t i) const;
    // Replaces the target's cameras with copies of this frame's pixels and metadata; its reference
    // camera and rig transform stay.
    void deepCopyTo(MultiCameraColorFrame& target) const;

    // Appends the tagged form, camera i compressed with states[i] (two or more cameras in parallel);
    // returns the buffer's size. Throws std::out_of_range without a reference camera or with fewer
    // states than cameras, and kv::exception when a camera's image cannot be encoded.
    uint64_t serialize(SerializationBuffer& buffer, std::vector<ImageCodecSettings>& states) const;
    // Appends the cameras read from bytes[start ...], decoded in parallel, to this frame; returns
    // the read position after the last camera. states (sized to the count when empty) keep each
    // camera's decoder across frames. Throws std::length_error when the count is missing, negative
    // or more than the bytes can hold.
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t start, std::vector<ColorPayloadRange>& states);

    // With every camera as JPEG.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Returns the end position, not the bytes consumed.
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) override;
    // An estimate to reserve room: every camera's planes at a quarter of the reference camera's.
    uint64_t serializedSize() const override;
};

}  // namespace kv
