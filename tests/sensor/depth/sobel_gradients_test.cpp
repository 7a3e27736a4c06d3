/*
 * Compares the Sobel gradients with OpenCV's on random images and checks the 3x3 determinants
 * against a hand expansion.
 */
#include "sensor/depth/sobel_gradients.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>

#include "sensor/depth/determinant3x3.h"

namespace kv {
namespace {

TEST(SobelGradients, EqualOpenCVInsideAndZeroOnTheBorder) {
    // 10x3 leaves a single inner row and 16x2 none, so the last image must come out entirely zero.
    for (const cv::Size size : {cv::Size(37, 23), cv::Size(10, 3), cv::Size(16, 2)}) {
        cv::Mat grey(size, CV_8U);
        cv::randu(grey, 0, 256);
        GradientImage gradients;
        computeSobelGradients(grey.data, grey.cols, grey.rows, grey.step, gradients);
        ASSERT_EQ(gradients.width, size.width);
        cv::Mat gx, gy;
        cv::Sobel(grey, gx, CV_16S, 1, 0, 3);
        cv::Sobel(grey, gy, CV_16S, 0, 1, 3);
        for (int i = 0; i < size.height; ++i)
            for (int j = 0; j < size.width; ++j) {
                const SobelGradient g = gradients.row(i)[j];
                // OpenCV extrapolates pixels beyond the edge and gets border gradients from them;
                // ours are zero there, so only inner pixels are compared with it.
                const bool inner = i > 0 && j > 0 && i + 1 < size.height && j + 1 < size.width;
                EXPECT_EQ(g.gx, inner ? gx.at<short>(i, j) : 0) << i << "," << j;
                EXPECT_EQ(g.gy, inner ? gy.at<short>(i, j) : 0) << i << "," << j;
            }
    }
}

TEST(Determinant3x3, ColumnMajorDeterminants) {
    const double m[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    // Columns (2,0,1), (1,3,0), (0,1,4).
    const double expected = 2 * (3 * 4 - 1 * 0) - 1 * (0 * 4 - 1 * 1) + 0;
    EXPECT_DOUBLE_EQ(determinant3x3d(m), expected);
    const float f[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    EXPECT_FLOAT_EQ(determinant3x3f(f), static_cast<float>(expected));
}

}  // namespace
}  // namespace kv
