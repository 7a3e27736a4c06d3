// A tour of what the library does: each step logs what it did.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../tools/inference_server_standin/inference_server_launcher.h"
#include "../tools/xr_service_standin/standin_launcher.h"
#include "../tools/xr_service_standin/demo_scene.h"
#include "QV/DepthFromStereo.h"
#include "QV/RoomLayoutEstimation.h"
#include "QV/XRSession.h"
#include "VL/CSVFileWriter.h"
#include "VL/PoseAndOpticalInertialState.h"
#include "VL/ColorFrame.h"
#include "VL/DepthFrame.h"
#include "VL/Directories.h"
#include "VL/Logging.h"
#include "VL/Matrix4.h"
#include "VL/Mesh.h"
#include "VL/MultiCameraColorFrame.h"
#include "VL/SmartPath.h"
#include "remote/remote_multiview_depth_stage.h"
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"
#include "VL/VisualInertialCalibration.h"
#include "core/files/byte_buffer.h"
#include "sensor/frames/depth_frame_that.h"
#include "sensor/frames/shift_sensor_frame.h"
#include "sensor/image/image_files.h"
#include "core/files/logging.h"
#include "core/math/rigid_transform.h"
#include "mesh/mesh_data.h"
#include "render/depth_mesh_renderer.h"
#include "render/gl_context_registry.h"
#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/image/image_files.h"
#include "mesh/depth_color_mesh.h"
#include "mesh/mesh_that.h"
#include "platform/named_object.h"
#include "session/system_wide_objects.h"
#include "core/files/smart_path.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/image/image_files.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/camera/extrinsics_record.h"
#include "sensor/serialization/serialization_buffer.h"

namespace {

// The matrix prints itself into a fixed 256-byte stack buffer. Returning it as a std::string
// copies the text out before the buffer dies, so callers can pass the result's c_str() straight to
// a log line.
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
    // Compared with isApprox and not for equality, because the product of two float matrices
    // carries rounding error even when the inverse is right.
    KV_LOG_INFO("pose * inverse   is the identity: %s",
                (pose * inverse).isApprox(VL::Matrix4::identity()) ? "yes" : "no");
    KV_LOG_INFO("halfway there    %s", describe(halfway).c_str());
    // The angle comes back in radians and is turned into degrees here, so pi / 6 would print as
    // 30.000.
    KV_LOG_INFO("start to pose    %.3f degrees of rotation", start.angleBetweenPoses(pose) * 180.0 / M_PI);
    return pose;
}

// The pose as extrinsics, written to a file in the tagged binary form and read back.
// The pose logged through the CSV writer as matrix rows and as a visual-inertial log, each file
// printed back.
bool poseLogs(const VL::Matrix4& pose, const std::string& folder) {
    // Collects whether both files could be opened. A failure on the first log does not stop the
    // second from being tried, and the lines read back at the end are printed but not checked
    // against the poses.
    bool ok = true;
    const struct {
        VL::CSVFileWriter::OutputFormat format;
        const char* name;
    } logs[] = {{VL::CSVFileWriter::MatrixRows, "/poses.csv"},
                {VL::CSVFileWriter::VisualInertialStates, "/states.csv"}};
    for (const auto& log : logs) {
        const std::string path = folder + log.name;
        VL::CSVFileWriter writer(log.format);
        // The call stands to the left of && so that it runs even when ok is already false. The
        // other way round, a failed first log would keep the second writer from opening its file.
        ok = writer.startWritingToFile(path.c_str()) && ok;
        for (int k = 0; k < 3; ++k) {
            // k / 2.0 gives the fractions 0, 0.5 and 1, so the three rows hold the identity, the
            // pose halfway and the full pose. Their timestamps are a thirtieth of a second apart,
            // starting at 10.
            const VL::Matrix4 step = VL::Matrix4::identity().interpolateBetweenPoses(k / 2.0, pose);
            writer.writeCameraPose(step, 10.0 + k / 30.0);
            if (log.format == VL::CSVFileWriter::VisualInertialStates) {
                auto* record = new VL::PoseAndOpticalInertialState::That;
                record->timestamp = 10.0 + k / 30.0;
                // worldFromDevice is a 3x4 matrix stored by columns: entries 0 to 8 are the
                // rotation, 9 to 11 the translation. Row 1 of column 2 lands at 2 * 3 + 1 = 7. In
                // the last assignment of the loop body the counter serves as a row index instead,
                // picking x, y and z out of the pose's fourth column.
                for (int column = 0; column < 3; ++column) {
                    for (int row = 0; row < 3; ++row)
                        record->worldFromDevice[column * 3 + row] = step.atRowCol(row, column);
                    record->worldFromDevice[9 + column] = step.atRowCol(column, 3);
                }
                VL::writeOpticalInertialState(writer, VL::PoseAndOpticalInertialState(record));
            }
        }
        // The writer is still alive when the file is opened for reading just below, so its output
        // has to be completed here and cannot be left to its destructor.
        writer.finalizeWriting();
        std::ifstream in(path);
        // Adding 1 to the name skips its leading slash, which is there for joining it to the
        // folder: "/poses.csv" is logged as "poses.csv".
        for (std::string line; std::getline(in, line);) KV_LOG_INFO("%-16s %s", log.name + 1, line.c_str());
    }
    return ok;
}

