#include "demo_scene.h"

#include "QV/XRContainers.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace standin {

namespace {

struct V3 {
    float x, y, z;
};

V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator*(float s, V3 a) {
    return {s * a.x, s * a.y, s * a.z};
}

// Camera to world: rotation columns (the camera's axes in the world) and the position.
struct CameraPose {
    V3 right, down, forward, position;

    V3 toWorld(V3 d) const { return d.x * right + d.y * down + d.z * forward; }
};

CameraPose cameraPoseAt(double time, float sideOffset) {
    const double angle = DemoScene::kAngularSpeed * time;
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    CameraPose pose;
    // Looking along the circle's tangent, level with the floor.
    pose.forward = {-s, 0.f, c};
    pose.down = {0.f, -1.f, 0.f};
    pose.right = {-c, 0.f, -s};  // down x forward
    pose.position =
        V3{DemoScene::kCircleRadius * c, 0.f, DemoScene::kCircleRadius * s} + sideOffset * pose.right;
    return pose;
}

// Distance along a ray from inside the box to its wall, and the point hit.
float hitRoom(V3 origin, V3 direction, V3& hit) {
    float t = 1e9f;
    const float lows[3] = {-DemoScene::kRoomHalfWidth, DemoScene::kFloorHeight, -DemoScene::kRoomHalfWidth};
    const float highs[3] = {DemoScene::kRoomHalfWidth, DemoScene::kCeilingHeight, DemoScene::kRoomHalfWidth};
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (d[axis] > 1e-9f) t = std::min(t, (highs[axis] - o[axis]) / d[axis]);
        if (d[axis] < -1e-9f) t = std::min(t, (lows[axis] - o[axis]) / d[axis]);
    }
    hit = origin + t * direction;
    return t;
}

// A checkerboard of 0.5 m squares on every surface, the floor darker than the walls.
uint8_t textureAt(V3 p) {
    const auto cell = [](float v) { return static_cast<int>(std::floor(v * 2.f)); };
    const bool onFloor = p.y < DemoScene::kFloorHeight + 1e-3f;
    const int parity = (cell(p.x) + cell(p.y) + cell(p.z)) & 1;
    return static_cast<uint8_t>(onFloor ? (parity ? 40 : 110) : (parity ? 150 : 230));
}

std::shared_ptr<kv::ColorFrameData> newFrame(const kv::CameraImageInfo& info) {
    auto frame = std::make_shared<kv::ColorFrameData>();
    frame->image->resize(info.intrinsics.width, info.intrinsics.height);
    frame->setCameraImageInfo(info);
    kv::setNeutralChroma(*frame->image);
    return frame;
}

std::vector<unsigned char> colorRecord(const kv::ColorFrameData& frame) {
    std::vector<unsigned char> bytes(kv::writeColorFrameToSharedMemory(frame, nullptr, 0, VL::OwnImage));
    kv::writeColorFrameToSharedMemory(frame, bytes.data(), bytes.size(), VL::OwnImage);
    return bytes;
}

std::vector<unsigned char> headAndMatrix(uint64_t total) {
    std::vector<unsigned char> bytes(72);
    std::memcpy(bytes.data(), &total, 8);
    const VL::Matrix4 identity = VL::Matrix4::identity();
    std::memcpy(bytes.data() + 8, identity.data(), 64);
    return bytes;
}

template <class Item>
void appendItem(std::vector<unsigned char>& bytes, const Item& item) {
    unsigned char* none = nullptr;
    const size_t at = bytes.size();
    bytes.resize(at + QV::writeToBufferAndAdvance(item, none));
    unsigned char* cursor = bytes.data() + at;
    QV::writeToBufferAndAdvance(item, cursor);
}

struct BoxMesh {
    std::vector<VL::Vector3<float>> vertices, normals;
    std::vector<uint32_t> indices;
};

// The room's inside: six faces of two triangles, normals pointing into the room.
BoxMesh roomBox() {
    const float w = DemoScene::kRoomHalfWidth, lo = DemoScene::kFloorHeight, hi = DemoScene::kCeilingHeight;
    BoxMesh box;
    const auto face = [&box](VL::Vector3<float> a, VL::Vector3<float> b, VL::Vector3<float> c,
                             VL::Vector3<float> d, VL::Vector3<float> n) {
        const uint32_t first = static_cast<uint32_t>(box.vertices.size());
        for (const auto& v : {a, b, c, d}) {
            box.vertices.push_back(v);
            box.normals.push_back(n);
        }
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) box.indices.push_back(first + i);
    };
    face({-w, lo, -w}, {-w, lo, w}, {w, lo, w}, {w, lo, -w}, {0, 1, 0});
    face({-w, hi, -w}, {w, hi, -w}, {w, hi, w}, {-w, hi, w}, {0, -1, 0});
    face({-w, lo, -w}, {w, lo, -w}, {w, hi, -w}, {-w, hi, -w}, {0, 0, 1});
    face({-w, lo, w}, {-w, hi, w}, {w, hi, w}, {w, lo, w}, {0, 0, -1});
    face({-w, lo, -w}, {-w, hi, -w}, {-w, hi, w}, {-w, lo, w}, {1, 0, 0});
    face({w, lo, -w}, {w, lo, w}, {w, hi, w}, {w, hi, -w}, {-1, 0, 0});
    return box;
}

