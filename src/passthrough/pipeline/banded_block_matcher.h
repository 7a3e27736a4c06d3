#pragma once

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace norvik {

// cv::StereoBM's disparity computed in bands of rows on OpenCV's threads. The matcher splits an
// image of the default grid into two stripes only, whatever the thread count; every band here is
// matched by a matcher of its own with the given one's settings, over its rows and enough rows
// around them that the kept rows see exactly what a match of the whole image sees. The result is
// the bits of matcher->compute(left, right, disparity).
class BandedBlockMatcher {
  public:
    void compute(cv::StereoBM& matcher, const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity);

  private:
    std::vector<cv::Ptr<cv::StereoBM>> matchers_;
    std::vector<cv::Mat> outputs_;
};

}  // namespace norvik
