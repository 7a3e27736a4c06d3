/*
 * Hands the name to the platform layer only if OpenCV's runtime processor check reports AVX.
 */
#include "core/dispatch/thread_name.h"

#include "platform/thread_name.h"

#include <opencv2/core/utility.hpp>

namespace kv {

void setCurrentThreadName(const std::string& name) {
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) return;
    platform::setCurrentThreadName(name);
}

}  // namespace kv