// Sends the pose through the whole chain: 3x4 matrix, extrinsics values, serialized bytes in
// memory, file, bytes again, values again. Success means that both file operations worked and that
// the reader consumed exactly the fixed record size; the values themselves are logged for the eye
// and not compared with the pose.
bool taggedRecord(const VL::Matrix4& pose, const std::string& folder) {
    kv::Affine3x4 pose3x4;
    // The 3x4 matrix is stored by columns without the constant bottom row, so element (r, c) sits
    // at r + 3 * c and the translation ends up in m[9] to m[11].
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
    // A diagonal brightness ramp. The sum x + y is at most 319 + 239 = 558, and 558 * 255 / 560 is
    // 254 in integer arithmetic, so the value fits a byte without wrapping.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            data->image->luma.row(y)[x] = static_cast<uint8_t>((x + y) * 255 / (w + h));
    // The chroma plane has half the luma's width and height, 160 x 120 here. The first component
    // runs from 64 to 64 + 79 = 143 and the second from 192 down to 192 - 59 = 133, both well
    // inside a byte.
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
    // Serializing takes two calls: with a null buffer of size 0 it returns the number of bytes
    // needed, which sizes the vector, and the second call fills it. Both calls must name the same
    // image mode, or the size might not fit what is written.
    std::vector<uint8_t> sent(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    const uint64_t written = frame.serializeToSharedMemory(sent.data(), sent.size(), VL::OwnImage);
    VL::ColorFrame received;
    const uint64_t consumed = received.deserializeFromSharedMemory(sent.data(), sent.size(), VL::Copy);
    std::vector<uint8_t> relayed(received.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    // The byte count of this call is not kept; a short or differing relay shows up when relayed is
    // compared with sent below.
    received.serializeToSharedMemory(relayed.data(), relayed.size(), VL::OwnImage);
    KV_LOG_INFO("colour frame     %d x %d, timestamp %.3f s, saved as %s", frame.width(), frame.height(),
                frame.timestamp(), png.c_str());
    KV_LOG_INFO("shared memory    %llu bytes written, %llu read back, relayed identically: %s",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(consumed),
                relayed == sent ? "yes" : "no");
    // The counts are compared as well as the bytes, so a writer or reader that stops early fails
    // the step even if the bytes it did handle agree.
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
            // The box covers x from 101 to 199 and y from 81 to 179. Its first and last three
            // columns, 101 to 103 and 197 to 199, get 2047 in place of the box's 800. Outside it
            // the wall rises by one unit every 8 columns, from 950 at x = 0 to 950 + 319 / 8 = 989
            // at the right edge, which makes it slanted.
            const bool box = x > 100 && x < 200 && y > 80 && y < 180;
            const bool edge = box && (x < 104 || x > 196);
            const int value = box ? 800 : 950 + x / 8;
            shift->image.row(y)[x] = static_cast<std::uint16_t>(edge ? 2047 : value);
        }
    auto data = std::make_shared<kv::DepthFrameData>();
    data->metadata.sensorKind = 4;
    data->metadata.depthIntrinsics = header.intrinsics;
    data->metadata.timestamp = header.timestamp;
    // Must come before the std::move on the next line: after that, shift is null and the frame can
    // be reached only through data->rawFrame.
    shift->exportMetadata(data->metadata);
    data->rawFrame = std::move(shift);
    VL::DepthFrame frame;
    frame.that()->setData(data);

    // Asked for before data->depthImage is saved below. Nothing else in this function fills that
    // image directly, so the conversion from shift values has to have been requested by then.
    const float* millimetres = frame.depthInMillimeters();
    const std::string png16 = kv::joinPathComponents({folder, "depth-frame-mm16.png"});
    const std::string pngColour = kv::joinPathComponents({folder, "depth-frame-colour.png"});
    kv::RgbaImage colour;
    colour.allocate(w, h);
    // The length comes from the destination, so the picture returned by the frame has to have the
    // same w x h size and four-byte pixels as the one allocated here.
    std::memcpy(colour.pixels.data, frame.convertDepthToRgba(), colour.pixels.size);
    if (!millimetres || !kv::saveDepthImageAsPng16(png16, data->depthImage) ||
        !kv::saveRgbaImageAsPng(pngColour, colour)) {
        KV_LOG_ERROR("could not convert or save the depth frame in %s", folder.c_str());
        return false;
    }
    // The same two-step pattern as in colourFrame: a call with a null buffer to learn the size,
    // then one that writes.
    std::vector<uint8_t> sent(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    const uint64_t written = frame.serializeToSharedMemory(sent.data(), sent.size(), VL::OwnImage);
    VL::DepthFrame received;
    const uint64_t consumed = received.deserializeFromSharedMemory(sent.data(), sent.size(), VL::Copy);
    std::vector<uint8_t> relayed(received.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    received.serializeToSharedMemory(relayed.data(), relayed.size(), VL::OwnImage);
    // The two sample points are chosen from the pattern above: (150, 120) lies inside the box and
    // away from its edge columns, and (0, 0) is on the wall where its shift value is 950.
    KV_LOG_INFO(
        "depth frame      %d x %d, %.0f mm on the box, %.0f mm at the wall's left edge, saved as %s and %s",
        frame.width(), frame.height(), frame(150, 120), frame(0, 0), png16.c_str(), pngColour.c_str());
    KV_LOG_INFO("shared memory    %llu bytes written, %llu read back, relayed identically: %s",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(consumed),
                relayed == sent ? "yes" : "no");
    return written == sent.size() && consumed == sent.size() && relayed == sent && received.isValid();
}

// A textured mesh from a synthetic 64 x 48 depth image of a slanted wall and a colour image of the
// same camera, written as a PLY file with its texture PNG beside it and read back.
bool texturedMesh(const std::string& folder) {
    const int w = 64, h = 48;
    const VL::Intrinsics camera(w, h, 50.f, 50.f, w / 2.f, h / 2.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    kv::DepthImage depth;
    depth.allocate(w, h);
    depth.info.metadata.depthIntrinsics = camera;
    // Zero translation and the quaternion (0, 0, 0, 1) place this entry at the origin without
    // rotation. As the colour image also uses the same intrinsics, a depth pixel and the colour
    // pixel at the same position see the same point of the wall.
    depth.info.metadata.extrinsicsEntries[1].setValues({0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f});
    auto colour = std::make_shared<kv::MeshTexture>();
    colour->allocate(w, h);
    colour->info.intrinsics = camera;
    colour->info.cameraModelCode = 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The wall is 1.5 m away at the left edge and 1.8 m at the right.
            depth.row(y)[x] = 1500.f + 300.f * x / (w - 1);
            // The first two channels encode the position, up to 4 * 63 = 252 across and 5 * 47 =
            // 235 down, so a flipped or shifted texture is easy to spot. The third is a
            // checkerboard of 8-pixel tiles: (8, 0) gives 1 + 0, odd, so 255, while (8, 8) gives 1
            // + 1, even, so 0.
            colour->row(y)[x] = {static_cast<uint8_t>(4 * x), static_cast<uint8_t>(5 * y),
                                 static_cast<uint8_t>((x / 8 + y / 8) % 2 ? 255 : 0), 255};
        }
    }
    VL::Mesh mesh;
    kv::buildMeshFromDepthAndColor(kv::meshDataOf(mesh), depth, colour, 1, 0.01f);
    const std::string ply = kv::joinPathComponents({folder, "textured-mesh.ply"});
    if (!mesh.writeToFile(ply.c_str())) {
        KV_LOG_ERROR("could not write %s", ply.c_str());
        return false;
    }
    VL::Mesh back;
    const bool read = back.readFromFile(ply.c_str());
    // The order of the tests matters: the texture pointer is looked at only after a successful
    // read, and its width only when the pointer is set.
    const bool textured = read && kv::meshDataOf(back).texture && kv::meshDataOf(back).texture->width == w;
    KV_LOG_INFO("textured mesh    %d vertices, %d faces, written as %s with its texture; read back: %s",
                mesh.numberOfMeshVertices(), mesh.numberOfMeshFaces(), ply.c_str(), textured ? "yes" : "no");
    // The round trip is judged by the texture's presence and width and by the face count; vertex
    // positions and texture pixels are not compared.
    return textured && back.numberOfMeshFaces() == mesh.numberOfMeshFaces();
}

// The headset calibration shipped beside the demo: its two fisheye cameras and their baseline.
bool calibration() {
    VL::VisualInertialCalibration rig;
    const std::string path = std::string(VANTORIX_EXAMPLES_DIR) + "/headset-calibration.json";
    if (!rig.readFromJson(path)) return false;
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics second;
    // Fills all three outputs in one call. The pinhole intrinsics are received because the call
    // delivers them, but just the fisheye values and the second camera's offset are logged.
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
    // Stays false unless a target was rendered and its PNG written, so a renderer that returns no
    // target fails the step without a separate error path.
    bool saved = false;
    {
        // The renderer lives in a block of its own so that its destructor runs while the context
        // is still current. GL objects can be released only then; if the renderer lasted to the
        // end of the function, the context would already be gone.
        kv::DepthMeshRenderer renderer;
        renderer.setup(context, nullptr);
        renderer.defaultTarget.create(camera.width, camera.height, kv::RenderTarget::kColorRGBA8, 0, 1);
        kv::MeshData box;
        box.addBox({0.f, 0.f, 0.f}, {0.4f, 0.3f, 0.3f}, {1.f, 1.f, 1.f}, false);
        // Lock, upload and fence belong together and in this order, all on the same buffer set:
        // the lock hands out the set to write, the upload fills it, and the fence is placed after
        // the upload's commands and before the draw that reads them.
        kv::GpuMeshBuffers* set = renderer.mesh()->lockFrontForWrite();
        renderer.mesh()->upload(set, box, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
        renderer.mesh()->fence(set);
        // Turned a little and 1.2 m in front of the camera.
        const VL::Matrix4 modelView = VL::Matrix4::identity().translated(0.f, 0.f, 1.2f) *
                                      VL::Matrix4::identity().rotated(VL::Vector3<float>{0.5f, 0.6f, 0.2f});
        // The box sits 1.2 m in front of the camera, well inside the 0.1 to 10 range given to the
        // projection, so none of it is clipped.
        const kv::RenderTarget* target = renderer.renderDepth(
            kv::glProjectionMatrixFromIntrinsics(camera, 0.1f, 10.f), modelView, 1000.f, false, 2.f, nullptr);
        if (target != nullptr) {
            const auto& depth = target->depthImage();
            // Starting values that the first covered pixel replaces. If no pixel is covered they
            // stay as they are, and the log then shows 0 pixels with a nearest value above the
            // farthest.
            float nearest = 1e9f, farthest = 0.f;
            int covered = 0;
            for (int y = 0; y < depth.height; ++y)
                for (int x = 0; x < depth.width; ++x) {
                    const float d = depth.row(y)[x];
                    // A comparison of a value with itself is false only for NaN, which is how
                    // pixels without depth are left out of the count and of the range.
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
    // The context is released from this thread before it is destroyed, and both happen after the
    // renderer's block has ended.
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(context);
    return saved;
}

// Waits on the worker for one delivery of depth points.
class DepthWaiter : public QV::IDepthAugmentedPassthroughCallbacks {
  public:
    void onStereoRectificationDataReady() override {
        KV_LOG_INFO("depth            rectification data ready");
    }
    // Called by the depth front end, not by the thread that waits. The points are copied because
    // the pointer belongs to the caller. leftCount counts floats, three to a point, which is why
    // the callers compare the vector's size with width * height * 3. The right eye's data is
    // ignored.
    void onDepthPointsReady(const float* left, const float*, const uint64_t& leftCount, const uint64_t&,
                            const int& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null pointer makes both ends of the range equal, so the vector is emptied and a
        // delivery without points still wakes the waiter.
        points.assign(left, left + (left ? leftCount : 0));
        // The parameter hides the member of the same name, hence this->.
        this->status = status;
        done_ = true;
        ready_.notify_all();
    }
    // Returns false when nothing arrives within 30 seconds. The predicate covers a delivery that
    // came before the wait began, which a bare wait would miss, and spurious wake-ups. done_ is
    // not reset, so one object serves for one delivery.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return ready_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    }
    // Written under the mutex but public and read without it. Both users of this class first
    // return from wait() and then call destroy() on the front end before they look at the points
    // or the status.
    std::vector<float> points;
    // Stays at -1 until a delivery arrives, so a logged status of -1 tells a timeout from a status
    // reported by the front end.
    int status = -1;

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;
};

// A rectified stereo pair of a slanted textured wall with a box before it, posted to the depth
// front end; the delivered depth is saved as a colour picture.
bool depthFromStereo(const std::string& folder) {
    const int w = 320, h = 240;
    const float focal = 200.f, baseline = 0.064f;
    cv::Mat texture(h, w + 64, CV_8UC1);
    // The fixed seed gives the same noise in each run. Noise gives a matcher distinct detail
    // around a pixel, where a plain surface would look alike everywhere; the light blur after it
    // softens the jumps between neighbours.
    cv::RNG(7).fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0.8);
    cv::Mat left(h, w, CV_8UC1), right(h, w, CV_8UC1);
    // Left pixel x shows texture column x + 40; the right view sees it d pixels further left.
    const auto inBox = [](int x, int y) { return x > 130 && x < 200 && y > 80 && y < 170; };
    // Depth is focal * baseline / disparity, with focal * baseline = 200 * 0.064 = 12.8. The box
    // at 40 pixels is therefore 12.8 / 40 = 0.32 m away. The wall's disparity of 14 + x / 40 runs
    // from 14 to 21 in integer steps, which is about 0.91 m at the left and 0.61 m at the right.
    const int boxDisparity = 40;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            left.at<uint8_t>(y, x) = texture.at<uint8_t>(y, x + 40);
            // The box is defined in left-image coordinates, so the right pixel is tested at the
            // place it would have in the left image. Right pixel 100 tests left pixel 140, is in
            // the box, and shows texture column 100 + 40 + 40 = 180, the same column that left
            // pixel 140 shows.
            const bool box = inBox(x + boxDisparity, y);
            const int d = box ? boxDisparity : 14 + x / 40;
            // The 64 extra texture columns leave room for the shift: the last wall pixel reads
            // column 319 + 40 + 21 = 380, below the limit of 383 that the clamp sets.
            right.at<uint8_t>(y, x) = texture.at<uint8_t>(y, std::min(x + 40 + d, w + 63));
        }

    // The cameras' calibration; the first raw frame yields the rectification data.
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    VL::Matrix4 poses[2];
    for (int i = 0; i < 2; ++i) {
        pinholes[i] = VL::Intrinsics(w, h, focal, focal, w / 2.f, h / 2.f, 0, 0, 0, 0, 0);
        fisheyes[i].setKBIntrinsics(focal / 0.8f, focal / 0.8f, w / 2.f, h / 2.f, 0, 0, 0, 0, w, h);
        extrinsics[i].setExtrinsics(i * baseline, 0, 0, 0, 0, 0, 1);
        poses[i] = VL::Matrix4::identity().translated(i * baseline, 0, 0);
    }
    // Two images side by side at two bytes per pixel: 2 * 320 * 240 * 2 = 307200 bytes. Everything
    // starts at 128, the neutral chroma value, and only the luma bytes at even offsets are
    // overwritten, so the picture is grey.
    std::vector<uint8_t> yuyv(size_t(w) * h * 4, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A row holds 2 * w pixels of two bytes. For x = 1, y = 1 the left luma goes to (640 +
            // 1) * 2 = 1282 and the right one, w pixels further, to (640 + 320 + 1) * 2 = 1922.
            yuyv[(size_t(y) * 2 * w + x) * 2] = left.at<uint8_t>(y, x);
            yuyv[(size_t(y) * 2 * w + w + x) * 2] = right.at<uint8_t>(y, x);
        }

    std::ifstream file(std::string(VANTORIX_EXAMPLES_DIR) + "/depth-from-stereo-config.json");
    std::stringstream config;
    config << file.rdbuf();

    // Declared before the front end, which keeps a pointer to it: locals are destroyed in reverse
    // order, so the waiter outlives the object that calls it, on the early returns too.
    DepthWaiter waiter;
    QV::DepthFromStereo depth;
    // Callbacks and configuration are set before init(), and the raw frame follows init(). The
    // callback has to be connected before the raw frame goes in, or the notice that the
    // rectification data is ready could be missed.
    depth.connectCallbacksInterface(&waiter);
    depth.setDepthFromStereoConfig(config.str().c_str(), false);
    depth.init(true);
    VL::MultiCameraColorFrame raw;
    depth.createMCCFFromRawYUYVBuffer(raw, yuyv.data(), int(yuyv.size()), 0, 1.0, pinholes, fisheyes,
                                      extrinsics, poses, false);

    // The pair is rectified already: post it as grey cameras of the rectified pinhole camera.
    const float zeros[2] = {0, 0};
    VL::WhiteBalanceGains gains[2];
    // The sample buffers point straight into the two matrices, so these must outlive the call.
    // total() counts elements, which equals bytes here because the matrices have one 8-bit
    // channel.
    VL::SampleBuffer samples[2] = {{left.data, int32_t(left.total())}, {right.data, int32_t(right.total())}};
    const double timestamps[2] = {1.0, 1.0}, exposures[2] = {0.01, 0.01};
    VL::MultiCameraColorFrame frame;
    VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheyes, extrinsics, zeros, zeros, gains,
                                                samples, "grey", timestamps, timestamps, exposures, 0);
    // The pair is posted at full size with a factor of 1 and an identity pose, so the expected
    // result has w * h points and their coordinates are relative to the camera.
    depth.enqueueAllDataForFullProcessing(frame, VL::Matrix4::identity(), 1, VL::Matrix4(), VL::Matrix4());
    const bool delivered = waiter.wait();
    depth.destroy();
    // Three separate ways to fail: nothing arrived in time, the front end reported a status other
    // than 0, or the number of floats is not 320 * 240 * 3 = 230400.
    if (!delivered || waiter.status != 0 || waiter.points.size() != size_t(w) * h * 3) {
        KV_LOG_ERROR("no depth was delivered (status %d)", waiter.status);
        return false;
    }

    // Distance along the camera's axis (the application's cameras look along -z), colour-coded.
    cv::Mat picture(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat metres(h, w, CV_32FC1, cv::Scalar(0));
    int withDepth = 0;
    for (int i = 0; i < w * h; ++i) {
        const float z = -waiter.points[size_t(i) * 3 + 2];
        // Points without depth come as NaN. They are skipped and keep the 0 that metres was filled
        // with, which marks them for the blackening below.
        if (std::isnan(z)) continue;
        metres.at<float>(i / w, i % w) = z;
        ++withDepth;
    }
    cv::Mat scaled;
    // 1.5 m maps to 255, so the box at 0.32 m becomes about 54, and anything beyond 1.5 m
    // saturates at 255. Inverting the value before the colour map puts near points at the red end
    // and far ones at the blue end.
    metres.convertTo(scaled, CV_8UC1, 255.0 / 1.5);
    cv::applyColorMap(255 - scaled, picture, cv::COLORMAP_JET);
    // Without this, pixels with no depth would be 0, inverted to 255, and so look like the nearest
    // points of all.
    picture.setTo(cv::Scalar(0, 0, 0), metres == 0);
    const std::string png = kv::joinPathComponents({folder, "stereo-depth.png"});
    const bool saved = cv::imwrite(png, picture);
    // Row 125, column 170 lies inside the box in left-image coordinates, so the value to expect in
    // the log is about 0.32 m.
    KV_LOG_INFO("depth            %d of %d points with depth, box at %.2f m, saved as %s", withDepth, w * h,
                metres.at<float>(125, 170), png.c_str());
    return saved;
}

// The stand-in tracking service's fisheye stereo pair through the session: its first frame gives
// the depth front end the rectification data, the pair is rectified and quartered as the headset
// does before matching, and the delivered depth is saved as a colour picture.
bool standInStereoDepth(const std::string& folder) {
    const std::string scope = "demodepth" + std::to_string(getpid());
    // Set before the service is launched and before the session connects, so that both sides use
    // the same names. The last argument overwrites the value an earlier step left in the
    // environment; the process id keeps parallel runs of the demo apart.
    setenv(kv::platform::kObjectNamespaceVariable, scope.c_str(), 1);
    const std::string service = std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin";
    auto standIn = std::make_unique<standin::Launcher>(service, std::vector<std::string>{"--demo"});
    if (!standIn->start()) return false;
    QV::XRSession session;
    VL::setConsoleLoggingVerbosity(2);
    QV::XRSessionSettings settings;
    VL::MultiCameraColorFrame pair;
    QV::XRPose pose;
    // A chain of && in which a request is sent only if those before it succeeded. The camera count
    // comes last because it means something only once the pair has been read.
    bool ok =
        session.connectToServer([] {}) == QV::XRStatusSuccess &&
        session.startTracking(settings) == QV::XRStatusSuccess &&
        session.readLastStereoPair(pair, 0, VL::OwnImage) == QV::XRStatusSuccess &&
        session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0) == QV::XRStatusSuccess &&
        pair.getNumberOfCameras() >= 2;
    // The shutdown runs whether or not the reads succeeded: client first, then the service, then
    // the named objects both were using. The pair is still read further down with the service
    // gone, so it has to hold its own pixels, which is what OwnImage asks for.
    session.disconnectFromServer();
    standIn.reset();
    standin::removeObjectsOfScope(scope);
    if (!ok) {
        KV_LOG_ERROR("stand-in depth   no stereo pair from the service");
        return false;
    }

    // The pair as the headset's raw buffer: both luma planes side by side as YUYV, with the
    // cameras' calibration.
    const kv::MultiCameraColorFrame& cameras = *pair.that()->frame;
    const int w = pair.width(0), h = pair.height(0);
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    VL::Matrix4 poses[2];
    std::vector<uint8_t> yuyv(size_t(w) * h * 4, 128);
    for (int i = 0; i < 2; ++i) {
        const kv::CameraImageInfo& info = cameras.camera(i)->info;
        const kv::KBIntrinsicsBlock& kb = info.kbIntrinsics;
        fisheyes[i].setKBIntrinsics(kb.fx, kb.fy, kb.cx, kb.cy, kb.k1, kb.k2, kb.k3, kb.k4, kb.width,
                                    kb.height);
        const kv::ExtrinsicsValues& e = info.extrinsics;
        extrinsics[i].setExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
        poses[i].fromExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
        const kv::GrayCameraImage& luma = cameras.camera(i)->image->luma;
        // The bounds stop at whichever is smaller, the common size taken from camera 0 or this
        // camera's own luma plane; what is not covered stays at 128. The index is the one used in
        // depthFromStereo, with camera 1 moved right by w pixels.
        for (int y = 0; y < h && y < luma.height; ++y)
            for (int x = 0; x < w && x < luma.width; ++x)
                yuyv[(size_t(y) * 2 * w + size_t(i) * w + x) * 2] = luma.row(y)[x];
    }

    DepthWaiter waiter;
    QV::DepthFromStereo depth;
    depth.connectCallbacksInterface(&waiter);
    depth.setDepthFromStereoConfig(R"({"sparseDepthCleaningAlgo": "None", "postprocessingFilter": "None"})",
                                   false);
    depth.init(true);
    VL::MultiCameraColorFrame frame;
    depth.createMCCFFromRawYUYVBuffer(frame, yuyv.data(), int(yuyv.size()), 0, pair.timestamp(0), pinholes,
                                      fisheyes, extrinsics, poses, false);
    // The outcome of the raw-buffer call is judged by the frame it filled: fewer than two cameras
    // means there is no pair to rectify.
    if (frame.getNumberOfCameras() < 2) {
        KV_LOG_ERROR("stand-in depth   the raw pair did not make a frame");
        return false;
    }
    // The focal length multiplier is asked of the front end itself so that the rectified pair fits
    // the rectification data it derived from the same calibration. Rectification comes first, then
    // the 4x4 reduction, and the factor of 4 passed with the frame has to agree with that
    // reduction.
    const double scale = depth.getPhToKbFocalLengthMultiplier();
    frame.convertKBToPH(true, true, scale, false, false);
    frame.downsample4x4InPlace(true);
    depth.enqueueAllDataForFullProcessing(frame, pose.worldFromCamera, 4, VL::Matrix4(), VL::Matrix4());
    const bool delivered = waiter.wait();
    depth.destroy();
    const int gw = w / 4, gh = h / 4;
    // The reduced pair gives one point per 4x4 block, hence gw * gh * 3 floats. Unlike in
    // depthFromStereo, the status is logged but does not decide the result.
    if (!delivered || waiter.points.size() != size_t(gw) * gh * 3) {
        KV_LOG_ERROR("stand-in depth   no depth was delivered (status %d)", waiter.status);
        return false;
    }
    // Distance from the camera, colour-coded up to 4 m.
    const VL::Vector3<float> eye = pose.worldFromCamera.translation();
    cv::Mat metres(gh, gw, CV_32FC1, cv::Scalar(0));
    int withDepth = 0;
    for (int i = 0; i < gw * gh; ++i) {
        const float* p = &waiter.points[size_t(i) * 3];
        if (std::isnan(p[0])) continue;
        metres.at<float>(i / gw, i % gw) =
            std::sqrt((p[0] - eye.x) * (p[0] - eye.x) + (p[1] - eye.y) * (p[1] - eye.y) +
                      (p[2] - eye.z) * (p[2] - eye.z));
        ++withDepth;
    }
    cv::Mat scaled, picture;
    // 4 m maps to 255, which is 63.75 per metre: a point 1 m away becomes 64, and anything beyond
    // 4 m saturates.
    metres.convertTo(scaled, CV_8UC1, 255.0 / 4.0);
    cv::applyColorMap(255 - scaled, picture, cv::COLORMAP_JET);
    picture.setTo(cv::Scalar(0, 0, 0), metres == 0);
    const std::string png = kv::joinPathComponents({folder, "stand-in-stereo-depth.png"});
    KV_LOG_INFO("stand-in depth   status %d, %d of %d points with depth, saved as %s", waiter.status,
                withDepth, gw * gh, png.c_str());
    return cv::imwrite(png, picture);
}

// The stand-in's stereo pairs and camera 0's poses through the session into the room-layout
// front end, as an application hands them over: the front end's raw-from-rectified transform is
// asked for while the first frame still holds its fisheye cameras, every pair is converted to
// rectified pinhole cameras, and each goes in with the pose of its rectified camera 0 at the
// pair's capture time. The service's world has y up, the front end's y down: the poses are turned
// half a turn about x on the way in. Prints the ground plane found, how far it lies from the
// scene's floor and the frame it first appeared with; fails without ground or more than 2 cm off.
bool standInRoomLayout() {
    const std::string scope = "demolayout" + std::to_string(getpid());
    setenv(kv::platform::kObjectNamespaceVariable, scope.c_str(), 1);
    const std::string service = std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin";
    auto standIn = std::make_unique<standin::Launcher>(service, std::vector<std::string>{"--demo"});
    if (!standIn->start()) return false;
    QV::XRSession session;
    VL::setConsoleLoggingVerbosity(2);
    QV::XRSessionSettings settings;
    bool ok = session.connectToServer([] {}) == QV::XRStatusSuccess &&
              session.startTracking(settings) == QV::XRStatusSuccess;
    // Becomes diag(1, -1, -1), which takes the point (1, 2, 3) to (1, -2, -3). Two axes change
    // sign and not just y, because flipping a single axis would be a mirroring and no longer a
    // rotation.
    VL::Matrix4 yDownFromYUp = VL::Matrix4::identity();
    yDownFromYUp.atRowCol(1, 1) = -1.0f;
    yDownFromYUp.atRowCol(2, 2) = -1.0f;
    // The rectified cameras keep the fisheyes' focal length, and with it the resolution at the centre.
    const double focalScale = 1.0;
    QV::RoomLayoutEstimation layout;
    // NaN until the first accepted pair sets it, so a pose computed without it would show itself
    // as NaN and not pass for a real one.
    VL::Matrix4 rawFromRectified = VL::Matrix4::nan();
    // frames counts the pairs handed over; first is the index of the pair with which the ground
    // appeared, and -1 means that it has not appeared yet.
    int frames = 0, first = -1;
    double lastTime = -1.0;
    VL::Vector4 ground = layout.getGroundPlaneEquationInWorld(), firstGround = ground;
    // A few seconds at most; a second more once the ground is there, to see it settle.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Ends on a failed pose request, after 8 seconds, or 30 pairs after the ground appeared. With
    // first = 12 the loop stops once frames reaches 43, that is after pairs 13 to 42 have
    // followed.
    while (ok && std::chrono::steady_clock::now() < end && !(first >= 0 && frames > first + 30)) {
        VL::MultiCameraColorFrame pair;
        QV::XRPose pose;
        // No pair yet, or the same pair as last time, is not a failure: the loop sleeps 5 ms and
        // asks again. Without the timestamp test one pair would be fed to the estimator
        // repeatedly, as the loop runs faster than the camera.
        if (session.readLastStereoPair(pair, 0, VL::OwnImage) != QV::XRStatusSuccess ||
            pair.getNumberOfCameras() < 2 || pair.timestamp(0) == lastTime) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        lastTime = pair.timestamp(0);
        // The pose is requested for the pair's own capture time and must carry exactly that
        // timestamp. A pose from another moment would shift the observed points, so a mismatch
        // ends the step as a failure.
        ok = session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, lastTime) ==
                 QV::XRStatusSuccess &&
             pose.timestamp == lastTime;
        if (!ok) break;
        if (frames == 0) rawFromRectified = layout.getRawLeftCameraFromRectifiedLeftCamera(pair);
        pair.convertKBToPH(true, true, focalScale, false, false);
        // The product reads from right to left: rectified camera to raw camera, raw camera to the
        // service's y-up world, and that world to the y-down one the front end expects.
        layout.provideFrameAndPose(pair, yDownFromYUp * pose.worldFromCamera * rawFromRectified);
        ground = layout.getGroundPlaneEquationInWorld();
        // A NaN x component means that no ground has been found. The first valid plane is kept
        // apart from the current one, so the log can show how much the estimate improved after it
        // appeared.
        if (first < 0 && !std::isnan(ground.x)) {
            first = frames;
            firstGround = ground;
        }
        ++frames;
    }
    session.disconnectFromServer();
    standIn.reset();
    standin::removeObjectsOfScope(scope);
    if (first < 0) {
        KV_LOG_ERROR("room layout      %d stereo frames, no ground plane found", frames);
        return false;
    }
    // The error is in metres, so it is multiplied by 1000 for the log and held against 0.02, the 2
    // cm limit, at the end. The tilt is reported but does not affect the result.
    const double error = standin::DemoScene::floorHeightError(ground.x, ground.y, ground.z, ground.w);
    const double tilt = standin::DemoScene::floorTiltDegrees(ground.x, ground.y, ground.z);
    KV_LOG_INFO(
        "room layout      %d stereo frames; the ground plane first appeared with frame %d, %.1f mm from the "
        "floor",
        frames, first,
        1000.0 *
            standin::DemoScene::floorHeightError(firstGround.x, firstGround.y, firstGround.z, firstGround.w));
    KV_LOG_INFO(
        "room layout      ground plane (%.4f, %.4f, %.4f, %.4f): %.1f mm from the true floor %.3f m below "
        "the "
        "origin, tilted %.2f degrees",
        double(ground.x), double(ground.y), double(ground.z), double(ground.w), 1000.0 * error,
        -double(standin::DemoScene::kFloorHeight), tilt);
    return ok && std::fabs(error) <= 0.02;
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
    // The mutex, condition variable and counter are declared before the session because its
    // reconnect callback refers to them. Being destroyed after it, they are still there if the
    // callback runs while the session shuts down.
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
    // Testing ok in the loop condition ends the loop at the first failed read, so a failure costs
    // no further requests.
    for (int i = 0; ok && i < 3; ++i) {
        QV::XRPose pose;
        ok = session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0) ==
             QV::XRStatusSuccess;
        KV_LOG_INFO("session          pose at %.3f s: %s", pose.timestamp,
                    describe(pose.worldFromCamera).c_str());
    }
    QV::PerformanceMetrics metrics;
    // Metrics are informative here: they are logged and do not influence the result of the step.
    session.getCurrentMetrics(metrics);
    KV_LOG_INFO("session          metrics: %u metric requests, %u requests, %u replies", metrics.values[0],
                metrics.values[1], metrics.values[2]);
    VL::ColorFrame frame;
    const std::string png = folder + "/camera.png";
    // From here on each request is guarded by ok, so after a failure the rest are skipped. The log
    // lines between them still run and then show the frames as they were constructed.
    ok = ok && session.readLastVisibleFrame(frame, 0) == QV::XRStatusSuccess &&
         frame.saveImageToPngFile(png.c_str());
    KV_LOG_INFO("session          %dx%d camera frame saved as %s", frame.width(), frame.height(),
                png.c_str());
    VL::MultiCameraColorFrame pair;
    ok = ok && session.readLastStereoPair(pair, 0, VL::OwnImage) == QV::XRStatusSuccess;
    for (int camera = 0; ok && camera < pair.getNumberOfCameras(); ++camera) {
        const std::string path = folder + "/stereo-" + std::to_string(camera) + ".png";
        ok = pair.getColorFrame(camera).saveImageToPngFile(path.c_str());
        KV_LOG_INFO("session          stereo camera %d (%dx%d fisheye) saved as %s", camera,
                    pair.width(camera), pair.height(camera), path.c_str());
    }
    VL::DepthFrame depth;
    const std::string depthPng = folder + "/depth.png";
    // The millimetre values are floats handed over as raw bytes, so size and row stride are in
    // bytes at four per pixel. A 320 x 240 frame would need 307200 bytes with a stride of 1280.
    ok = ok && session.readLastDepthFrame(depth, 0) == QV::XRStatusSuccess &&
         kv::saveDepthPixelsAsPng16(depthPng, reinterpret_cast<const uint8_t*>(depth.depthInMillimeters()),
                                    4ull * depth.width() * depth.height(), depth.width(), depth.height(),
                                    4ll * depth.width());
    KV_LOG_INFO("session          %dx%d depth frame (millimetres) saved as %s", depth.width(), depth.height(),
                depthPng.c_str());
    VL::Mesh room, floor;
    session.getRoomLayout(room, floor);
    // The floor's height is read from its first vertex, as y points up in the service's world. An
    // empty floor mesh has no such vertex and is logged as NaN.
    KV_LOG_INFO("session          room layout: %d faces, floor at %.2f m", room.numberOfMeshFaces(),
                floor.numberOfMeshVertices() ? floor.meshVertices()[0].y : NAN);

    KV_LOG_INFO("session          restarting the service");
    standIn.reset();
    standin::removeObjectsOfScope(scope);
    // A service back before the session's next presence check is never seen gone, and so never
    // restored: the new one starts once the session has let go of the old one.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 10 ms until the session no longer counts itself as running, for at most 5
    // seconds. Running out of time is not a failure in itself; the wait for the reconnect below
    // decides.
    while (kv::mutableClientActivity().isRunningInThisProcess() && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    standIn = std::make_unique<standin::Launcher>(service, std::vector<std::string>{"--demo"});
    // If the step has already failed, the new service is not started at all, since the checks that
    // need it are skipped as well.
    if (ok && !standIn->start()) {
        KV_LOG_ERROR("session          the service did not start again: \"%s\"",
                     standIn->readyLine().c_str());
        ok = false;
    }
    {
        // The lock is confined to this block. Holding it through the requests and the disconnect
        // below would block a reconnect callback that arrives in the meantime.
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also accepts a reconnect that happened before the wait began. With ok
        // already false the wait is skipped, and the run does not lose 10 seconds.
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

// A stereo pair from a synthetic side-by-side YUYV buffer: built, turned into rectified pinhole
// cameras, stored as a tagged record with H.264 payloads and read back.
bool stereoPair() {
    const int w = 320, h = 240;
    std::vector<uint8_t> yuyv(size_t(2 * w * 2) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 2 * w; ++x) {
            // A row is 2 * w pixels of two bytes, 1280 bytes here, so pixel (1, 1) starts at 1280
            // + 2 = 1282.
            uint8_t* pixel = &yuyv[size_t(y) * size_t(4 * w) + size_t(2 * x)];
            // Taking x modulo w gives both halves the same picture: x = 10 and x = 330 in row 5
            // both yield 40 + (10 + 10) % 170 = 60. The values stay between 40 and 209.
            pixel[0] = uint8_t(40 + (x % w + 2 * y) % 170);
            // In YUYV the second byte of a pixel alternates between the two chroma components:
            // even pixels carry U, here 110, and odd ones V, here 150, which tints the whole
            // picture evenly.
            pixel[1] = x % 2 ? 150 : 110;
        }
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    VL::WhiteBalanceGains gains[2];
    for (int i = 0; i < 2; ++i)
        fisheyes[i].setKBIntrinsics(130.f, 130.f, 160.f, 120.f, 0.01f, 0.f, 0.f, 0.f, w, h);
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    extrinsics[1].setExtrinsics(0.064f, 0, 0, 0, 0, 0, 1);
    const float zeros[2] = {0, 0};
    const double times[2] = {1.0, 1.0}, exposures[2] = {0.004, 0.004};
    // One buffer holds both views side by side, so a single sample is passed for two cameras,
    // whereas depthFromStereo passes one grey buffer for each. It points into yuyv without
    // copying.
    const VL::SampleBuffer sample{yuyv.data(), int32_t(yuyv.size())};
    VL::MultiCameraColorFrame frame;
    if (!VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheyes, extrinsics, zeros, zeros,
                                                     gains, &sample, "korvo_yuyv", times, times, exposures,
                                                     0))
        return false;
    frame.convertKBToPH(true, true, 0.6, false, true);
    const VL::Intrinsics rectified = frame.getColorFrame(0).intrinsics();

    kv::MultiCameraColorFrame& cameras = *frame.that()->frame;
    // One entry per camera, with the stream number equal to the camera's index, so that the two
    // views are encoded as separate streams.
    std::vector<kv::ImageCodecSettings> h264(2);
    for (int i = 0; i < 2; ++i) {
        h264[size_t(i)].stream = i;
        h264[size_t(i)].mode = 0;
    }
    kv::MemoryBlockBuffer record;
    // An exception from the encoding is turned into a logged failure of this step, so that it does
    // not end the whole tour.
    try {
        cameras.serialize(record, h264);
    } catch (const std::exception& e) {
        KV_LOG_ERROR("stereo pair      not encoded: %s", e.what());
        return false;
    }
    kv::MultiCameraColorFrame read;
    std::vector<kv::ColorPayloadRange> decoders;
    // Reading starts at offset 0, so the returned end offset equals the record's size exactly when
    // the whole record was consumed. The result of the function depends on that and on both
    // payload flags.
    const uint64_t end = read.deserialize(kv::byteBufferView(record.data(), record.size()), 0, decoders);
    // The camera count is tested first because the entries for cameras 0 and 1 are indexed right
    // after it.
    const bool decoded = read.cameraCount == 2 && decoders[0].flag && decoders[1].flag;
    KV_LOG_INFO(
        "stereo pair      2 x %dx%d fisheye, rectified to fx %.1f cx %.1f; H.264 record %llu bytes, "
        "read back %s",
        w, h, rectified.fx, rectified.cx, static_cast<unsigned long long>(record.size()),
        decoded && end == record.size() ? "whole" : "incomplete");
    return decoded && end == record.size();
}

// The remote multi-view depth filter against the stand-in inference server (a wall 2 m ahead): a
// camera stepping sideways, and which past views get their depth back.
bool remoteMultiviewDepth(const std::string& folder) {
    // The plane is given as a normal (0, 0, 1) and a distance of 2, the wall straight ahead of the
    // camera. The server has to be started before its endpoint is asked for below.
    standin::InferenceServer server({"--time-cap", "60", "--plane", "0", "0", "1", "2"});
    if (!server.start()) return false;
    std::string error;
    // The JSON sets the frame step; name, server address and cache folder are filled in by hand
    // afterwards, before the stage is built from the finished settings.
    kv::RemoteMultiviewDepthSettings settings(kv::Json::parse("{\"computeDepthFrameStep\": 1}", error));
    settings.name = "demo";
    settings.serverAddress = server.endpoint();
    settings.cacheFolderPath = folder + "/multiview-cache";
    kv::RemoteMultiviewDepthStage stage(settings);
    int delivered = 0;
    for (int n = 0; n < 8; ++n) {
        auto image = std::make_shared<kv::RgbCameraImage>();
        image->allocate(160, 120);
        // Fills the whole image with one grey level that rises by 10 per frame, from 100 to 170,
        // so the views differ in brightness but have no texture.
        std::memset(image->pixels.data, 100 + 10 * n, image->pixels.size);
        image->info.intrinsics = VL::Intrinsics(160, 120, 120.0f, 120.0f, 80.0f, 60.0f, 0, 0, 0, 0, 0);
        image->info.presentationTimestamp = 0.1 * n;
        image->info.cameraModelCode = 3;
        image->info.exposureDuration = 0.0;
        kv::Affine3x4 pose, stereo;
        pose.setIdentity();
        // Entry 9 is the x translation of the column-wise 3x4 matrix. The camera moves 0.15 m per
        // frame, from 0 to 1.05 m over the eight frames, which gives the stage views with a
        // baseline between them.
        pose.m[9] = 0.15f * n;
        stereo.setIdentity();
        stereo.m[9] = -0.064f;
        std::vector<kv::MultiviewDepthResult> results;
        // The same image serves as both views of the pair. The results vector is new for each
        // frame, so what it holds afterwards came from this call, although it may describe earlier
        // views.
        stage.compute(image, image, pose, stereo, results);
        for (const kv::MultiviewDepthResult& r : results) {
            // The stride is in bytes, so it is applied to the byte pointer before the cast; the
            // column is added after it, in floats. Row 60 and column 80 are the middle of the 160
            // x 120 image.
            const float* centre =
                reinterpret_cast<const float*>(r.depth->pixels.data + 60 * r.depth->stride) + 80;
            // The position comes from the result's own pose and not from the current frame: 0.30
            // m, for example, belongs to the view taken at n = 2, whichever frame delivers it.
            KV_LOG_INFO(
                "multi-view depth frame %d: depth of the view at %.2f m (t = %d ms), %.0f mm at its centre",
                n, r.pose.m[9], r.timeKeyMs, *centre);
            ++delivered;
        }
        // An empty result is normal while the stage is still gathering views; the step fails only
        // if none of the eight frames brings one back.
        if (results.empty()) KV_LOG_INFO("multi-view depth frame %d: no view ready yet", n);
    }
    return delivered > 0;
}

// Runs the steps one after another and stores each outcome, so a failed step does not keep the
// later ones from running. The exit code is 0 only if all of them succeeded. The steps that use
// the tracking service set the same environment variable for the whole process and therefore must
// not run in parallel.
int main() {
    VL::setConsoleLoggingVerbosity(2);
    VL::setConsoleLoggingToWriteToFile(true);

    const std::string folder = VL::resolveSmartPath("[AppDocuments]/VantorixDemo");
    // A prefix that is still in front means the folder could not be resolved. The path must also
    // be absolute, or the output would land in whatever directory the demo was started from.
    if (folder.rfind("[AppDocuments]", 0) == 0 || folder.front() != '/' || !VL::createDirectories(folder)) {
        std::fprintf(stderr, "no documents folder to write to (is HOME set?)\n");
        return 1;
    }

    const VL::Matrix4 pose = poses();
    // The pose logs are written only if the tagged record came through, since && skips the second
    // call after a failure.
    const bool recordOk = taggedRecord(pose, folder) && poseLogs(pose, folder);
    const bool frameOk = colourFrame(folder);
    const bool depthFrameOk = depthFrame(folder);
    const bool meshOk = texturedMesh(folder);
    const bool calibrationOk = calibration();
    const bool depthOk = depthFromStereo(folder);
    const bool sessionOk = trackingSession(folder);
    const bool standInDepthOk = standInStereoDepth(folder);
    const bool roomLayoutOk = standInRoomLayout();
    const bool boxDepthOk = boxDepth(folder);
    const bool multiviewOk = remoteMultiviewDepth(folder);
    const bool stereoOk = stereoPair();

    KV_LOG_INFO("debug log file   %s", kv::debugLogFilePath().c_str());
    return recordOk && frameOk && depthFrameOk && meshOk && calibrationOk && depthOk && sessionOk &&
                   standInDepthOk && roomLayoutOk && boxDepthOk && multiviewOk && stereoOk
               ? 0
               : 1;
}
