/*
 * Checks the mesh that warps a fisheye image into a pinhole view: its grid, texture coordinates,
 * byte form and reset. Expected positions come from OpenCV's fisheye model, computed apart from
 * build, while sizes and indices are counted by hand. The serialisation tests share one path:
 * sampleMesh fills a small mesh, serialized turns it into bytes, and the tests read those bytes
 * back whole, cut short or altered. Where a refusal is expected, the mesh starts from known
 * values, so that a kept field can be told from an overwritten one.
 */
#include "sensor/image/rectification_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "sensor/serialization/serialization_buffer.h"

namespace {

using kv::RectificationMesh;

const kv::KBIntrinsicsBlock kFisheye{281.5f,  280.75f, 321.3f,   238.6f, 0.08f,
                                     -0.015f, 0.004f,  -0.0006f, 640,    480};
const VL::Intrinsics kPinhole(640, 480, 210.f, 212.f, 318.2f, 241.7f, 0.f, 0.f, 0.f, 0.f, 0.f);
const kv::Homography kTurn{1.01, 0.02, 1e-5, -0.02, 0.99, -2e-5, 3.0, -2.0, 1.0};

TEST(RectificationMesh, OneCell) {
    RectificationMesh mesh;
    ASSERT_TRUE(RectificationMesh::build(mesh, 1, 1, kFisheye, kPinhole, nullptr));
    ASSERT_EQ(mesh.vertices.size(), 4u);
    const float expected[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mesh.vertices[i].x, expected[i][0]);
        EXPECT_EQ(mesh.vertices[i].y, expected[i][1]);
    }
    // Vertices run row by row, so 0 and 3 are opposite corners and the cell is split along that
    // diagonal. Both triangles turn the same way round; swapping two indices in one of them would
    // flip its facing.
    EXPECT_EQ(mesh.triangles, (std::vector<std::uint16_t>{0, 3, 2, 0, 1, 3}));
    EXPECT_EQ(std::memcmp(&mesh.fisheyeIntrinsics, &kFisheye, sizeof kFisheye), 0);
    EXPECT_EQ(mesh.rectifiedIntrinsics, kPinhole);
    EXPECT_EQ(mesh.auxiliaryIntrinsics.width, 0);
}

// Texture coordinates against OpenCV's fisheye projection of the grid points, taken through the
// homography (rectified pixel to raw pinhole pixel) when there is one.
TEST(RectificationMesh, TextureCoordinatesAreTheFisheyeImagesOfTheGridPoints) {
    for (const kv::Homography* h : {static_cast<const kv::Homography*>(nullptr), &kTurn}) {
        RectificationMesh mesh;
        ASSERT_TRUE(RectificationMesh::build(mesh, 64, 64, kFisheye, kPinhole, h));
        // 64 cells need 65 points a side: 65 * 65 = 4225 vertices, and 64 * 64 * 2 = 8192
        // triangles of three indices.
        ASSERT_EQ(mesh.vertices.size(), 4225u);
        ASSERT_EQ(mesh.textureCoordinates.size(), 4225u);
        ASSERT_EQ(mesh.triangles.size(), 3u * 8192u);
        std::vector<cv::Point2d> normalised;
        for (int a = 0; a <= 64; ++a) {
            for (int j = 0; j <= 64; ++j) {
                // Grid points lie on cell borders, not pixel centres: x goes 0, 10, ..., 640 and y
                // goes 0, 7.5, ..., 480, both ends included. The loops must follow the vertex
                // order, as results are compared by index.
                double x = 640.0 * j / 64, y = 480.0 * a / 64;
                if (h) kv::applyHomography(h->data(), x, y, x, y);
                normalised.emplace_back((x - kPinhole.cx) / kPinhole.fx, (y - kPinhole.cy) / kPinhole.fy);
            }
        }
        std::vector<cv::Point2d> fisheye;
        const cv::Matx33d k(kFisheye.fx, 0, kFisheye.cx, 0, kFisheye.fy, kFisheye.cy, 0, 0, 1);
        cv::fisheye::distortPoints(normalised, fisheye, k,
                                   cv::Vec4d(kFisheye.k1, kFisheye.k2, kFisheye.k3, kFisheye.k4));
        for (std::size_t i = 0; i < fisheye.size(); ++i) {
            ASSERT_NEAR(mesh.textureCoordinates[i].x, fisheye[i].x / 640, 5e-6) << i;
            ASSERT_NEAR(mesh.textureCoordinates[i].y, fisheye[i].y / 480, 5e-6) << i;
        }
        EXPECT_EQ(mesh.vertices[4224].x, 1.f);
        EXPECT_EQ(mesh.vertices[65].x, -1.f);
        EXPECT_FLOAT_EQ(mesh.vertices[65].y, -1.f + 2.f / 64);
        for (std::uint16_t index : mesh.triangles) ASSERT_LT(index, 4225);
    }
}

