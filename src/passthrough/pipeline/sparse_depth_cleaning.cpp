#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "sensor/depth/disparity_to_depth.h"

namespace norvik {

namespace {

using O = DepthFromStereoOptions;

constexpr int16_t kLeftNoMatch = -16;
constexpr int16_t kHoleMarker = 32767;
constexpr float kWlsInvalidDepthMm = 2000.0f;
// Columns at the right edge that the matcher sees too little of to trust.
constexpr int32_t kHoleFillIgnoredColumns = 24;
constexpr int kHoleFillPasses = 10;
constexpr double kHoleFillForgetBelow = 0.00005;
constexpr float kHoleFillFade = 0.9f;
constexpr float kCleaning6CloseMm = 500.0f;
constexpr float kCleaning7CloseMm = 1500.0f;
constexpr float kCloseConfidence = 20.0f;
constexpr uint16_t kInvalidSample = 65520;
constexpr int32_t kDecoderSpeckleSize = 15;

cv::Mat matOver(DisparityImage& image) {
    return cv::Mat(image.height, image.width, CV_16SC1, image.pixels.data, static_cast<size_t>(image.stride));
}

cv::Mat matOver(kv::Image<float, kv::NoImageInfo>& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, image.pixels.data, static_cast<size_t>(image.stride));
}

cv::Mat matOver(const GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

template <class T, class I>
void sizeAndFill(kv::Image<T, I>& image, int32_t w, int32_t h, T value) {
    if (image.width != w || image.height != h) image.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
}

// The disparity a point at depthMm has, in 1/16 pixel, integer part.
int32_t disparityAt(float focal, float baselineMm, float depthMm) {
    const double d = static_cast<double>(focal) * baselineMm * 16.0 / depthMm;
    if (!(std::abs(d) < 2147483647.0)) return d > 0 ? 2147483647 : -2147483647;
    return static_cast<int32_t>(d);
}

}  // namespace

void DepthPipelineState::convertDisparity(const GrayCameraImage& left, const ConfidenceImage* confidence,
                                          float invalidValue) {
    disparityToDepth(disparity, leftSparseDepth, confidence, options.minDepth, options.maxDepth, 16.0f,
                     left.info.intrinsics.fx, baselineMm, invalidValue, nullptr);
}

void DepthPipelineState::wlsChains(const GrayCameraImage& left, uint8_t borderValue, cv::Mat& c8,
                                   cv::Mat& fd) {
    wlsChains(extended.left, extended.right, extended.disparity, borderValue, c8, fd, left.width,
              left.height);
}

void DepthPipelineState::wlsChains(const cv::Mat& extendedLeft, const cv::Mat& extendedRight,
                                   const cv::Mat& leftDisparity, uint8_t borderValue, cv::Mat& c8,
                                   cv::Mat& fd, int32_t w, int32_t h) {
    const int32_t m = options.sgbmLeftMargin;
    const int32_t half = options.bmBlockSize / 2;
    const int32_t e = extendedLeft.cols - w;
    const cv::Rect crop(e + m + half, half, w - m - 2 * half, h - 2 * half);
    cv::Mat rightDisparity = cv::Mat::zeros(h, extendedLeft.cols, CV_16SC1);
    rightMatcher->compute(extendedRight, extendedLeft, rightDisparity);
    cv::Mat filtered(h, extendedLeft.cols, CV_16SC1);
    wlsFilter->filter(leftDisparity, extendedLeft, filtered, rightDisparity, cv::Rect(), cv::Mat());
    cv::Mat confidence16, confidence8;
    wlsFilter->getConfidenceMap().convertTo(confidence16, CV_16S);
    confidence16(crop).convertTo(confidence8, CV_8U);
    cv::copyMakeBorder(confidence8, c8, half, half, m + half, half, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                       cv::Scalar(borderValue));
    const cv::Mat croppedDisparity = filtered(crop).clone();
    cv::copyMakeBorder(croppedDisparity, fd, half, half, m + half, half, cv::BORDER_REPLICATE);
}

void DepthPipelineState::cleanSparseDepth(const DepthRunInput& input) {
    const GrayCameraImage& left = *input.leftImage;
    const int32_t w = disparity.width, h = disparity.height;
    switch (options.sparseDepthCleaningAlgo) {
        case O::CleaningNone:
            convertDisparity(left, nullptr, 0.0f);
            return;

        case O::CleaningSmallRegions: {
            convertDisparity(left, nullptr, 0.0f);
            sizeAndFill(leftConfidence, w, h, 0.0f);
            cv::Mat present, labels, stats, centroids;
            matOver(leftSparseDepth).convertTo(present, CV_8U);
            cv::connectedComponentsWithStats(present, labels, stats, centroids, 8, CV_32S);
            for (int32_t r = 0; r < h; ++r) {
                float* d = leftSparseDepth.row(r);
                float* c = leftConfidence.row(r);
                const int32_t* l = labels.ptr<int32_t>(r);
                for (int32_t x = 0; x < w; ++x) {
                    if (stats.at<int32_t>(l[x], cv::CC_STAT_AREA) < options.minComponentArea ||
                        d[x] == 0.0f) {
                        d[x] = 0.0f;
                        c[x] = 0.0f;
                    } else {
                        c[x] = 1.0f;
                    }
                }
            }
            return;
        }

        case O::CleaningPackedDecoder: {
            // The decoder reads packed samples: whole pixels in the high byte, then the sixteenths
            // and a confidence nibble, which a 1/16-pixel disparity gives as d16 x 16 + 15.
            kv::Image<uint16_t, kv::NoImageInfo> samples;
            samples.allocate(w, h);
            for (int32_t r = 0; r < h; ++r) {
                const int16_t* d = disparity.row(r);
                uint16_t* s = samples.row(r);
                for (int32_t x = 0; x < w; ++x)
                    s[x] = d[x] >= 0 && d[x] < 4096 ? static_cast<uint16_t>(d[x] * 16 + 15) : kInvalidSample;
            }
            // Equal focal lengths of fx over the decoder's width factor make its depth
            // fx x B / disparity, the plain conversion's.
            const float factor = kv::resolutionFactorForWidth(w);
            kv::DisparityFrameHeader header;
            header.stereoParameters[1] = baselineMm;
            header.intrinsicsB = left.info.intrinsics;
            header.intrinsicsC = input.rightImage->info.intrinsics;
            header.intrinsicsB.fx = left.info.intrinsics.fx / factor;
            header.intrinsicsC.fx = left.info.intrinsics.fx / factor;
            header.disparityOffset = 0.0f;
            header.disparityBias = 0.0f;
            kv::decodePackedDisparityImage(samples, header, leftSparseDepth, kDecoderSpeckleSize);
            // Where the decoder gives no depth (NaN), or one out of range, the pixel has none.
            for (int32_t r = 0; r < leftSparseDepth.height; ++r) {
                float* d = leftSparseDepth.row(r);
                for (int32_t x = 0; x < leftSparseDepth.width; ++x)
                    if (!(d[x] >= options.minDepth && d[x] <= options.maxDepth)) d[x] = 0.0f;
            }
            return;
        }

        case O::CleaningHoleFilling: {
            ConfidenceImage& hc = holeFillConfidence;
            ConfidenceImage& hd = holeFillDisparity;
            // A new view size starts a new history.
            if (hc.width != w || hc.height != h || hd.width != w || hd.height != h) {
                sizeAndFill(hc, w, h, 1.0f);
                sizeAndFill(hd, w, h, 0.0f);
            }
            const int32_t limit = 16 * w;
            for (int32_t r = 0; r < h; ++r) {
                const int16_t* d = disparity.row(r);
                float* c = hc.row(r);
                float* v = hd.row(r);
                for (int32_t x = 0; x < w; ++x)
                    if (d[x] > 0 && d[x] < limit) c[x] = 1.0f, v[x] = d[x];
                for (int32_t x = std::max(0, w - kHoleFillIgnoredColumns); x < w; ++x)
                    c[x] = 0.0f, v[x] = 0.0f;
            }
            ConfidenceImage tc, td;
            sizeAndFill(tc, w, h, 0.0f);
            sizeAndFill(td, w, h, 0.0f);
            for (int pass = 0; pass < kHoleFillPasses; ++pass) {
                for (int32_t r = 4; r < h - 4; ++r)
                    for (int32_t x = 4; x < w - 4; ++x) {
                        float sc = 0.0f, sd = 0.0f;
                        for (int32_t dr = -1; dr <= 1; ++dr)
                            for (int32_t dx = -1; dx <= 1; ++dx) {
                                sc += hc.row(r + dr)[x + dx];
                                sd += hd.row(r + dr)[x + dx];
                            }
                        tc.row(r)[x] = sc / 9.0f;
                        td.row(r)[x] = sd / 9.0f;
                    }
                hc = tc;
                hd = td;
            }
            for (int32_t r = 0; r < h; ++r) {
                int16_t* d = disparity.row(r);
                float* c = hc.row(r);
                float* v = hd.row(r);
                if (w > 0) d[0] = kHoleMarker;
                if (w > 1) d[w - 1] = kHoleMarker;
                for (int32_t x = 1; x < w - 1; ++x) {
                    if (!(d[x] >= 1 && d[x] <= limit - 1)) {
                        if (static_cast<double>(c[x]) < kHoleFillForgetBelow) {
                            c[x] = 0.0f;
                            v[x] = 0.0f;
                            d[x] = kHoleMarker;
                        } else {
                            const float filled = v[x] / c[x];
                            d[x] = std::abs(filled) < 32767.0f ? static_cast<int16_t>(filled) : kHoleMarker;
                        }
                    }
                    c[x] *= kHoleFillFade;
                    v[x] *= kHoleFillFade;
                }
            }
            convertDisparity(left, nullptr, 0.0f);
            return;
        }

        case O::CleaningWls: {
            if (!wlsFilter || !rightMatcher || extended.left.empty()) break;
            cv::Mat c8, fd;
            wlsChains(left, 1, c8, fd);
            sizeAndFill(leftConfidence, w, h, 0.0f);
            for (int32_t r = 0; r < h; ++r) {
                int16_t* d = disparity.row(r);
                float* c = leftConfidence.row(r);
                const uint8_t* conf = c8.ptr<uint8_t>(r);
                const int16_t* f = fd.ptr<int16_t>(r);
                for (int32_t x = 0; x < w; ++x) {
                    c[x] = conf[x] / 255.0f;
                    d[x] = f[x];
                    if (f[x] <= 0) d[x] = 0, c[x] = 0.0f;
                }
            }
            convertDisparity(left, &leftConfidence, kWlsInvalidDepthMm);
            return;
        }

        case O::CleaningLeftRightCheck:
            checkLeftRight(input);
            convertDisparity(left, nullptr, 0.0f);
            return;

        case O::CleaningWlsSecondBm: {
            if (!wlsFilter || !rightMatcher || !bmCleaning6) break;
            sizeAndFill(leftConfidence, w, h, 0.0f);
            const bool blocks = options.initialDepthAlgo == O::InitialDepthBm;
            cv::Mat labels, stats;
            if (blocks) {
                cv::Mat positive, centroids;
                matOver(disparity).convertTo(positive, CV_8U);
                cv::connectedComponentsWithStats(positive, labels, stats, centroids, 8, CV_32S);
            }
            const int32_t e = std::max(0, extensionWidth());
            cv::Mat extLeft = cv::Mat::zeros(h, w + e, CV_8UC1), extRight = cv::Mat::zeros(h, w + e, CV_8UC1);
            matOver(left).copyTo(extLeft(cv::Rect(e, 0, w, h)));
            const GrayCameraImage& right = *input.rightImage;
            matOver(right)(cv::Rect(0, 0, std::min(w, right.width), std::min(h, right.height)))
                .copyTo(extRight(cv::Rect(e, 0, std::min(w, right.width), std::min(h, right.height))));
            cv::Mat second = cv::Mat::zeros(h, w + e, CV_16SC1);
            bmCleaning6->compute(extLeft, extRight, second);
            cv::Mat c8, fd;
            wlsChains(extLeft, extRight, second, 1, c8, fd, w, h);
            const int32_t t = disparityAt(left.info.intrinsics.fx, baselineMm, kCleaning6CloseMm);
            for (int32_t r = 0; r < h; ++r) {
                int16_t* d = disparity.row(r);
                float* c = leftConfidence.row(r);
                const uint8_t* conf = c8.ptr<uint8_t>(r);
                const int16_t* f = fd.ptr<int16_t>(r);
                for (int32_t x = 0; x < w; ++x) {
                    bool close = d[x] > t;
                    if (close && blocks)
                        close = stats.at<int32_t>(labels.at<int32_t>(r, x), cv::CC_STAT_AREA) >
                                options.minComponentArea;
                    if (close) {
                        c[x] = 5.0f;
                    } else if (f[x] <= 0) {
                        d[x] = 0;
                        c[x] = 0.0f;
                    } else if (f[x] > t && conf[x] > 1) {
                        c[x] = 2.0f;
                    } else {
                        c[x] = conf[x] / 255.0f;
                        d[x] = f[x];
                    }
                }
            }
            convertDisparity(left, nullptr, 0.0f);
            return;
        }

        case O::CleaningWlsCloseDepth:
        case O::CleaningWlsCloseDepthSlow: {
            if (!wlsFilter || !rightMatcher || extended.left.empty()) break;
            const bool slowOnly = options.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepthSlow;
            bool use = true;
            if (slowOnly) {
                if (input.pose) measureHeadMotion(input.timestamp, *input.pose);
                use = isHeadMotionSlow(options.closeDepthMaxRotationSpeed,
                                       options.closeDepthMaxTranslationSpeed);
            }
            DisparityImage close;
            const bool valid = use && input.pose &&
                               closeDepth.fetchInto(*input.pose, left, baselineMm, close) &&
                               close.width == w && close.height == h;
            sizeAndFill(leftConfidence, w, h, 0.0f);
            cv::Mat c8, fd;
            wlsChains(left, slowOnly && options.initialDepthAlgo == O::InitialDepthBm ? 0 : 1, c8, fd);
            const int32_t t = disparityAt(left.info.intrinsics.fx, baselineMm, kCleaning7CloseMm);
            const float lower = 2.0f * static_cast<float>(h) / 5.0f;
            for (int32_t r = 0; r < h; ++r) {
                int16_t* d = disparity.row(r);
                float* c = leftConfidence.row(r);
                const uint8_t* conf = c8.ptr<uint8_t>(r);
                const int16_t* f = fd.ptr<int16_t>(r);
                const int16_t* k = valid ? close.row(r) : nullptr;
                for (int32_t x = 0; x < w; ++x) {
                    if (k && static_cast<float>(r) > lower && k[x] > t) {
                        c[x] = kCloseConfidence;
                        d[x] = k[x];
                    } else if (f[x] <= 0) {
                        d[x] = 0;
                        c[x] = 0.0f;
                    } else {
                        c[x] = conf[x] / 255.0f;
                        d[x] = f[x];
                    }
                }
            }
            convertDisparity(left, nullptr, kWlsInvalidDepthMm);
            return;
        }

        default:
            // An unknown cleaning converts nothing: the later stages keep the previous depth.
            return;
    }
    convertDisparity(left, nullptr, 0.0f);
}

void DepthPipelineState::checkLeftRight(const DepthRunInput& input) {
    const GrayCameraImage& left = *input.leftImage;
    const GrayCameraImage& right = *input.rightImage;
    const int32_t w = disparity.width, h = disparity.height;
    const int32_t m = options.sgbmLeftMargin;
    const int32_t half = options.bmBlockSize / 2;
    // Rebuilt when the view size changes.
    if (!cleaning5.geometrySet || cleaning5.copyRegion.width != w || cleaning5.copyRegion.height != h) {
        cleaning5.margin = half;
        cleaning5.rightBorder = m + half;
        cleaning5.crop = cv::Rect(half, half, w - m - 2 * half, h - 2 * half);
        cleaning5.copyRegion = cv::Rect(0, 0, w, h);
        cleaning5.geometrySet = true;
    }
    sizeAndFill(leftConfidence, w, h, 0.0f);
    sizeAndFill(rightConfidence, w, h, 0.0f);
    if (!rightMatcher) return;

    const int32_t e = std::max(0, extensionWidth());
    const cv::Rect rightRegion(0, 0, std::min(w, right.width), std::min(h, right.height));
    cv::Mat viewL = cv::Mat::zeros(h, w + e, CV_8UC1), viewR = cv::Mat::zeros(h, w + e, CV_8UC1);
    matOver(left).copyTo(viewL(cleaning5.copyRegion));
    matOver(right)(rightRegion).copyTo(viewR(rightRegion));
    cv::Mat rightDisparity = cv::Mat::zeros(h, w + e, CV_16SC1);
    rightMatcher->compute(viewR, viewL, rightDisparity);
    cv::Mat restored;
    const cv::Mat cropped = rightDisparity(cleaning5.crop).clone();
    cv::copyMakeBorder(cropped, restored, half, half, half, m + half, cv::BORDER_REPLICATE);
    sizeAndFill(secondDisparity, w, h, int16_t(0));
    restored.copyTo(matOver(secondDisparity));

    // The right matcher's search range gives its no-match marker.
    const int32_t rightMin = rightMatcher->getMinDisparity();
    const int32_t rightNoMatch16 = (rightMin - 1) * 16;
    const int32_t rightNoMatch = rightNoMatch16 / 16;

    for (int32_t r = 0; r < h; ++r) {
        int16_t* l = disparity.row(r);
        const int16_t* sr = secondDisparity.row(r);
        float* c = leftConfidence.row(r);
        for (int32_t x = 0; x < w; ++x) {
            if (l[x] == kLeftNoMatch) continue;
            const int32_t dl = l[x] / 16;
            const int32_t xr = x - dl;
            if (xr <= 0 || xr >= w) {
                l[x] = 0;
                continue;
            }
            const int32_t rd = sr[xr] / 16;
            if (rd == rightNoMatch || rd == 0) {
                l[x] = 0;
            } else if (std::abs(rd + dl) <= 1) {
                if (l[x] > 0) c[x] = 1.0f;
            } else {
                l[x] = 0;
            }
        }
    }
    for (int32_t r = 0; r < h; ++r) {
        int16_t* rr = secondDisparity.row(r);
        const int16_t* l = disparity.row(r);
        float* c = rightConfidence.row(r);
        for (int32_t x = 0; x < w; ++x) {
            if (rr[x] == rightNoMatch16 || rr[x] == 0) continue;
            const int32_t dr = rr[x] / 16;
            const int32_t xl = x - dr;
            if (xl <= 0 || xl >= w) {
                rr[x] = 0;
                continue;
            }
            const int32_t lx = l[xl] / 16;
            if (lx <= 0) {
                rr[x] = 0;
            } else if (std::abs(lx + dr) <= 1) {
                if (rr[x] > 0) c[x] = 1.0f;
            } else {
                rr[x] = 0;
            }
        }
    }
}

}  // namespace norvik