QV::MeshSharedMemoryContainer surfaceOf(BoxMesh& box) {
    QV::MeshSharedMemoryContainer container;
    container.numVertices = static_cast<int32_t>(box.vertices.size());
    container.vertices = box.vertices.data();
    container.numNormals = static_cast<int32_t>(box.normals.size());
    container.normals = box.normals.data();
    container.numIndices = static_cast<int32_t>(box.indices.size());
    container.indices = box.indices.data();
    return container;
}

}  // namespace

QV::XRPose DemoScene::poseAt(double time) {
    const CameraPose camera = cameraPoseAt(time, 0.f);
    QV::XRPose pose;
    pose.timestamp = time;
    pose.status.trackingState = 2;
    pose.status.trackingConfidence = 1.f;
    pose.status.mapId = 1;
    VL::Matrix4& m = pose.worldFromCamera;
    const V3 columns[4] = {camera.right, camera.down, camera.forward, camera.position};
    for (int c = 0; c < 4; ++c) {
        m.atRowCol(0, c) = columns[c].x;
        m.atRowCol(1, c) = columns[c].y;
        m.atRowCol(2, c) = columns[c].z;
        m.atRowCol(3, c) = c == 3 ? 1.f : 0.f;
    }
    return pose;
}

VL::Intrinsics DemoScene::colorIntrinsics() {
    return VL::Intrinsics(kWidth, kHeight, 500.f, 500.f, 320.f, 240.f, 0, 0, 0, 0, 0);
}

VL::Intrinsics DemoScene::depthIntrinsics() {
    return VL::Intrinsics(kDepthWidth, kDepthHeight, 250.f, 250.f, 160.f, 120.f, 0, 0, 0, 0, 0);
}

std::vector<unsigned char> DemoScene::colorFrameContainer(double time) {
    kv::CameraImageInfo info;
    info.intrinsics = colorIntrinsics();
    info.presentationTimestamp = time;
    info.arrivalTimestamp = time;
    info.cameraModelCode = 0;
    auto frame = newFrame(info);
    // A diagonal pattern that moves with time, so that successive frames differ.
    const int shift = static_cast<int>(std::fmod(time * 60.0, 256.0));
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = frame->image->luma.row(y);
        for (int x = 0; x < kWidth; ++x) row[x] = static_cast<uint8_t>(((x + y + shift) / 16 % 2) ? 200 : 60);
    }
    const std::vector<unsigned char> record = colorRecord(*frame);
    std::vector<unsigned char> bytes = headAndMatrix(record.size() + 72);
    bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

