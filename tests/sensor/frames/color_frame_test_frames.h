#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sensor/frames/color_frame_data.h"
#include "sensor/image/rectification_mesh.h"

namespace kv {
namespace testing {

// Pinhole intrinsics of a w x h camera without distortion.
inline VL::Intrinsics pinholeOf(int w, int h) {
    return VL::Intrinsics(w, h, 0.8f * w, 0.8f * w, 0.5f * w, 0.5f * h, 0.f, 0.f, 0.f, 0.f, 0.f);
}

// A frame of w x h with recognisable luma (x + 3y + seed) and chroma bytes, and metadata that is
// not all defaults.
inline std::shared_ptr<ColorFrameData> makeFrame(int w, int h, uint8_t seed = 0) {
    auto frame = std::make_shared<ColorFrameData>();
    frame->image->resize(w, h);
    CameraImageInfo info;
    info.intrinsics = pinholeOf(w, h);
    info.presentationTimestamp = 12.5;
    info.arrivalTimestamp = 12.75;
    info.exposureDuration = 0.004;
    info.cameraModelCode = 1;
    info.sensorModeCode = 18;
    info.extrinsics = {0.1f, 0.2f, 0.3f, 0.f, 0.f, 0.f, 1.f};
    info.kbIntrinsics = {300.f, 301.f, 0.5f * w, 0.5f * h, 0.1f, 0.01f, 0.001f, 0.0001f, w, h};
    frame->setCameraImageInfo(info);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame->image->luma.row(y)[x] = static_cast<uint8_t>(x + 3 * y + seed);
    auto& chroma = frame->image->chroma;
    for (uint64_t i = 0; i < chroma.pixels.size; ++i) chroma.pixels.data[i] = static_cast<uint8_t>(100 + i);
    return frame;
}

// A rectification mesh of nx x ny cells with recognisable fixed blocks.
inline std::shared_ptr<RectificationMesh> makeMesh(int nx, int ny) {
    auto mesh = std::make_shared<RectificationMesh>();
    const KBIntrinsicsBlock fisheye{200.f, 200.f, 160.f, 120.f, 0.01f, 0.f, 0.f, 0.f, 320, 240};
    const VL::Intrinsics rectified(320, 240, 150.f, 150.f, 160.f, 120.f, 0, 0, 0, 0, 0);
    RectificationMesh::build(*mesh, nx, ny, fisheye, rectified, nullptr);
    mesh->extrinsics = {0.5f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f};
    for (int i = 0; i < 12; ++i) mesh->rawFromRectified.m[i] = i < 9 ? (i % 4 == 0 ? 1.0 : 0.0) : double(i);
    return mesh;
}

inline void attachMesh(ColorFrameData& frame, std::shared_ptr<RectificationMesh> mesh) {
    auto rectification = std::make_shared<ColorFrameRectification>();
    rectification->mesh = std::move(mesh);
    frame.setRectification(rectification);
}

inline std::vector<uint8_t> bytesOf(const uint8_t* p, uint64_t n) {
    return std::vector<uint8_t>(p, p + n);
}

}  // namespace testing
}  // namespace kv