TEST(RectificationMesh, GridsBeyondSixteenBitIndicesAreRefused) {
    RectificationMesh mesh;
    ASSERT_TRUE(RectificationMesh::build(mesh, 2, 3, kFisheye, kPinhole, nullptr));
    const std::vector<std::uint16_t> before = mesh.triangles;
    // A 16-bit index reaches 65535, so 256 * 256 = 65536 vertices just fit and 257 * 256 = 65792
    // do not. 65535 x 0 would have few enough vertices but no cell. In the last case the vertex
    // count is near 2^60, beyond 32-bit arithmetic.
    struct Case {
        int nx, ny;
        bool fits;
    } cases[] = {{255, 255, true}, {256, 255, false}, {65535, 0, false},
                 {0, 4, false},    {-3, 4, false},    {1 << 30, 1 << 30, false}};
    for (const Case& c : cases) {
        RectificationMesh m = mesh;
        EXPECT_EQ(RectificationMesh::build(m, c.nx, c.ny, kFisheye, kPinhole, nullptr), c.fits)
            << c.nx << " x " << c.ny;
        if (c.fits) {
            EXPECT_EQ(m.vertices.size(), std::size_t(c.nx + 1) * (c.ny + 1));
            EXPECT_EQ(m.triangles.back(), (c.nx + 1) * (c.ny + 1) - 1);
        } else {
            EXPECT_EQ(m.triangles, before);
        }
    }
}

RectificationMesh sampleMesh() {
    RectificationMesh mesh;
    // 3 x 2 cells give 4 * 3 = 12 vertices and 12 triangles, or 36 indices; the offsets in the
    // serialisation tests rest on these counts.
    RectificationMesh::build(mesh, 3, 2, kFisheye, kPinhole, &kTurn);
    mesh.auxiliaryIntrinsics = VL::Intrinsics(64, 48, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    mesh.extrinsics = kv::ExtrinsicsValues{0.1f, 0.2f, 0.3f, 0.f, 0.f, 0.f, 1.f};
    return mesh;
}

kv::ByteBuffer serialized(const RectificationMesh& mesh) {
    kv::MemoryBlockBuffer out;
    EXPECT_EQ(mesh.serialize(out), mesh.serializedSize());
    kv::ByteBuffer copy;
    copy.copyFrom(out.block());
    copy.size = out.size();
    return copy;
}

void expectSameMesh(const RectificationMesh& a, const RectificationMesh& b) {
    // The sizes are asserted first, as memcmp would otherwise read past the shorter array.
    // Comparing bytes also lets equal NaN patterns match, which == would not.
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(), 8 * a.vertices.size()), 0);
    ASSERT_EQ(a.textureCoordinates.size(), b.textureCoordinates.size());
    EXPECT_EQ(std::memcmp(a.textureCoordinates.data(), b.textureCoordinates.data(),
                          8 * a.textureCoordinates.size()),
              0);
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(std::memcmp(&a.fisheyeIntrinsics, &b.fisheyeIntrinsics, 40), 0);
    EXPECT_EQ(std::memcmp(&a.auxiliaryIntrinsics, &b.auxiliaryIntrinsics, 44), 0);
    EXPECT_EQ(std::memcmp(&a.rectifiedIntrinsics, &b.rectifiedIntrinsics, 44), 0);
    EXPECT_EQ(std::memcmp(&a.extrinsics, &b.extrinsics, 28), 0);
}

TEST(RectificationMesh, SerialisedFormRoundTrips) {
    const RectificationMesh mesh = sampleMesh();
    const kv::ByteBuffer bytes = serialized(mesh);
    // Each vertex takes 8 bytes of position and 8 of texture coordinates, each index 2. The
    // constant 212 is seven 8-byte headers plus the fixed blocks: 56 + 40 + 44 + 44 + 28.
    ASSERT_EQ(bytes.size, 16u * 12 + 2u * 36 + 212);
    const std::uint32_t expectedHeaders[7][2] = {{0, 96}, {1, 96}, {2, 72}, {3, 40},
                                                 {4, 44}, {5, 44}, {6, 28}};
    std::uint64_t at = 0;
    // A record is a 32-bit tag, a 32-bit payload length and the payload, so the records start at
    // 0, 104, 208, 288 and so on.
    for (const auto& header : expectedHeaders) {
        std::uint32_t h[2];
        std::memcpy(h, bytes.data + at, 8);
        EXPECT_EQ(h[0], header[0]);
        EXPECT_EQ(h[1], header[1]);
        at += 8 + h[1];
    }
    RectificationMesh back;
    EXPECT_EQ(back.deserialize(bytes, 0), bytes.size);
    expectSameMesh(back, mesh);
}

