// Bilinear sampling of a 25 x 25 patch at homography-warped positions in a 640 x 480 grey image,
// side by side with cv::remap (INTER_LINEAR) of the same positions.
#include "planedetector/primitives/camera_geometry.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../../support/side_by_side.h"

namespace {

void BM_BilinearPatchVsRemap(benchmark::State& state) {
    const int w = 640, h = 480, side = 25;
    kv::GrayCameraImage image;
    image.allocate(w, h);
    cv::Mat pixels(h, w, CV_8UC1, image.pixels.data, size_t(image.stride));
    cv::randu(pixels, 0, 256);
    cv::GaussianBlur(pixels, pixels, cv::Size(5, 5), 1.5);

    // A gently rotated and sheared patch around the image centre.
    const double hom[9] = {1.05, 0.08, 0.0005, -0.06, 0.97, 0.0003, 310.0, 235.0, 1.0};
    std::vector<float> xs, ys;
    cv::Mat mapX(side, side, CV_32F), mapY(side, side, CV_32F);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const double u = c - side / 2, v = r - side / 2;
            const double z = hom[2] * u + hom[5] * v + hom[8];
            const float x = float((hom[0] * u + hom[3] * v + hom[6]) / z);
            const float y = float((hom[1] * u + hom[4] * v + hom[7]) / z);
            xs.push_back(x);
            ys.push_back(y);
            mapX.at<float>(r, c) = x - 0.5f;
            mapY.at<float>(r, c) = y - 0.5f;
        }
    std::vector<float> ours(xs.size());
    cv::Mat reference;
    auto sampleOurs = [&] { kv::sampleGrayBilinear(image, xs.data(), ys.data(), xs.size(), ours.data()); };
    auto sampleReference = [&] { cv::remap(pixels, reference, mapX, mapY, cv::INTER_LINEAR); };
    sampleOurs();
    sampleReference();
    for (int i = 0; i < side * side; ++i) {
        // OpenCV interpolates on a 1/32-pixel grid with integer weights.
        if (std::fabs(ours[size_t(i)] - reference.at<std::uint8_t>(i / side, i % side)) > 2.0f) {
            std::fprintf(stderr, "sample %d: ours %f, remap %d\n", i, double(ours[size_t(i)]),
                         reference.at<std::uint8_t>(i / side, i % side));
            std::abort();
        }
    }
    kv::bench::runSideBySide(state, sampleOurs, sampleReference);
}
BENCHMARK(BM_BilinearPatchVsRemap)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
