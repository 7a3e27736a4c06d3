// A tour of what the library does: each step logs what it did.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VL/ColorFrame.h"
#include "VL/Directories.h"
#include "VL/Logging.h"
#include "VL/Matrix4.h"
#include "VL/SmartPath.h"
#include "VL/VisualInertialCalibration.h"
#include "core/files/byte_buffer.h"
#include "core/files/logging.h"
#include "core/math/rigid_transform.h"
#include "mesh/mesh_data.h"
#include "render/depth_mesh_renderer.h"
#include "render/gl_context_registry.h"
#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/image/image_files.h"
#include "core/files/smart_path.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/camera/extrinsics_record.h"
#include "sensor/serialization/serialization_buffer.h"

namespace {

std::string describe(const VL::Matrix4& pose) {
    char text[256];
    pose.toString(text, sizeof text);
    return text;
}

// A camera pose from Euler angles and a translation, inverted and interpolated.
VL::Matrix4 poses() {
    const VL::Matrix4 start = VL::Matrix4::identity();
    const VL::Matrix4 pose =
        VL::poseMatrixFromEulerDegreesAndTranslation(10.f, -20.f, 30.f, 0.5f, 1.25f, -2.f);
    const VL::Matrix4 inverse = pose.inversed();
    const VL::Matrix4 halfway = start.interpolateBetweenPoses(0.5, pose);

    KV_LOG_INFO("camera pose      %s", describe(pose).c_str());
    KV_LOG_INFO("its inverse      %s", describe(inverse).c_str());
    KV_LOG_INFO("pose * inverse   is the identity: %s",
                (pose * inverse).isApprox(VL::Matrix4::identity()) ? "yes" : "no");
    KV_LOG_INFO("halfway there    %s", describe(halfway).c_str());
    KV_LOG_INFO("start to pose    %.3f degrees of rotation", start.angleBetweenPoses(pose) * 180.0 / M_PI);
    return pose;
}

// The pose as extrinsics, written to a file in the tagged binary form and read back.
bool taggedRecord(const VL::Matrix4& pose, const std::string& folder) {
    kv::Affine3x4 pose3x4;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) pose3x4.m[r + 3 * c] = pose.atRowCol(r, c);
    const kv::ExtrinsicsRecord written(kv::extrinsicsFromPose3x4(pose3x4));

    kv::MemoryBlockBuffer out;
    written.serialize(out);
    const std::string path = kv::joinPathComponents({folder, "extrinsics.kvrec"});
    if (!kv::writeByteBufferToFile(path, out.block())) {
        KV_LOG_ERROR("could not write %s", path.c_str());
        return false;
    }

    kv::ByteBuffer in;
    if (!kv::readFileToByteBuffer(path, in)) {
        KV_LOG_ERROR("could not read %s", path.c_str());
        return false;
    }
    kv::ExtrinsicsRecord read;
    const uint64_t consumed = read.deserialize(in, 0);
    const kv::ExtrinsicsValues& v = read.values();
    KV_LOG_INFO("record file      %s (%llu bytes, %llu read back)", path.c_str(),
                static_cast<unsigned long long>(in.size), static_cast<unsigned long long>(consumed));
    KV_LOG_INFO("extrinsics       t = (%.3f, %.3f, %.3f), q = (%.4f, %.4f, %.4f, %.4f)", v.tx, v.ty, v.tz,
                v.qx, v.qy, v.qz, v.qw);
    return consumed == kv::ExtrinsicsRecord::kSerializedSize;
}

