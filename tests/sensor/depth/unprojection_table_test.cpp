/*
 * Checks the per-pixel ray and distortion maps built for a camera against the closed form and
 * against OpenCV, then the cache that hands them out, then the step that turns a depth image into
 * points. The first two tests go through the process-wide cache; the cache tests make their own,
 * because they count entries and must start from none. Pixel (j, i) stands for the image point (j
 * + 0.5, i + 0.5) in the tables and in the back-projection alike.
 */
#include "sensor/depth/unprojection_table.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <thread>

#include "sensor/depth/depth_point_image.h"
#include "sensor/frames/depth_image_info.h"

namespace kv {
namespace {

// The principal point is off centre and the focal lengths differ, so a mix-up of the two axes
// would show. The cache tests vary k1 to get different keys.
VL::Intrinsics distorted(int w, int h, float k1) {
    return VL::Intrinsics(w, h, 300.0f, 310.0f, w / 2.0f + 1.5f, h / 2.0f - 2.0f, k1, 0.02f, -0.004f, 0.001f,
                          -0.0015f);
}

TEST(UnprojectionTable, DistortionFreeRayIsTheClosedForm) {
    const VL::Intrinsics K(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
    auto table = UnprojectionTableCache::instance().get(K, true);
    ASSERT_TRUE(table->noDistortion);
    EXPECT_EQ(table->undistortedMap.pixels.size, 0u);
    const KVVector3<float> r = table->rays.row(0)[0];
    // The ray goes through the pixel's centre: (0.5 - 320) / 500 = -0.639.
    EXPECT_FLOAT_EQ(r.x, -319.5f / 500.0f);
    EXPECT_FLOAT_EQ(r.y, -239.5f / 500.0f);
    EXPECT_EQ(r.z, 1.0f);
}

TEST(UnprojectionTable, MapsAndRaysAgreeWithOpenCV) {
    const VL::Intrinsics K = distorted(64, 48, -0.12f);
    auto table = UnprojectionTableCache::instance().get(K, true);
    ASSERT_FALSE(table->noDistortion);
    const cv::Matx33d camera(K.fx, 0, K.cx, 0, K.fy, K.cy, 0, 0, 1);
    // OpenCV expects k3 last, after the tangential pair, while the intrinsics constructor takes it
    // third.
    const std::vector<double> coefficients{K.k1, K.k2, K.p1, K.p2, K.k3};
    std::vector<cv::Point2f> centres;
    std::vector<cv::Point3f> ideal;
    for (int i = 0; i < K.height; ++i)
        for (int j = 0; j < K.width; ++j) {
            centres.emplace_back(j + 0.5f, i + 0.5f);
            ideal.emplace_back((j + 0.5f - K.cx) / K.fx, (i + 0.5f - K.cy) / K.fy, 1.0f);
        }
    std::vector<cv::Point2f> normalised, projected;
    // Removing distortion has no closed form, so OpenCV iterates; the criterion is a plain count
    // of 40 rounds, with no early stop.
    cv::undistortPoints(centres, normalised, camera, coefficients, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT, 40, 0));
    cv::projectPoints(ideal, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), camera, coefficients, projected);
    for (int i = 0; i < K.height; ++i)
        for (int j = 0; j < K.width; ++j) {
            const std::size_t n = static_cast<std::size_t>(i * K.width + j);
            const KVVector3<float> r = table->rays.row(i)[j];
            // Rays are compared in normalised units: 2e-4 times a focal length of 300 is 0.06
            // pixel. The distorted map below is compared in pixels directly.
            EXPECT_NEAR(r.x, normalised[n].x, 2e-4) << i << "," << j;
            EXPECT_NEAR(r.y, normalised[n].y, 2e-4) << i << "," << j;
            EXPECT_NEAR(table->distortedMap.row(i)[j].x, projected[n].x, 1e-3);
            EXPECT_NEAR(table->distortedMap.row(i)[j].y, projected[n].y, 1e-3);
        }
}

TEST(UnprojectionTableCache, HitsShareOneTableAndRaysAreAddedOnce) {
    UnprojectionTableCache cache;
    const VL::Intrinsics K = distorted(20, 10, -0.1f);
    auto first = cache.get(K, false);
    EXPECT_EQ(first->rays.pixels.size, 0u);
    // The rays are added to the table already handed out, so the holder of the first pointer sees
    // them too.
    auto second = cache.get(K, true);
    EXPECT_EQ(first.get(), second.get());
    const std::uint8_t* rays = second->rays.pixels.data;
    ASSERT_NE(rays, nullptr);
    EXPECT_EQ(cache.get(K, true)->rays.pixels.data, rays);
}

TEST(UnprojectionTableCache, KeepsFifteenDistortedTablesAndAnyNumberWithout) {
    UnprojectionTableCache cache;
    // Holding the tables keeps their addresses from being reused, which the pointer comparisons
    // below rely on.
    std::vector<std::shared_ptr<const UnprojectionTable>> held;
    for (int i = 0; i < 14; ++i) held.push_back(cache.get(distorted(8, 8, -0.01f * (i + 1)), false));
    // While fewer than 15 distorted tables exist, distortion-free ones are all kept.
    for (int i = 0; i < 20; ++i) cache.get(VL::Intrinsics(8 + i, 8, 100, 100, 4, 4, 0, 0, 0, 0, 0), false);
    EXPECT_EQ(cache.size(), 34u);
    held.push_back(cache.get(distorted(8, 8, -0.15f), false));
    EXPECT_EQ(cache.size(), 35u);
    // Touch all but the first, so it is the least recently used.
    for (int i = 1; i < 15; ++i) EXPECT_EQ(cache.get(distorted(8, 8, -0.01f * (i + 1)), false), held[i]);
    // A sixteenth distorted table pushes one entry out, so the total stays at 15 + 20 = 35.
    cache.get(distorted(8, 8, -0.5f), false);
    EXPECT_EQ(cache.size(), 35u);
    EXPECT_NE(cache.get(distorted(8, 8, -0.01f), false), held[0]);
    // The evicted table stays usable for its holder.
    EXPECT_EQ(held[0]->distortedMap.width, 8);
}

TEST(UnprojectionTableCache, ConcurrentFirstRequestsBuildOneTable) {
    UnprojectionTableCache cache;
    const VL::Intrinsics K = distorted(40, 30, -0.2f);
    std::vector<std::shared_ptr<const UnprojectionTable>> got(6);
    std::vector<std::thread> threads;
    // Even threads ask for rays and odd ones do not, so building the table and adding rays to it
    // can overlap. Each thread writes its own element of a vector sized beforehand, so the results
    // need no lock.
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = cache.get(K, t % 2 == 0); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.size(), 1u);
    for (const auto& table : got) EXPECT_EQ(table, got[0]);
    EXPECT_EQ(got[0]->rays.width, 40);
}

