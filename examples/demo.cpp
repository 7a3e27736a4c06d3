// A tour of what the library does: each step logs what it did.
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "../tools/xr_service_standin/standin_launcher.h"
#include "QV/XRSession.h"
#include "VL/ColorFrame.h"
#include "VL/DepthFrame.h"
#include "VL/Directories.h"
#include "VL/Logging.h"
#include "VL/Matrix4.h"
#include "VL/SmartPath.h"
#include "VL/VisualInertialCalibration.h"
#include "core/files/byte_buffer.h"
#include "sensor/frames/depth_frame_that.h"
#include "sensor/frames/shift_sensor_frame.h"
#include "sensor/image/image_files.h"
#include "core/files/logging.h"
#include "core/math/rigid_transform.h"
#include "platform/named_object.h"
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

// A synthetic 320 x 240 structured-light shift frame (a slanted wall behind a box) turned into a
// depth frame, saved as a 16-bit millimetre PNG and as a colour picture, then relayed through the
// shared-memory layout: the two byte sequences must be identical.
bool depthFrame(const std::string& folder) {
    const int w = 320, h = 240;
    auto shift = std::make_unique<kv::ShiftSensorFrame>();
    kv::ShiftFrameHeader& header = shift->image.info;
    kv::sizeSensorImage(shift->image, w, h);
    header.intrinsics = VL::Intrinsics(w, h, 285.f, 285.f, w / 2.f, h / 2.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    header.timestamp = 2.0;
    header.emitterDistance = 6.5f;
    header.referenceDistance = 90.f;
    header.referencePixelSize = 0.078f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool box = x > 100 && x < 200 && y > 80 && y < 180;
            const bool edge = box && (x < 104 || x > 196);
            const int value = box ? 800 : 950 + x / 8;
            shift->image.row(y)[x] = static_cast<std::uint16_t>(edge ? 2047 : value);
        }
    auto data = std::make_shared<kv::DepthFrameData>();
    data->metadata.sensorKind = 4;
    data->metadata.depthIntrinsics = header.intrinsics;
    data->metadata.timestamp = header.timestamp;
    shift->exportMetadata(data->metadata);
    data->rawFrame = std::move(shift);
    VL::DepthFrame frame;
    frame.that()->setData(data);

    const float* millimetres = frame.depthInMillimeters();
    const std::string png16 = kv::joinPathComponents({folder, "depth-frame-mm16.png"});
    const std::string pngColour = kv::joinPathComponents({folder, "depth-frame-colour.png"});
    kv::RgbaImage colour;
    colour.allocate(w, h);
    std::memcpy(colour.pixels.data, frame.convertDepthToRgba(), colour.pixels.size);
    if (!millimetres || !kv::saveDepthImageAsPng16(png16, data->depthImage) ||
        !kv::saveRgbaImageAsPng(pngColour, colour)) {
        KV_LOG_ERROR("could not convert or save the depth frame in %s", folder.c_str());
        return false;
    }
    std::vector<uint8_t> sent(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    const uint64_t written = frame.serializeToSharedMemory(sent.data(), sent.size(), VL::OwnImage);
    VL::DepthFrame received;
    const uint64_t consumed = received.deserializeFromSharedMemory(sent.data(), sent.size(), VL::Copy);
    std::vector<uint8_t> relayed(received.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    received.serializeToSharedMemory(relayed.data(), relayed.size(), VL::OwnImage);
    KV_LOG_INFO(
        "depth frame      %d x %d, %.0f mm on the box, %.0f mm at the wall's left edge, saved as %s and %s",
        frame.width(), frame.height(), frame(150, 120), frame(0, 0), png16.c_str(), pngColour.c_str());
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

// Talks to the stand-in tracking service: tracking, poses, metrics, a camera frame, and the
// connection restored after the service is restarted.
bool trackingSession(const std::string& folder) {
    // A name space of our own, so that no other run of the service meets this one.
    const std::string scope = "demo" + std::to_string(getpid());
    setenv(kv::platform::kObjectNamespaceVariable, scope.c_str(), 1);
    const std::string service = std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin";
    auto standIn = std::make_unique<standin::Launcher>(service, std::vector<std::string>{"--demo"});
    if (!standIn->start()) {
        KV_LOG_ERROR("session          the stand-in service %s did not start", service.c_str());
        return false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    int reconnects = 0;
    QV::XRSession session;
    // The session turns the console down to warnings; the tour wants its lines back.
    VL::setConsoleLoggingVerbosity(2);
    const QV::XRStatus connected = session.connectToServer([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++reconnects;
        KV_LOG_INFO("session          the connection to the service was restored");
        changed.notify_all();
    });
    QV::XRSessionSettings settings;
    settings.readSavedXRSessionSettings();
    bool ok = connected == QV::XRStatusSuccess && session.startTracking(settings) == QV::XRStatusSuccess;
    KV_LOG_INFO("session          connected and tracking in mode %d: %s", settings.trackingMode,
                ok ? "yes" : "no");
    for (int i = 0; ok && i < 3; ++i) {
        QV::XRPose pose;
        ok = session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0) ==
             QV::XRStatusSuccess;
        KV_LOG_INFO("session          pose at %.3f s: %s", pose.timestamp,
                    describe(pose.worldFromCamera).c_str());
    }
    QV::PerformanceMetrics metrics;
    session.getCurrentMetrics(metrics);
    KV_LOG_INFO("session          metrics: %u metric requests, %u requests, %u replies", metrics.values[0],
                metrics.values[1], metrics.values[2]);
    VL::ColorFrame frame;
    const std::string png = folder + "/camera.png";
    ok = ok && session.readLastVisibleFrame(frame, 0) == QV::XRStatusSuccess &&
         frame.saveImageToPngFile(png.c_str());
    KV_LOG_INFO("session          %dx%d camera frame saved as %s", frame.width(), frame.height(),
                png.c_str());
    VL::Mesh room, floor;
    session.getRoomLayout(room, floor);
    KV_LOG_INFO("session          room layout: %d faces, floor at %.2f m", room.numberOfMeshFaces(),
                floor.numberOfMeshVertices() ? floor.meshVertices()[0].y : NAN);

    KV_LOG_INFO("session          restarting the service");
    standIn.reset();
    standin::removeObjectsOfScope(scope);
    standIn = std::make_unique<standin::Launcher>(service, std::vector<std::string>{"--demo"});
    ok = ok && standIn->start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ok = ok && changed.wait_for(lock, std::chrono::seconds(10), [&] { return reconnects > 0; });
    }
    QV::XRPose pose;
    ok = ok &&
         session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0) == QV::XRStatusSuccess;
    KV_LOG_INFO("session          after the restart, pose at %.3f s", pose.timestamp);
    settings.persistXRSessionSettings();
    session.disconnectFromServer();
    standIn.reset();
    standin::removeObjectsOfScope(scope);
    return ok;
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
    const bool depthOk = depthFrame(folder);
    const bool calibrationOk = calibration();
    const bool sessionOk = trackingSession(folder);

    KV_LOG_INFO("debug log file   %s", kv::debugLogFilePath().c_str());
    return recordOk && frameOk && depthOk && calibrationOk && sessionOk ? 0 : 1;
}