// A synthetic 320 x 240 colour frame saved as a PNG, then sent through the shared-memory layout,
// read back as a copy and sent again: the two byte sequences must be identical.
bool colourFrame(const std::string& folder) {
    const int w = 320, h = 240;
    auto data = std::make_shared<kv::ColorFrameData>();
    data->image->resize(w, h);
    kv::CameraImageInfo info;
    info.intrinsics = VL::Intrinsics(w, h, 250.f, 250.f, w / 2.f, h / 2.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    info.presentationTimestamp = 1.0;
    info.cameraModelCode = 1;
    data->setCameraImageInfo(info);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            data->image->luma.row(y)[x] = static_cast<uint8_t>((x + y) * 255 / (w + h));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
            data->image->chroma.row(y)[x] = {static_cast<uint8_t>(64 + x / 2),
                                             static_cast<uint8_t>(192 - y / 2)};
    const VL::ColorFrame frame(new VL::ColorFrame::That{data});

    const std::string png = kv::joinPathComponents({folder, "colour-frame.png"});
    if (!frame.saveImageToPngFile(png.c_str())) {
        KV_LOG_ERROR("could not write %s", png.c_str());
        return false;
    }
    std::vector<uint8_t> sent(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    const uint64_t written = frame.serializeToSharedMemory(sent.data(), sent.size(), VL::OwnImage);
    VL::ColorFrame received;
    const uint64_t consumed = received.deserializeFromSharedMemory(sent.data(), sent.size(), VL::Copy);
    std::vector<uint8_t> relayed(received.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    received.serializeToSharedMemory(relayed.data(), relayed.size(), VL::OwnImage);
    KV_LOG_INFO("colour frame     %d x %d, timestamp %.3f s, saved as %s", frame.width(), frame.height(),
                frame.timestamp(), png.c_str());
    KV_LOG_INFO("shared memory    %llu bytes written, %llu read back, relayed identically: %s",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(consumed),
                relayed == sent ? "yes" : "no");
    return written == sent.size() && consumed == sent.size() && relayed == sent && received.isValid();
}

// The headset calibration shipped beside the demo: its two fisheye cameras and their baseline.
bool calibration() {
    VL::VisualInertialCalibration rig;
    const std::string path = std::string(VANTORIX_EXAMPLES_DIR) + "/headset-calibration.json";
    if (!rig.readFromJson(path)) return false;
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics second;
    rig.fillExternalStereoCalibrationData(pinholes, fisheyes, second);
    for (int i = 0; i < 2; ++i) {
        KV_LOG_INFO(
            "calibration      camera %d: %dx%d fisheye fx %.1f fy %.1f cx %.1f cy %.1f k %.4f %.4f %.4f %.4f",
            i + 1, fisheyes[i].getWidth(), fisheyes[i].getHeight(), fisheyes[i].getFx(), fisheyes[i].getFy(),
            fisheyes[i].getCx(), fisheyes[i].getCy(), fisheyes[i].getK1(), fisheyes[i].getK2(),
            fisheyes[i].getK3(), fisheyes[i].getK4());
    }
    KV_LOG_INFO("calibration      camera 2 sits at (%.4f, %.4f, %.4f) m from camera 1", second.getTx(),
                second.getTy(), second.getTz());
    return true;
}

// A box rendered into a depth image on the GPU (an off-screen context of the library's own) and
// saved as 16-bit millimetres.
bool boxDepth(const std::string& folder) {
    kv::WindowsOpenGLContextWrapper* context = kv::WindowsOpenGLContextWrapper::create(nullptr);
    if (context == nullptr || !kv::WindowsOpenGLContextWrapper::makeCurrent(context)) {
        KV_LOG_ERROR("no OpenGL context for the depth of the box");
        kv::WindowsOpenGLContextWrapper::destroy(context);
        return false;
    }
    const VL::Intrinsics camera(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    bool saved = false;
    {
        kv::DepthMeshRenderer renderer;
        renderer.setup(context, nullptr);
        renderer.defaultTarget.create(camera.width, camera.height, kv::RenderTarget::kColorRGBA8, 0, 1);
        kv::MeshData box;
        box.addBox({0.f, 0.f, 0.f}, {0.4f, 0.3f, 0.3f}, {1.f, 1.f, 1.f}, false);
        kv::GpuMeshBuffers* set = renderer.mesh()->lockFrontForWrite();
        renderer.mesh()->upload(set, box, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
        renderer.mesh()->fence(set);
        // Turned a little and 1.2 m in front of the camera.
        const VL::Matrix4 modelView = VL::Matrix4::identity().translated(0.f, 0.f, 1.2f) *
                                      VL::Matrix4::identity().rotated(VL::Vector3<float>{0.5f, 0.6f, 0.2f});
        const kv::RenderTarget* target = renderer.renderDepth(
            kv::glProjectionMatrixFromIntrinsics(camera, 0.1f, 10.f), modelView, 1000.f, false, 2.f, nullptr);
        if (target != nullptr) {
            const auto& depth = target->depthImage();
            float nearest = 1e9f, farthest = 0.f;
            int covered = 0;
            for (int y = 0; y < depth.height; ++y)
                for (int x = 0; x < depth.width; ++x) {
                    const float d = depth.row(y)[x];
                    if (!(d == d)) continue;
                    ++covered;
                    nearest = std::min(nearest, d);
                    farthest = std::max(farthest, d);
                }
            const std::string png = kv::joinPathComponents({folder, "box-depth.png"});
            saved = kv::saveDepthImageAsPng16(png, depth);
            KV_LOG_INFO("box depth        %d of %d pixels covered, %.1f to %.1f mm, saved as %s", covered,
                        depth.width * depth.height, nearest, farthest, png.c_str());
        }
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(context);
    return saved;
}

}  // namespace

int main() {
    VL::setConsoleLoggingVerbosity(2);
    VL::setConsoleLoggingToWriteToFile(true);

    const std::string folder = VL::resolveSmartPath("[AppDocuments]/VantorixDemo");
    if (folder.rfind("[AppDocuments]", 0) == 0 || folder.front() != '/' || !VL::createDirectories(folder)) {
        std::fprintf(stderr, "no documents folder to write to (is HOME set?)\n");
        return 1;
    }

    const VL::Matrix4 pose = poses();
    const bool recordOk = taggedRecord(pose, folder);
    const bool frameOk = colourFrame(folder);
    const bool calibrationOk = calibration();
    const bool depthOk = boxDepth(folder);

    KV_LOG_INFO("debug log file   %s", kv::debugLogFilePath().c_str());
    return recordOk && frameOk && calibrationOk && depthOk ? 0 : 1;
}
