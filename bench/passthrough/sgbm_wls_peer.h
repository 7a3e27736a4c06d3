#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/ximgproc/disparity_filter.hpp>

namespace kv::bench {

// Semi-global matching (112 disparities, block 5, P1 200, P2 800, disp12MaxDiff 1, preFilterCap
// 63, uniqueness 10, speckle window 100 and range 2), its right matcher and the WLS filter at their
// defaults, chained as a user would: the one dense-disparity peer of the passthrough benchmarks,
// so that every comparison with it meets the same settings.
struct SgbmWlsPeer {
    explicit SgbmWlsPeer(int mode)
        : sgbm(cv::StereoSGBM::create(0, 112, 5, 200, 800, 1, 63, 10, 100, 2, mode)),
          right(cv::ximgproc::createRightMatcher(sgbm)),
          wls(cv::ximgproc::createDisparityWLSFilter(sgbm)) {}
    void operator()(const cv::Mat& l, const cv::Mat& r) {
        sgbm->compute(l, r, dl);
        right->compute(r, l, dr);
        wls->filter(dl, l, out, dr);
    }
    // The filtered disparity in pixels.
    cv::Mat disparity() const {
        cv::Mat d;
        out.convertTo(d, CV_32F, 1.0 / 16.0);
        return d;
    }
    cv::Ptr<cv::StereoSGBM> sgbm;
    cv::Ptr<cv::StereoMatcher> right;
    cv::Ptr<cv::ximgproc::DisparityWLSFilter> wls;
    cv::Mat dl, dr, out;
};

}  // namespace kv::bench