std::vector<unsigned char> DemoScene::stereoPairContainer(double time, uint64_t& reportedSize) {
    std::vector<std::vector<unsigned char>> records;
    for (int camera = 0; camera < 2; ++camera) {
        const float side = camera == 0 ? -0.5f * kStereoBaseline : 0.5f * kStereoBaseline;
        const CameraPose pose = cameraPoseAt(time, side);
        kv::CameraImageInfo info;
        // The pinhole camera of the same focal length stands for the fisheye's valid intrinsics.
        info.intrinsics = VL::Intrinsics(kWidth, kHeight, kFisheyeFocal, kFisheyeFocal, 0.5f * kWidth,
                                         0.5f * kHeight, 0, 0, 0, 0, 0);
        info.kbIntrinsics = {kFisheyeFocal, kFisheyeFocal, 0.5f * kWidth, 0.5f * kHeight, 0, 0, 0, 0,
                             kWidth,        kHeight};
        // Camera 1 sits the baseline to the right of camera 0, in camera 0's frame.
        info.extrinsics = {camera == 0 ? 0.f : kStereoBaseline, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f};
        info.presentationTimestamp = time;
        info.arrivalTimestamp = time;
        info.cameraModelCode = static_cast<uint8_t>(camera + 1);
        auto frame = newFrame(info);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = frame->image->luma.row(y);
            for (int x = 0; x < kWidth; ++x) {
                const float u = (x + 0.5f - 0.5f * kWidth) / kFisheyeFocal,
                            v = (y + 0.5f - 0.5f * kHeight) / kFisheyeFocal;
                const float theta = std::sqrt(u * u + v * v);
                const float scale = theta > 1e-9f ? std::sin(theta) / theta : 1.f;
                V3 hit;
                hitRoom(pose.position, pose.toWorld({u * scale, v * scale, std::cos(theta)}), hit);
                row[x] = textureAt(hit);
            }
        }
        records.push_back(colorRecord(*frame));
    }
    // The writer's layout: after each record the cursor moves on from its start by the running size.
    uint64_t running = 8;
    std::vector<unsigned char> payload(8);
    const uint64_t count = records.size();
    std::memcpy(payload.data(), &count, 8);
    uint64_t lengthAt = 8;
    for (const auto& record : records) {
        const uint64_t length = record.size();
        payload.resize(std::max<uint64_t>(payload.size(), lengthAt + 8 + length), 0);
        std::memcpy(payload.data() + lengthAt, &length, 8);
        std::memcpy(payload.data() + lengthAt + 8, record.data(), length);
        running += 8 + length;
        lengthAt = lengthAt + 8 + running;
    }
    reportedSize = running + 72;
    std::vector<unsigned char> bytes = headAndMatrix(reportedSize);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<unsigned char> DemoScene::depthFrameContainer(double time) {
    kv::SensorDepthFrameMetadata metadata;
    metadata.sensorIntrinsics = depthIntrinsics();
    metadata.depthIntrinsics = depthIntrinsics();
    metadata.sensorTimestamp = time;
    metadata.timestamp = time;
    metadata.arrivalTimestamp = time;
    metadata.depthFormatCode = 1;
    metadata.sensorKind = 2;  // a depth sensor without shift parameters: the pixels are depth
    const CameraPose pose = cameraPoseAt(time, 0.f);
    const VL::Intrinsics k = depthIntrinsics();
    std::vector<float> depth(static_cast<size_t>(kDepthWidth) * kDepthHeight);
    for (int y = 0; y < kDepthHeight; ++y)
        for (int x = 0; x < kDepthWidth; ++x) {
            V3 hit;
            // Depth along the optical axis: the ray's z component is 1.
            const float t = hitRoom(
                pose.position, pose.toWorld({(x + 0.5f - k.cx) / k.fx, (y + 0.5f - k.cy) / k.fy, 1.f}), hit);
            depth[static_cast<size_t>(y) * kDepthWidth + x] = 1000.f * t;
        }
    // Tagged fields: the metadata, the pixel byte count, the pixels.
    std::vector<unsigned char> payload;
    const auto tag = [&payload](uint32_t id, const void* data, uint32_t length) {
        const size_t at = payload.size();
        payload.resize(at + 8 + length);
        std::memcpy(payload.data() + at, &id, 4);
        std::memcpy(payload.data() + at + 4, &length, 4);
        std::memcpy(payload.data() + at + 8, data, length);
    };
    tag(2, &metadata, kv::SensorDepthFrameMetadata::kByteSize);
    const int32_t byteCount = static_cast<int32_t>(depth.size() * sizeof(float));
    tag(1, &byteCount, 4);
    tag(0, depth.data(), static_cast<uint32_t>(byteCount));
    std::vector<unsigned char> bytes(8);
    const uint64_t total = payload.size() + 8;
    std::memcpy(bytes.data(), &total, 8);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<unsigned char> DemoScene::sparseMap() {
    BoxMesh box = roomBox();
    // The room's twelve edges as lines, its corners as the map points.
    std::vector<VL::Vector3<float>> ends;
    const float w = kRoomHalfWidth, lo = kFloorHeight, hi = kCeilingHeight;
    for (float y : {lo, hi}) {
        const VL::Vector3<float> corners[4] = {{-w, y, -w}, {w, y, -w}, {w, y, w}, {-w, y, w}};
        for (int i = 0; i < 4; ++i) {
            ends.push_back(corners[i]);
            ends.push_back(corners[(i + 1) % 4]);
        }
    }
    for (float x : {-w, w})
        for (float z : {-w, w}) {
            ends.push_back({x, lo, z});
            ends.push_back({x, hi, z});
        }
    QV::MeshSharedMemoryContainer container;
    container.numVertices = 8;
    container.vertices = box.vertices.data();
    container.numLines = static_cast<int32_t>(ends.size() / 2);
    container.lineEndPoints = ends.data();
    std::vector<unsigned char> bytes;
    appendItem(bytes, container);
    return bytes;
}

std::vector<unsigned char> DemoScene::denseMap() {
    BoxMesh box = roomBox();
    std::vector<unsigned char> bytes;
    appendItem(bytes, surfaceOf(box));
    return bytes;
}

std::vector<unsigned char> DemoScene::roomLayout() {
    BoxMesh box = roomBox();
    BoxMesh floor;
    floor.vertices.assign(box.vertices.begin(), box.vertices.begin() + 4);
    floor.normals.assign(box.normals.begin(), box.normals.begin() + 4);
    floor.indices.assign(box.indices.begin(), box.indices.begin() + 6);
    std::vector<unsigned char> bytes;
    appendItem(bytes, surfaceOf(box));
    appendItem(bytes, surfaceOf(floor));
    return bytes;
}

}  // namespace standin
