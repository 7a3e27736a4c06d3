#include "demo_scene.h"

#include "QV/XRContainers.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace standin {

namespace {

// The photograph laid on the floor, and on the walls and the ceiling in lighter tones.
constexpr const char* kPhotoPath = "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";
// Metres of floor that one copy of the photograph covers.
constexpr double kPhotoTile = 1.0;

struct V3 {
    double x, y, z;
};

V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(double s, V3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Camera to world: rotation columns (the camera's axes in the world) and the position.
struct CameraPose {
    V3 right, down, forward, position;

    V3 toWorld(V3 d) const { return d.x * right + d.y * down + d.z * forward; }
};

// Camera 0 walks the circle looking ahead along it and down at the floor, its head swinging in
// pitch and yaw, rolling a little and bobbing with the steps; the position stays on the circle.
CameraPose cameraZeroAt(double time) {
    const double degree = M_PI / 180.0;
    const double cycle = 2.0 * M_PI * time;
    const double angle = DemoScene::kAngularSpeed * time;
    const double pitch =
        (DemoScene::kPitchDegrees + DemoScene::kPitchSwingDegrees * std::sin(cycle / 2.3)) * degree;
    const double yaw = 8.0 * degree * std::sin(cycle / 3.1);
    const double roll = 3.0 * degree * std::sin(cycle / 1.7);
    const double bob = 0.015 * std::sin(cycle / 0.55);
    const V3 ahead{-std::sin(angle + yaw), 0.0, std::cos(angle + yaw)};
    const V3 up{0.0, 1.0, 0.0};
    const V3 forward = std::cos(pitch) * ahead - std::sin(pitch) * up;
    const V3 down = (-std::cos(pitch)) * up - std::sin(pitch) * ahead;
    const V3 right = cross(down, forward);
    CameraPose pose;
    pose.forward = forward;
    pose.right = std::cos(roll) * right + std::sin(roll) * down;
    pose.down = std::cos(roll) * down - std::sin(roll) * right;
    pose.position = {DemoScene::kCircleRadius * std::cos(angle), bob,
                     DemoScene::kCircleRadius * std::sin(angle)};
    return pose;
}

// Camera i from camera 0's pose and its extrinsics (camera i's pose in camera 0's frame).
CameraPose stereoCameraAt(double time, int camera) {
    const CameraPose zero = cameraZeroAt(time);
    const kv::ExtrinsicsValues e = DemoScene::stereoExtrinsics(camera);
    const double x = e.qx, y = e.qy, z = e.qz, w = e.qw;
    const V3 columns[3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                           {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
                           {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};
    CameraPose pose;
    pose.right = zero.toWorld(columns[0]);
    pose.down = zero.toWorld(columns[1]);
    pose.forward = zero.toWorld(columns[2]);
    pose.position = zero.position + zero.toWorld({e.tx, e.ty, e.tz});
    return pose;
}

// Where a ray from inside the box meets its inside: distance along the ray, whether on the floor,
// the face's two coordinates in metres and the cosine between the ray and the face's normal.
struct Hit {
    float t = 1e9f;
    bool floor = false;
    float a = 0.f, b = 0.f;
    float cosine = 1.f;
};

Hit hitRoom(const float origin[3], const float direction[3]) {
    const float lows[3] = {-DemoScene::kRoomHalfWidth, DemoScene::kFloorHeight, -DemoScene::kRoomHalfWidth};
    const float highs[3] = {DemoScene::kRoomHalfWidth, DemoScene::kCeilingHeight, DemoScene::kRoomHalfWidth};
    Hit hit;
    int axis = 1;
    for (int k = 0; k < 3; ++k) {
        float t = 1e9f;
        if (direction[k] > 1e-9f)
            t = (highs[k] - origin[k]) / direction[k];
        else if (direction[k] < -1e-9f)
            t = (lows[k] - origin[k]) / direction[k];
        if (t < hit.t) {
            hit.t = t;
            hit.floor = k == 1 && direction[k] < 0.f;
            axis = k;
        }
    }
    const float p[3] = {origin[0] + hit.t * direction[0], origin[1] + hit.t * direction[1],
                        origin[2] + hit.t * direction[2]};
    // The floor and the ceiling by x and z, the walls by their horizontal coordinate and y.
    hit.a = axis == 0 ? p[2] : p[0];
    hit.b = axis == 1 ? p[2] : p[1];
    hit.cosine = std::fabs(direction[axis]);
    return hit;
}

// The photograph's mipmap: level 0 a square crop of it, each next level half as large.
struct Photo {
    std::vector<cv::Mat> levels;
    double texel = 0;  // metres per texel of level 0

    Photo() {
        cv::Mat image = cv::imread(kPhotoPath, cv::IMREAD_GRAYSCALE);
        if (image.empty()) {
            // Without the samples the floor still gets texture at every scale: noise summed over octaves.
            std::fprintf(stderr, "stand-in: %s not found, the floor gets noise instead\n", kPhotoPath);
            image = cv::Mat(512, 512, CV_32F, cv::Scalar(0));
            cv::RNG random(37);
            for (int size = 512; size >= 4; size /= 2) {
                cv::Mat octave(size, size, CV_32F), grown;
                random.fill(octave, cv::RNG::UNIFORM, 0.0, 1.0);
                cv::resize(octave, grown, image.size(), 0, 0, cv::INTER_CUBIC);
                image += grown;
            }
            cv::normalize(image, image, 20, 235, cv::NORM_MINMAX, CV_8U);
        }
        const int side = std::min(image.rows, image.cols);
        levels.push_back(
            image(cv::Rect((image.cols - side) / 2, (image.rows - side) / 2, side, side)).clone());
        while (levels.back().rows > 2) {
            cv::Mat half;
            cv::pyrDown(levels.back(), half);
            levels.push_back(half);
        }
        texel = kPhotoTile / side;
    }

    // Bilinear within one copy of the photograph, at tile coordinates s, r in [0, 1).
    float bilinear(int level, float s, float r) const {
        const cv::Mat& image = levels[static_cast<size_t>(level)];
        const int n = image.rows;
        const float u = std::min(std::max(s * n - 0.5f, 0.f), n - 1.f);
        const float v = std::min(std::max(r * n - 0.5f, 0.f), n - 1.f);
        const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
        const int x1 = std::min(x0 + 1, n - 1), y1 = std::min(y0 + 1, n - 1);
        const float fx = u - x0, fy = v - y0;
        const uint8_t* top = image.ptr<uint8_t>(y0);
        const uint8_t* bottom = image.ptr<uint8_t>(y1);
        return (1 - fy) * ((1 - fx) * top[x0] + fx * top[x1]) +
               fy * ((1 - fx) * bottom[x0] + fx * bottom[x1]);
    }

    // The surface at face coordinates (a, b) seen with a footprint of that many metres: copies
    // of the photograph, every other one mirrored so that they meet without seams, sampled
    // between the two mipmap levels that bracket the footprint.
    float at(float a, float b, float footprint) const {
        const float ta = a / static_cast<float>(kPhotoTile), tb = b / static_cast<float>(kPhotoTile);
        const float fa = std::floor(ta), fb = std::floor(tb);
        float s = ta - fa, r = tb - fb;
        // The room's coordinates stay within a few metres: the tile numbers are small.
        if (static_cast<int>(fa) & 1) s = 1.f - s;
        if (static_cast<int>(fb) & 1) r = 1.f - r;
        const float top = static_cast<float>(levels.size() - 1);
        const float lod = std::min(std::max(std::log2(footprint / static_cast<float>(texel)), 0.f), top);
        const int fine = std::min(static_cast<int>(lod), static_cast<int>(levels.size()) - 2);
        const float blend = lod - fine;
        return (1 - blend) * bilinear(fine, s, r) + blend * bilinear(fine + 1, s, r);
    }
};

const Photo& photo() {
    static const Photo loaded;
    return loaded;
}

// Per pixel of a fisheye camera: the unit ray through the pixel's centre in the camera's frame
// and the angle one pixel spans there (the larger of the radial and the tangential step).
std::vector<float> fisheyeRays(const kv::KBIntrinsicsBlock& kb) {
    std::vector<float> rays(static_cast<size_t>(kb.width) * kb.height * 4);
    const double k[4] = {kb.k1, kb.k2, kb.k3, kb.k4};
    const double focal = 0.5 * (double(kb.fx) + kb.fy);
    for (int y = 0; y < kb.height; ++y)
        for (int x = 0; x < kb.width; ++x) {
            const double mx = (x + 0.5 - kb.cx) / kb.fx, my = (y + 0.5 - kb.cy) / kb.fy;
            const double distorted = std::sqrt(mx * mx + my * my);
            // Newton on theta (1 + k1 theta^2 + ... + k4 theta^8) = distorted, from theta = distorted.
            double theta = distorted, slope = 1.0;
            for (int i = 0; i < 20; ++i) {
                const double t2 = theta * theta;
                const double value = theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
                slope = 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
                theta -= (value - distorted) / slope;
            }
            const double scale = distorted > 1e-12 ? std::sin(theta) / distorted : 1.0;
            const double radial = 1.0 / (focal * slope);
            const double tangential = distorted > 1e-12 ? std::sin(theta) / (distorted * focal) : radial;
            float* ray = &rays[(static_cast<size_t>(y) * kb.width + x) * 4];
            ray[0] = static_cast<float>(mx * scale);
            ray[1] = static_cast<float>(my * scale);
            ray[2] = static_cast<float>(std::cos(theta));
            ray[3] = static_cast<float>(std::max(radial, tangential));
        }
    return rays;
}

// The luma of a stereo camera at its pose.
void renderFisheye(int camera, const CameraPose& pose, kv::GrayCameraImage& luma) {
    static const std::array<std::vector<float>, 2> rays = {fisheyeRays(DemoScene::fisheyeIntrinsics(0)),
                                                           fisheyeRays(DemoScene::fisheyeIntrinsics(1))};
    const Photo& surface = photo();
    const std::vector<float>& table = rays[static_cast<size_t>(camera)];
    const float origin[3] = {float(pose.position.x), float(pose.position.y), float(pose.position.z)};
    const V3 axes[3] = {pose.right, pose.down, pose.forward};
    float r[3][3];
    for (int c = 0; c < 3; ++c) {
        r[0][c] = float(axes[c].x);
        r[1][c] = float(axes[c].y);
        r[2][c] = float(axes[c].z);
    }
    for (int y = 0; y < DemoScene::kHeight; ++y) {
        uint8_t* row = luma.row(y);
        const float* ray = &table[static_cast<size_t>(y) * DemoScene::kWidth * 4];
        for (int x = 0; x < DemoScene::kWidth; ++x, ray += 4) {
            const float d[3] = {r[0][0] * ray[0] + r[0][1] * ray[1] + r[0][2] * ray[2],
                                r[1][0] * ray[0] + r[1][1] * ray[1] + r[1][2] * ray[2],
                                r[2][0] * ray[0] + r[2][1] * ray[1] + r[2][2] * ray[2]};
            const Hit hit = hitRoom(origin, d);
            const float footprint = hit.t * ray[3] / std::max(hit.cosine, 0.05f);
            const float value = surface.at(hit.a, hit.b, footprint);
            // The floor in the photograph's own tones, the walls and the ceiling lighter.
            const float shade = hit.floor ? value : 110.f + 0.5f * value;
            row[x] = static_cast<uint8_t>(std::min(std::max(shade + 0.5f, 0.f), 255.f));
        }
    }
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
    const CameraPose camera = cameraZeroAt(time);
    QV::XRPose pose;
    pose.timestamp = time;
    pose.status.trackingState = 2;
    pose.status.trackingConfidence = 1.f;
    pose.status.mapId = 1;
    VL::Matrix4& m = pose.worldFromCamera;
    const V3 columns[4] = {camera.right, camera.down, camera.forward, camera.position};
    for (int c = 0; c < 4; ++c) {
        m.atRowCol(0, c) = static_cast<float>(columns[c].x);
        m.atRowCol(1, c) = static_cast<float>(columns[c].y);
        m.atRowCol(2, c) = static_cast<float>(columns[c].z);
        m.atRowCol(3, c) = c == 3 ? 1.f : 0.f;
    }
    return pose;
}

kv::KBIntrinsicsBlock DemoScene::fisheyeIntrinsics(int camera) {
    // Lenses like those of the headset calibration beside the demo.
    if (camera == 0)
        return {278.4f, 278.1f, 319.6f, 241.2f, 0.052f, -0.011f, 0.0023f, -0.0004f, kWidth, kHeight};
    return {279.0f, 278.8f, 321.1f, 239.4f, 0.049f, -0.010f, 0.0021f, -0.0003f, kWidth, kHeight};
}

kv::ExtrinsicsValues DemoScene::stereoExtrinsics(int camera) {
    if (camera == 0) return {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f};
    // Turned by the rotation vector (0.005, 0.0199, 0.0021) rad: toed in a little more than a degree.
    const double w[3] = {0.005, 0.0199, 0.0021};
    const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double s = std::sin(0.5 * angle) / angle;
    return {kStereoBaseline,
            0.0001f,
            -0.0003f,
            static_cast<float>(s * w[0]),
            static_cast<float>(s * w[1]),
            static_cast<float>(s * w[2]),
            static_cast<float>(std::cos(0.5 * angle))};
}

VL::Intrinsics DemoScene::colorIntrinsics() {
    return VL::Intrinsics(kWidth, kHeight, 500.f, 500.f, 320.f, 240.f, 0, 0, 0, 0, 0);
}

VL::Intrinsics DemoScene::depthIntrinsics() {
    return VL::Intrinsics(kDepthWidth, kDepthHeight, 250.f, 250.f, 160.f, 120.f, 0, 0, 0, 0, 0);
}

double DemoScene::stereoFrameTime(double time) {
    // At a frame's own time n / rate the product time * rate can fall just short of n, which
    // would give the frame before: the count is settled against the frame times themselves.
    double n = std::floor(time * kCameraRate);
    if ((n + 1) / kCameraRate <= time)
        n += 1;
    else if (n / kCameraRate > time)
        n -= 1;
    return n / kCameraRate;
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
    std::shared_ptr<kv::ColorFrameData> frames[2];
    for (int camera = 0; camera < 2; ++camera) {
        kv::CameraImageInfo info;
        // A fisheye camera's pinhole intrinsics are the identity of its size, as a calibration
        // file gives them: what describes the pixels is the Kannala-Brandt block.
        info.intrinsics = VL::Intrinsics::Identity(kWidth, kHeight);
        info.kbIntrinsics = fisheyeIntrinsics(camera);
        info.extrinsics = stereoExtrinsics(camera);
        // A global shutter with a short exposure: the frame is the scene at its presentation time.
        info.presentationTimestamp = time;
        info.arrivalTimestamp = time;
        info.exposureDuration = 0.0;
        info.cameraModelCode = 2;  // a grey global-shutter camera
        frames[camera] = newFrame(info);
    }
    // The second camera renders beside the first.
    std::thread second([&] { renderFisheye(1, stereoCameraAt(time, 1), frames[1]->image->luma); });
    renderFisheye(0, stereoCameraAt(time, 0), frames[0]->image->luma);
    second.join();
    std::vector<std::vector<unsigned char>> records;
    for (const auto& frame : frames) records.push_back(colorRecord(*frame));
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
    // The depth camera sits with camera 0 and looks where it looks.
    const CameraPose pose = cameraZeroAt(time);
    const VL::Intrinsics k = depthIntrinsics();
    const float origin[3] = {float(pose.position.x), float(pose.position.y), float(pose.position.z)};
    std::vector<float> depth(static_cast<size_t>(kDepthWidth) * kDepthHeight);
    for (int y = 0; y < kDepthHeight; ++y)
        for (int x = 0; x < kDepthWidth; ++x) {
            // Depth along the optical axis: the ray's z component is 1.
            const V3 d = pose.toWorld({(x + 0.5 - k.cx) / k.fx, (y + 0.5 - k.cy) / k.fy, 1.0});
            const float direction[3] = {float(d.x), float(d.y), float(d.z)};
            depth[static_cast<size_t>(y) * kDepthWidth + x] = 1000.f * hitRoom(origin, direction).t;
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
