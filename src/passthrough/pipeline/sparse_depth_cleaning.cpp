/*
 * Turns the disparity, in 1/16 pixel, into leftSparseDepth after rejecting, replacing or filling
 * doubtful pixels in the way the options choose. Several ways rewrite the disparity in place and
 * then call convertDisparity, while region removal and the packed decoder write the depth
 * themselves. The WLS ways share wlsChains, which gives a filtered disparity and an 8-bit
 * confidence at the view's size. A way that lacks its matcher, filter or extended images falls
 * back to the plain conversion. Hole filling carries its history in the state from one call to the
 * next.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "sensor/depth/disparity_to_depth.h"

namespace norvik {

namespace {

using O = DepthFromStereoOptions;

// One pixel below a minimum disparity of 0, in 1/16 pixel. checkLeftRight leaves such pixels as
// they are, with confidence 0.
constexpr int16_t kLeftNoMatch = -16;
// The largest int16_t, so it converts to the smallest positive depth: with fx 400 and a 64 mm
// baseline, 409600 / 32767 = 12.5 mm, which is rejected when minDepth lies above it.
constexpr int16_t kHoleMarker = 32767;
constexpr float kWlsInvalidDepthMm = 2000.0f;
// Columns at the right edge that the matcher sees too little of to trust.
constexpr int32_t kHoleFillIgnoredColumns = 24;
// Each pass carries values one pixel further, so a hole pixel can draw on known ones up to 10
// pixels away.
constexpr int kHoleFillPasses = 10;
constexpr double kHoleFillForgetBelow = 0.00005;
constexpr float kHoleFillFade = 0.9f;
constexpr float kCleaning6CloseMm = 500.0f;
constexpr float kCleaning7CloseMm = 1500.0f;
constexpr float kCloseConfidence = 20.0f;
// This is 4095 x 16 with a low nibble of 0. Valid samples end in 15, so none of them can equal it.
constexpr uint16_t kInvalidSample = 65520;
constexpr int32_t kDecoderSpeckleSize = 15;

// A header over the image's own pixels, not a copy: writes go through to the image, which must
// outlive the Mat and not be reallocated meanwhile.
cv::Mat matOver(DisparityImage& image) {
    return cv::Mat(image.height, image.width, CV_16SC1, image.pixels.data, static_cast<size_t>(image.stride));
}

cv::Mat matOver(kv::Image<float, kv::NoImageInfo>& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, image.pixels.data, static_cast<size_t>(image.stride));
}

// cv::Mat has no constructor for const data, hence the cast. Use the result only as a source, as
// the callers here do.
cv::Mat matOver(const GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

// Reallocates only when the size differs, then sets every pixel, so nothing of an earlier frame
// remains.
template <class T, class I>
void sizeAndFill(kv::Image<T, I>& image, int32_t w, int32_t h, T value) {
    if (image.width != w || image.height != h) image.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
}

// The disparity a point at depthMm has, in 1/16 pixel, integer part.
int32_t disparityAt(float focal, float baselineMm, float depthMm) {
    // With fx 400 and a 64 mm baseline, 500 mm gives 409600 / 500 = 819.2, so 819, and 1500 mm
    // gives 273. A larger disparity means a nearer point.
    const double d = static_cast<double>(focal) * baselineMm * 16.0 / depthMm;
    // Casting a value outside int32_t is undefined, so it is clamped first. The negated test also
    // catches NaN.
    if (!(std::abs(d) < 2147483647.0)) return d > 0 ? 2147483647 : -2147483647;
    return static_cast<int32_t>(d);
}

// Pixels per label of rows [begin, end) added into areas. Regions run along rows, so the count is
// carried in a register while the label stays the same, four labels at a time.
void countAreas(const cv::Mat& labels, int32_t begin, int32_t end, int32_t* areas) {
    // Reading the first label below needs at least one row and one column.
    if (begin >= end || labels.cols == 0) return;
    const int32_t cols = labels.cols;
    // Runs go on across row ends. Labels 0 0 0 2 2 add 3 to areas[0] when the label changes and 2
    // to areas[2] after the loop. Counts are added, so areas must start at 0.
    int32_t current = labels.at<int32_t>(begin, 0), run = 0;
    for (int32_t r = begin; r < end; ++r) {
        const int32_t* l = labels.ptr<int32_t>(r);
        int32_t x = 0;
#if defined(__SSE2__)
        // Set anew for each row, since the scalar loop at the end of the previous row may have
        // changed the label.
        __m128i same = _mm_set1_epi32(current);
        for (; x + 4 <= cols; x += 4) {
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x)),
                                                  same)) == 0xFFFF) {
                run += 4;
                continue;
            }
            // At least one of the four labels differs from the current one, so they are taken
            // singly; a run may end and another start inside the block.
            for (int32_t i = x; i < x + 4; ++i) {
                if (l[i] != current) {
                    areas[current] += run;
                    current = l[i];
                    run = 0;
                }
                ++run;
            }
            same = _mm_set1_epi32(current);
        }
#endif
        for (; x < cols; ++x) {
            if (l[x] != current) {
                areas[current] += run;
                current = l[x];
                run = 0;
            }
            ++run;
        }
    }
    // The last run has met no change of label, so it is still to be added.
    areas[current] += run;
}

// Rows [begin, end): depth and confidence 0 where the depth is 0 or the pixel's label is not kept
// (keep holds all bits set or 0 per label), confidence 1 elsewhere.
void clearUnkept(DepthImage& depth, ConfidenceImage& confidence, const cv::Mat& labels, const int32_t* keep,
                 int32_t begin, int32_t end) {
    // The entries of keep serve as bit masks in the vector path: -1 passes a float's bits
    // unchanged and 0 clears them. Any other nonzero entry would corrupt the depth there, though
    // the scalar loop would accept it.
    const int32_t w = depth.width;
    for (int32_t r = begin; r < end; ++r) {
        float* d = depth.row(r);
        float* c = confidence.row(r);
        const int32_t* l = labels.ptr<int32_t>(r);
        int32_t x = 0;
#if defined(__SSE2__)
        const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
        for (; x + 4 <= w; x += 4) {
            // Inside a region the four labels are mostly equal, and then one table read serves all
            // four pixels.
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x));
            const __m128i kept =
                _mm_movemask_epi8(_mm_cmpeq_epi32(four, _mm_shuffle_epi32(four, 0))) == 0xFFFF
                    ? _mm_set1_epi32(keep[l[x]])
                    : _mm_set_epi32(keep[l[x + 3]], keep[l[x + 2]], keep[l[x + 1]], keep[l[x]]);
            // A NaN depth is not 0 and stays where its region is kept; -0 becomes 0.
            const __m128 value = _mm_loadu_ps(d + x);
            const __m128 mask = _mm_and_ps(_mm_castsi128_ps(kept), _mm_cmpneq_ps(value, zero));
            _mm_storeu_ps(d + x, _mm_and_ps(mask, value));
            _mm_storeu_ps(c + x, _mm_and_ps(mask, one));
        }
#endif
        // The columns left over after the groups of four, or the whole row without SSE2, by the
        // same rule.
        for (; x < w; ++x) {
            const bool kept = d[x] != 0.0f && keep[l[x]] != 0;
            d[x] = kept ? d[x] : 0.0f;
            c[x] = kept ? 1.0f : 0.0f;
        }
    }
}

// Row stripes for OpenCV's threads: none below a few dozen rows each, where waking the threads
// costs more than the rows.
int32_t stripeCount(int32_t rows) {
    constexpr int32_t kMinRowsPerStripe = 32;
    // With 8 threads, 480 rows give 8 stripes, 100 rows give 3, and 20 rows give 0, which is
    // raised to 1 so that the work is still done.
    return std::max(1, std::min(cv::getNumThreads(), rows / kMinRowsPerStripe));
}

// The end of one stripe is the start of the next, so the stripes cover each row exactly once: 100
// rows in 3 stripes start at 0, 33 and 66 and end at 100. The product is taken in 64 bits so it
// cannot overflow.
int32_t stripeStart(int32_t stripe, int32_t stripes, int32_t rows) {
    return static_cast<int32_t>(static_cast<int64_t>(rows) * stripe / stripes);
}

}  // namespace

// The scale of 16 cancels the sixteenths of the disparity, and the depth comes out in the
// baseline's unit: fx 400, 64 mm and a disparity of 256 (16 pixels) give 409600 / 256 = 1600 mm. A
// disparity of 0 divides to infinity and so takes invalidValue when maxDepth is finite.
void DepthPipelineState::convertDisparity(const GrayCameraImage& left, const ConfidenceImage* confidence,
                                          float invalidValue) {
    disparityToDepth(disparity, leftSparseDepth, confidence, options.minDepth, options.maxDepth, 16.0f,
                     left.info.intrinsics.fx, baselineMm, invalidValue, nullptr);
}

// Converts first, then drops the depth of connected regions smaller than minComponentArea. A
// region is any touching set of pixels with depth, however much their depths differ. The disparity
// itself is not changed, so it still holds the dropped pixels.
void DepthPipelineState::removeSmallRegions(const GrayCameraImage& left) {
    const int32_t w = disparity.width, h = disparity.height;
    DepthImage& depth = leftSparseDepth;
    SmallRegionBuffers& b = smallRegions;
    // Every pixel of both is written below.
    if (depth.width != w || depth.height != h) depth.allocate(w, h);
    if (leftConfidence.width != w || leftConfidence.height != h) leftConfidence.allocate(w, h);
    b.present.create(h, w, CV_8U);
    const int32_t stripes = stripeCount(h);
    // Each stripe's depth rows are rounded into present while they are in that thread's cache.
    const cv::Mat depthMat = matOver(depth);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        // OpenCV may hand one call several stripes, so the rows run from the start of the first to
        // the end of the last.
        const int32_t first = stripeStart(range.start, stripes, h), end = stripeStart(range.end, stripes, h);
        disparityToDepthRows(disparity, depth, nullptr, options.minDepth, options.maxDepth, 16.0f,
                             left.info.intrinsics.fx, baselineMm, 0.0f, nullptr, first, end);
        // The header already has the size and type convertTo asks for, so the result lands in
        // present itself. Rounding to 8 bits saturates: 1600 becomes 255, which is enough, as only
        // zero or nonzero matters for the labelling.
        cv::Mat rows = b.present.rowRange(first, end);
        depthMat.rowRange(first, end).convertTo(rows, CV_8U);
    });
    // Areas only, and any labelling gives each pixel the same area: OpenCV's fastest here, which
    // also labels on its threads.
    const int32_t labelCount = cv::connectedComponents(b.present, b.labels, 8, CV_32S, cv::CCL_GRANA);
    // One count per stripe, summed into the first; then, in its place, all bits set for the labels
    // whose pixels keep their depth.
    b.areas.assign(static_cast<size_t>(labelCount) * static_cast<size_t>(stripes), 0);
    // Each stripe counts into its own block of labelCount entries, so the threads never write the
    // same count.
    int32_t* const areas = b.areas.data();
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        for (int32_t s = range.start; s < range.end; ++s)
            countAreas(b.labels, stripeStart(s, stripes, h), stripeStart(s + 1, stripes, h),
                       areas + static_cast<size_t>(labelCount) * static_cast<size_t>(s));
    });
    // A region that crosses stripe borders has part of its area in each block, so the size test
    // has to wait for the sum.
    for (int32_t s = 1; s < stripes; ++s) {
        const int32_t* more = areas + static_cast<size_t>(labelCount) * static_cast<size_t>(s);
        for (int32_t i = 0; i < labelCount; ++i) areas[i] += more[i];
    }
    // A region of exactly minComponentArea pixels stays. The background label may pass as well,
    // but clearUnkept still zeroes pixels whose depth is 0.
    for (int32_t i = 0; i < labelCount; ++i) areas[i] = areas[i] >= options.minComponentArea ? -1 : 0;
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        clearUnkept(depth, leftConfidence, b.labels, areas, stripeStart(range.start, stripes, h),
                    stripeStart(range.end, stripes, h));
    });
}

// The same chain on the extended images and disparity already held in the state; callers check
// that extended.left is not empty.
void DepthPipelineState::wlsChains(const GrayCameraImage& left, uint8_t borderValue, cv::Mat& c8,
                                   cv::Mat& fd) {
    wlsChains(extended.left, extended.right, extended.disparity, borderValue, c8, fd, left.width,
              left.height);
}

// Matches from right to left, filters the left disparity with the help of both results, and
// returns confidence c8 and disparity fd at w x h. The extended images are wider than the view by
// columns on the left. wlsFilter and rightMatcher must be set.
void DepthPipelineState::wlsChains(const cv::Mat& extendedLeft, const cv::Mat& extendedRight,
                                   const cv::Mat& leftDisparity, uint8_t borderValue, cv::Mat& c8,
                                   cv::Mat& fd, int32_t w, int32_t h) {
    const int32_t m = options.sgbmLeftMargin;
    const int32_t half = options.bmBlockSize / 2;
    const int32_t e = extendedLeft.cols - w;
    // Leaves out the extension, the matcher's left margin and half a block on each side. With w
    // 320, h 240, m 16 and half 7 the crop is 290 x 226; borders of 23 left, 7 right and 7 above
    // and below restore 320 x 240. The view must be larger than these borders, or the crop is no
    // valid region.
    const cv::Rect crop(e + m + half, half, w - m - 2 * half, h - 2 * half);
    cv::Mat rightDisparity = cv::Mat::zeros(h, extendedLeft.cols, CV_16SC1);
    // The right view goes first, so the disparity belongs to the right view's pixels.
    rightMatcher->compute(extendedRight, extendedLeft, rightDisparity);
    cv::Mat filtered(h, extendedLeft.cols, CV_16SC1);
    wlsFilter->filter(leftDisparity, extendedLeft, filtered, rightDisparity, cv::Rect(), cv::Mat());
    cv::Mat confidence16, confidence8;
    // The confidence map belongs to the latest filter call, so it is read after filter.
    wlsFilter->getConfidenceMap().convertTo(confidence16, CV_16S);
    confidence16(crop).convertTo(confidence8, CV_8U);
    cv::copyMakeBorder(confidence8, c8, half, half, m + half, half, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                       cv::Scalar(borderValue));
    // The clone matters: on a region of a larger Mat, copyMakeBorder would take the border from
    // the pixels around the region, the very ones cropped away, instead of repeating the crop's
    // edge.
    const cv::Mat croppedDisparity = filtered(crop).clone();
    cv::copyMakeBorder(croppedDisparity, fd, half, half, m + half, half, cv::BORDER_REPLICATE);
}

// Cases that return have written the depth themselves or called convertDisparity; cases that break
// lack something they need and reach the plain conversion at the end. The disparity may be changed
// in place, so later readers see the cleaned values.
void DepthPipelineState::cleanSparseDepth(const DepthRunInput& input) {
    const GrayCameraImage& left = *input.leftImage;
    const int32_t w = disparity.width, h = disparity.height;
    switch (options.sparseDepthCleaningAlgo) {
        case O::CleaningNone:
            convertDisparity(left, nullptr, 0.0f);
            return;

        case O::CleaningSmallRegions:
            removeSmallRegions(left);
            return;

        case O::CleaningPackedDecoder: {
            // The decoder reads packed samples: whole pixels in the high byte, then the sixteenths
            // and a confidence nibble, which a 1/16-pixel disparity gives as d16 x 16 + 15.
            kv::Image<uint16_t, kv::NoImageInfo> samples;
            // Only 0 to 4095 fits above the nibble, as 4095 x 16 + 15 = 65535 fills the sample. A
            // disparity of 100 (6.25 pixels) gives 1615, or 0x064F: 6 whole pixels, 4 sixteenths
            // and 15.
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
            // Both views get the left fx, whatever the right view's own is.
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
            // hc holds a weight per pixel and hd the weight times the disparity, so hd / hc is a
            // weighted mean. Both are blurred and faded alike, which keeps that quotient
            // meaningful.
            ConfidenceImage& hc = holeFillConfidence;
            ConfidenceImage& hd = holeFillDisparity;
            // A new view size starts a new history.
            if (hc.width != w || hc.height != h || hd.width != w || hd.height != h) {
                sizeAndFill(hc, w, h, 1.0f);
                sizeAndFill(hd, w, h, 0.0f);
            }
            // A disparity as wide as the image or wider cannot point to a pixel of the other view.
            const int32_t limit = 16 * w;
            // A measured pixel replaces its history with weight 1; one without a measurement keeps
            // the faded history of earlier frames.
            for (int32_t r = 0; r < h; ++r) {
                const int16_t* d = disparity.row(r);
                float* c = hc.row(r);
                float* v = hd.row(r);
                for (int32_t x = 0; x < w; ++x)
                    if (d[x] > 0 && d[x] < limit) c[x] = 1.0f, v[x] = d[x];
                // These columns give nothing to the blur, but it can still fill them from their
                // left.
                for (int32_t x = std::max(0, w - kHoleFillIgnoredColumns); x < w; ++x)
                    c[x] = 0.0f, v[x] = 0.0f;
            }
            ConfidenceImage tc, td;
            sizeAndFill(tc, w, h, 0.0f);
            sizeAndFill(td, w, h, 0.0f);
            for (int pass = 0; pass < kHoleFillPasses; ++pass) {
                // The outer 4 pixels stay 0 in tc and td, which also keeps the 3 x 3 reads inside
                // the image. Images under 9 pixels in either direction get no filled values.
                for (int32_t r = 4; r < h - 4; ++r)
                    for (int32_t x = 4; x < w - 4; ++x) {
                        float sc = 0.0f, sd = 0.0f;
                        for (int32_t dr = -1; dr <= 1; ++dr)
                            for (int32_t dx = -1; dx <= 1; ++dx) {
                                sc += hc.row(r + dr)[x + dx];
                                sd += hd.row(r + dr)[x + dx];
                            }
                        // Two known neighbours of 160 and 176 give a weight of 2 / 9 and a sum of
                        // 336 / 9, whose quotient is 168: unknown neighbours do not pull the mean
                        // towards 0.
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
                    // Measured disparities stay as they were; only the others are taken from the
                    // blurred history.
                    if (!(d[x] >= 1 && d[x] <= limit - 1)) {
                        // Too little weight is left for a useful mean. Clearing both also rules
                        // out a division by 0 below.
                        if (static_cast<double>(c[x]) < kHoleFillForgetBelow) {
                            c[x] = 0.0f;
                            v[x] = 0.0f;
                            d[x] = kHoleMarker;
                        } else {
                            const float filled = v[x] / c[x];
                            d[x] = std::abs(filled) < 32767.0f ? static_cast<int16_t>(filled) : kHoleMarker;
                        }
                    }
                    // Fading both leaves their quotient alone but makes this history count for
                    // less beside the weight 1 of the next frame's measurements.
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
            // A border value of 1 gives the border a small confidence above 0, 1 / 255, so the
            // conversion below does not clear its repeated disparities.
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
                    // The filter found no usable disparity here; a confidence of 0 makes the depth
                    // 0.
                    if (f[x] <= 0) d[x] = 0, c[x] = 0.0f;
                }
            }
            // With the confidence passed on, pixels of confidence 0 take depth 0, while the others
            // outside the depth range take 2000 mm.
            convertDisparity(left, &leftConfidence, kWlsInvalidDepthMm);
            return;
        }

        case O::CleaningLeftRightCheck:
            // Pixels that fail the check come back with disparity 0, which converts to no depth.
            checkLeftRight(input);
            convertDisparity(left, nullptr, 0.0f);
            return;

        case O::CleaningWlsSecondBm: {
            if (!wlsFilter || !rightMatcher || !bmCleaning6) break;
            sizeAndFill(leftConfidence, w, h, 0.0f);
            const bool blocks = options.initialDepthAlgo == O::InitialDepthBm;
            cv::Mat labels, stats;
            // With block matching as the first matcher, a near disparity is believed only in a
            // large enough region. The 8-bit conversion saturates, so negative no-match values
            // become background.
            if (blocks) {
                cv::Mat positive, centroids;
                matOver(disparity).convertTo(positive, CV_8U);
                cv::connectedComponentsWithStats(positive, labels, stats, centroids, 8, CV_32S);
            }
            // Both views are shifted by the same e empty columns, so a match keeps its disparity.
            const int32_t e = std::max(0, extensionWidth());
            cv::Mat extLeft = cv::Mat::zeros(h, w + e, CV_8UC1), extRight = cv::Mat::zeros(h, w + e, CV_8UC1);
            matOver(left).copyTo(extLeft(cv::Rect(e, 0, w, h)));
            const GrayCameraImage& right = *input.rightImage;
            // The right view may differ in size; only the part both have is copied and the rest
            // stays 0.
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
                    // Near means nearer than 500 mm in the first matcher's result; the order of
                    // the tests lets this win over the filtered disparity. With t = 819, 900 is
                    // near and 700 is not.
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
                        // Only the second matcher sees something near, so the first disparity
                        // stays, with a middling confidence. The test for more than 1 keeps out
                        // the border filled above.
                        c[x] = 2.0f;
                    } else {
                        c[x] = conf[x] / 255.0f;
                        d[x] = f[x];
                    }
                }
            }
            // The confidences are not passed on, so only the disparity and the depth range decide
            // which pixels have depth.
            convertDisparity(left, nullptr, 0.0f);
            return;
        }

        case O::CleaningWlsCloseDepth:
        case O::CleaningWlsCloseDepthSlow: {
            if (!wlsFilter || !rightMatcher || extended.left.empty()) break;
            const bool slowOnly = options.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepthSlow;
            bool use = true;
            if (slowOnly) {
                // The speeds have to be measured before they are asked for; without a pose the
                // stored ones decide.
                if (input.pose) measureHeadMotion(input.timestamp, *input.pose);
                use = isHeadMotionSlow(options.closeDepthMaxRotationSpeed,
                                       options.closeDepthMaxTranslationSpeed);
            }
            DisparityImage close;
            // The stored close depth is fetched only when it may be used and a pose is known. If
            // the fetch fails or its size differs, k stays null and only the filtered disparity is
            // used.
            const bool valid = use && input.pose &&
                               closeDepth.fetchInto(*input.pose, left, baselineMm, close) &&
                               close.width == w && close.height == h;
            sizeAndFill(leftConfidence, w, h, 0.0f);
            cv::Mat c8, fd;
            wlsChains(left, slowOnly && options.initialDepthAlgo == O::InitialDepthBm ? 0 : 1, c8, fd);
            const int32_t t = disparityAt(left.info.intrinsics.fx, baselineMm, kCleaning7CloseMm);
            // Close depth is used only below the top two fifths of the view: with 240 rows, from
            // row 97 on.
            const float lower = 2.0f * static_cast<float>(h) / 5.0f;
            for (int32_t r = 0; r < h; ++r) {
                int16_t* d = disparity.row(r);
                float* c = leftConfidence.row(r);
                const uint8_t* conf = c8.ptr<uint8_t>(r);
                const int16_t* f = fd.ptr<int16_t>(r);
                const int16_t* k = valid ? close.row(r) : nullptr;
                for (int32_t x = 0; x < w; ++x) {
                    // Stored disparities count only where nearer than 1500 mm, and there they win
                    // even where the filter found nothing.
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
            // Unlike the plain WLS case no confidence is passed, so pixels set to disparity 0 take
            // 2000 mm rather than 0.
            convertDisparity(left, nullptr, kWlsInvalidDepthMm);
            return;
        }

        default:
            // An unknown cleaning converts nothing: the later stages keep the previous depth.
            return;
    }
    // Reached when a case above broke off before changing the disparity, or for an algorithm that
    // lacked its matcher or filter.
    convertDisparity(left, nullptr, 0.0f);
}

// Matches in both directions and sets to 0 the disparities whose partner in the other view
// disagrees by more than one pixel. The disparity and secondDisparity are changed in place, and
// the caller converts afterwards.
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
        // Here the margin lies at the right edge, the mirror image of the left view's, so the crop
        // starts at half and the wide border is put back on the right.
        cleaning5.crop = cv::Rect(half, half, w - m - 2 * half, h - 2 * half);
        cleaning5.copyRegion = cv::Rect(0, 0, w, h);
        cleaning5.geometrySet = true;
    }
    sizeAndFill(leftConfidence, w, h, 0.0f);
    sizeAndFill(rightConfidence, w, h, 0.0f);
    // Without the right matcher the disparity stays unchecked and both confidences stay 0.
    if (!rightMatcher) return;

    const int32_t e = std::max(0, extensionWidth());
    const cv::Rect rightRegion(0, 0, std::min(w, right.width), std::min(h, right.height));
    // The empty columns lie on the right this time, because the right view's pixels find their
    // partners further right.
    cv::Mat viewL = cv::Mat::zeros(h, w + e, CV_8UC1), viewR = cv::Mat::zeros(h, w + e, CV_8UC1);
    matOver(left).copyTo(viewL(cleaning5.copyRegion));
    matOver(right)(rightRegion).copyTo(viewR(rightRegion));
    cv::Mat rightDisparity = cv::Mat::zeros(h, w + e, CV_16SC1);
    rightMatcher->compute(viewR, viewL, rightDisparity);
    cv::Mat restored;
    // Cloned so that the border repeats the crop's edge rather than the pixels around it.
    const cv::Mat cropped = rightDisparity(cleaning5.crop).clone();
    cv::copyMakeBorder(cropped, restored, half, half, half, m + half, cv::BORDER_REPLICATE);
    sizeAndFill(secondDisparity, w, h, int16_t(0));
    // Size and type already agree, so the copy goes into the image's own pixels.
    restored.copyTo(matOver(secondDisparity));

    // The right matcher's search range gives its no-match marker.
    const int32_t rightMin = rightMatcher->getMinDisparity();
    // One pixel below the search range: a minimum of -63 gives -64 x 16 = -1024.
    const int32_t rightNoMatch16 = (rightMin - 1) * 16;
    const int32_t rightNoMatch = rightNoMatch16 / 16;

    for (int32_t r = 0; r < h; ++r) {
        int16_t* l = disparity.row(r);
        const int16_t* sr = secondDisparity.row(r);
        float* c = leftConfidence.row(r);
        for (int32_t x = 0; x < w; ++x) {
            if (l[x] == kLeftNoMatch) continue;
            // Whole pixels are compared. With x = 100 and a disparity of 165, dl is 10 and xr is
            // 90. The right disparity has the opposite sign, so -160 gives a sum of 0 and -176 a
            // sum of -1, which pass, while -192 gives -2 and fails.
            const int32_t dl = l[x] / 16;
            const int32_t xr = x - dl;
            // Column 0 of the other view is refused along with everything outside it.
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
    // This has to follow the left pass: disparities rejected there are 0 by now, so their right
    // partners are rejected too.
    for (int32_t r = 0; r < h; ++r) {
        int16_t* rr = secondDisparity.row(r);
        const int16_t* l = disparity.row(r);
        float* c = rightConfidence.row(r);
        for (int32_t x = 0; x < w; ++x) {
            if (rr[x] == rightNoMatch16 || rr[x] == 0) continue;
            const int32_t dr = rr[x] / 16;
            // Subtracting the negative disparity leads to the right: x = 90 with -160 gives dr =
            // -10 and column 100 of the left view.
            const int32_t xl = x - dr;
            if (xl <= 0 || xl >= w) {
                rr[x] = 0;
                continue;
            }
            const int32_t lx = l[xl] / 16;
            // Covers both left pixels set to 0 above and those still holding the no-match value,
            // -16 / 16 = -1.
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