TEST(RectificationMesh, ReadingStopsAtTheFirstFieldThatDoesNotFit) {
    const RectificationMesh mesh = sampleMesh();
    const kv::ByteBuffer bytes = serialized(mesh);
    RectificationMesh earlier;
    RectificationMesh::build(earlier, 1, 1, kv::KBIntrinsicsBlock{}, VL::Intrinsics(), nullptr);
    // Cut inside tag 2: the two arrays are read, the rest keeps its values.
    RectificationMesh back = earlier;
    const std::uint64_t arrays = 2 * (8 + 96);
    // The view ends 12 bytes into tag 2's 72-byte payload. Its header has been read by then, so
    // the returned position is 208 + 8 = 216.
    EXPECT_EQ(back.deserialize(kv::byteBufferView(bytes.data, arrays + 20), 0), arrays + 8);
    EXPECT_EQ(back.vertices.size(), 12u);
    EXPECT_EQ(back.textureCoordinates.size(), 12u);
    EXPECT_EQ(back.triangles, earlier.triangles);
    EXPECT_EQ(back.rectifiedIntrinsics.width, 0);
}

// A stored length may not be trusted: a fixed block shorter than its size, or an index naming a
// vertex the mesh does not have, ends the read.
TEST(RectificationMesh, ShortBlocksAndStrayIndicesAreRefused) {
    const RectificationMesh mesh = sampleMesh();
    const kv::ByteBuffer good = serialized(mesh);
    const std::uint64_t tag3 = 2 * (8 + 96) + 8 + 72;
    {
        // Tag 3 claims 36 bytes: the fisheye block is left as it was.
        std::vector<std::uint8_t> bytes(good.data, good.data + tag3 + 8 + 36);
        // The shortened record still fits in the buffer, so only the check against the block's own
        // 40 bytes can refuse it.
        const std::uint32_t length = 36;
        std::memcpy(bytes.data() + tag3 + 4, &length, 4);
        RectificationMesh back;
        back.deserialize(kv::byteBufferView(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(back.triangles, mesh.triangles);
        EXPECT_TRUE(std::isnan(back.fisheyeIntrinsics.fx));
        EXPECT_EQ(back.fisheyeIntrinsics.width, 0);
    }
    {
        std::vector<std::uint8_t> bytes(good.data, good.data + good.size);
        // Valid indices are 0 to 11, so 12 is the first bad one. Byte 10 of the payload is index
        // 5, the last corner of the second triangle.
        const std::uint16_t stray = 12;
        std::memcpy(bytes.data() + 2 * (8 + 96) + 8 + 10, &stray, 2);
        RectificationMesh back;
        back.triangles = {7, 7, 7};
        // Unlike a record cut short, this one returns the position before its header, 208, and the
        // later blocks stay unread.
        EXPECT_EQ(back.deserialize(kv::byteBufferView(bytes.data(), bytes.size()), 0), 2 * (8 + 96));
        EXPECT_EQ(back.vertices.size(), 12u);
        EXPECT_EQ(back.triangles, (std::vector<std::uint16_t>{7, 7, 7}));
        EXPECT_EQ(back.rectifiedIntrinsics.width, 0);
    }
}

TEST(RectificationMesh, ResetRestoresTheDefaults) {
    RectificationMesh mesh = sampleMesh();
    // A number is put here first so that the NaN found afterwards can only come from reset.
    mesh.rawFromRectified.m[0] = 1.0;
    mesh.reset();
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.textureCoordinates.empty());
    EXPECT_TRUE(mesh.triangles.empty());
    EXPECT_TRUE(std::isnan(mesh.extrinsics.qw));
    EXPECT_TRUE(std::isnan(mesh.rawFromRectified.m[0]));
    EXPECT_EQ(mesh.rectifiedIntrinsics.width, 0);
    EXPECT_EQ(mesh.serializedSize(), 212u);
}

}  // namespace