TEST(DepthPointImage, BackProjectsThroughPixelCentres) {
    const VL::Intrinsics K(6, 4, 200, 250, 2.5f, 1.5f, 0, 0, 0, 0, 0);
    Image<float, DepthImageInfo> depth;
    depth.allocate(6, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) depth.row(i)[j] = 1000.0f + 10.0f * i + j;
    depth.row(3)[5] = unknownFloat();
    PointImage points;
    depthMillimetresToPointImage(depth, K, points);
    // The centre of pixel (2, 1) is the principal point.
    depth.row(1)[2] = 1000.0f;
    depthMillimetresToPointImage(depth, K, points);
    const KVVector3<float> centre = points.row(1)[2];
    EXPECT_EQ(centre.x, 0.0f);
    EXPECT_EQ(centre.y, 0.0f);
    EXPECT_EQ(centre.z, 1.0f);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) {
            const float z = 0.001f * depth.row(i)[j];
            const KVVector3<float> p = points.row(i)[j];
            if (i == 3 && j == 5) {
                EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.z));
                continue;
            }
            // j + 0.5 - 2.5 is j - 2. For j = 5, i = 0 the depth is 1.005 m and x is 3 * 1.005 /
            // 200 = 0.015075.
            EXPECT_EQ(p.x, (j - 2.0f) * z / 200.0f);
            EXPECT_EQ(p.y, (i - 1.0f) * z / 250.0f);
            EXPECT_EQ(p.z, z);
        }
    // With a list only the listed pixels change; entries outside the image are skipped.
    PointImage listed;
    listed.allocate(6, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) listed.row(i)[j] = {7, 7, 7};
    // The third number is the linear index, row * 6 + column: 2 * 6 + 4 = 16. Indices end at 23,
    // so 24 and -1 fall outside and pixel (0, 0) keeps its 7, although the column and row given
    // for it are valid.
    const std::vector<DepthPixelEntry> list{{4, 2, 16}, {0, 0, 24}, {0, 0, -1}};
    depthToPointImage(depth, K, listed, 0.001f, &list);
    EXPECT_EQ(listed.row(2)[4].z, points.row(2)[4].z);
    EXPECT_EQ(listed.row(2)[4].x, points.row(2)[4].x);
    EXPECT_EQ(listed.row(0)[0].z, 7.0f);
}

}  // namespace
}  // namespace kv
