/*
 * Answers whether the processor has SSE4.1 by calling an atomically held function pointer, which
 * starts as OpenCV's check and can be exchanged while other threads ask.
 */
#include "passthrough/frontend/cpu_support.h"

#include <atomic>

#include <opencv2/core/utility.hpp>

namespace norvik {

namespace {

bool openCvReportsSse41() {
    return cv::checkHardwareSupport(CV_CPU_SSE4_1);
}

std::atomic<ProcessorTest>& currentTest() {
    static std::atomic<ProcessorTest> test{&openCvReportsSse41};
    return test;
}

}  // namespace

bool processorHasSse41() {
    return currentTest().load()();
}

ProcessorTest replaceSse41Test(ProcessorTest test) {
    return currentTest().exchange(test ? test : &openCvReportsSse41);
}

}  // namespace norvik
