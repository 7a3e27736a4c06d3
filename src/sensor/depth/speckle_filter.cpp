/*
 * Finds connected regions of similar disparity by flood fill and blanks the small ones in the
 * sample buffer itself. Both filters scan in row order, flood a new region from each pixel that
 * has no label yet, and store one verdict per region, which the scan applies when it reaches the
 * region's other pixels. The plain filter compares samples during the flood, while the fast one
 * computes link bits for the whole image first and floods over those alone. Working memory comes
 * from the caller's buffer, and if it cannot be grown the samples stay as they were.
 */
#include "sensor/depth/speckle_filter.h"

#include <cstdlib>
#include <cstring>

#include "sensor/frames/disparity_frame_header.h"

namespace kv {

namespace {

// Region labels count up from 0, so -1 cannot collide with one.
constexpr std::int32_t kUnlabelled = -1;

// Labels, the flood stack and one speckle flag per label, carved out of the caller's scratch.
struct SpeckleScratch {
    std::int32_t* labels;
    std::int32_t* stack;
    std::uint8_t* speckle;
    std::uint8_t* links;

    // Lays the arrays end to end, 9 bytes per pixel or 10 with links: 640 x 480 needs 2,764,800 or
    // 3,072,000 bytes. The 32-bit arrays come first so that the byte arrays behind them cannot
    // upset their alignment. The pointers hold until the scratch buffer is next resized.
    bool init(ByteBuffer& scratch, std::uint64_t pixels, bool withLinks) {
        // Pixel numbers live on the stack as int32.
        if (pixels > 0x7FFFFFFFu) return false;
        const std::uint64_t bytes = pixels * (4 + 4 + 1 + (withLinks ? 1 : 0));
        if (scratch.size < bytes && !scratch.resize(bytes)) return false;
        labels = reinterpret_cast<std::int32_t*>(scratch.data);
        stack = labels + pixels;
        speckle = reinterpret_cast<std::uint8_t*>(stack + pixels);
        links = withLinks ? speckle + pixels : nullptr;
        // A reused buffer still holds the labels of the previous call, so they must be reset. The
        // other arrays need no clearing because their entries are written before they are read.
        for (std::uint64_t i = 0; i < pixels; ++i) labels[i] = kUnlabelled;
        return true;
    }
};

// One bit per neighbour, so a pixel's links combine into one byte: 5 means linked above and to the
// left.
constexpr std::uint8_t kLinkAbove = 1, kLinkBelow = 2, kLinkLeft = 4, kLinkRight = 8;

// The link bits of the inner pixels of one row. Cloned for AVX2, which only widens the lanes.
__attribute__((target_clones("avx2", "default"))) void linkRow(const std::uint16_t* above,
                                                               const std::uint16_t* here,
                                                               const std::uint16_t* below, std::int32_t width,
                                                               std::int32_t maxDiff, std::uint8_t rowMask,
                                                               std::uint8_t* link) {
    auto near = [maxDiff](std::uint16_t a, std::uint16_t b) {
        // The difference wraps at 16 bits: 65535 against 0 becomes -1 and counts as near for
        // maxDiff 1, whereas the plain filter sees 65535. Taking the absolute value as int keeps
        // -32768 from overflowing.
        const int d = static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
        return (d < 0 ? -d : d) <= maxDiff;
    };
    for (std::int32_t j = 1; j + 1 < width; ++j) {
        link[j] = static_cast<std::uint8_t>(
            ((near(above[j], here[j]) ? kLinkAbove : 0) | (near(below[j], here[j]) ? kLinkBelow : 0) |
             (near(here[j - 1], here[j]) ? kLinkLeft : 0) | (near(here[j + 1], here[j]) ? kLinkRight : 0)) &
            rowMask);
    }
}

}  // namespace

void filterSpecklesDisparity16(std::uint16_t* samples, std::int32_t width, std::int32_t height,
                               std::int64_t stride, std::int64_t maxSize, std::int32_t maxDiff,
                               ByteBuffer& scratch) {
    if (!samples || width <= 0 || height <= 0) return;
    // Widened before multiplying, so a large frame reaches the pixel limit in init instead of
    // overflowing 32 bits.
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    SpeckleScratch s;
    if (!s.init(scratch, n, false)) return;
    std::int32_t nextLabel = 0;
    for (std::int32_t i = 0; i < height; ++i) {
        std::uint16_t* row = samples + i * stride;
        for (std::int32_t j = 0; j < width; ++j) {
            const std::int64_t p = static_cast<std::int64_t>(i) * width + j;
            // A labelled pixel belongs to a region whose flood has ended, since each flood runs to
            // completion before the scan moves on. Its verdict is therefore already stored.
            if (s.labels[p] != kUnlabelled) {
                if (s.speckle[s.labels[p]]) row[j] = kInvalidDisparity;
                continue;
            }
            // The seed is not tested for being invalid, but visit refuses invalid neighbours, so
            // an invalid sample can start a region and never join one.
            const std::int32_t label = nextLabel++;
            s.labels[p] = label;
            std::int64_t top = 0, count = 0;
            s.stack[top++] = static_cast<std::int32_t>(p);
            while (top > 0) {
                const std::int32_t q = s.stack[--top];
                ++count;
                const std::int32_t qi = q / width, qj = q % width;
                // Neighbours are compared with the current pixel, not the seed, so a region may
                // drift: with maxDiff 16, samples 100, 110 and 120 in a row form one region
                // although the ends differ by 20.
                const int value = samples[qi * stride + qj];
                auto visit = [&](std::int32_t ni, std::int32_t nj) {
                    const std::int64_t m = static_cast<std::int64_t>(ni) * width + nj;
                    // The label test must come before the sample test: pixels already blanked by
                    // the scan are labelled, so their overwritten values do not influence later
                    // floods.
                    if (s.labels[m] != kUnlabelled) return;
                    const int other = samples[ni * stride + nj];
                    if (other == kInvalidDisparity || std::abs(value - other) > maxDiff) return;
                    // Labelling on push, not on pop, puts a pixel on the stack at most once, which
                    // is why one stack entry per pixel is enough.
                    s.labels[m] = label;
                    s.stack[top++] = static_cast<std::int32_t>(m);
                };
                if (qj + 1 < width) visit(qi, qj + 1);
                if (qj > 0) visit(qi, qj - 1);
                if (qi + 1 < height) visit(qi + 1, qj);
                if (qi > 0) visit(qi - 1, qj);
            }
            // The limit is inclusive: with maxSize 50 a region of 50 pixels goes and one of 51
            // stays. With maxSize 0 nothing is removed, as a region has at least its seed.
            s.speckle[label] = count <= maxSize ? 1 : 0;
            if (s.speckle[label]) row[j] = kInvalidDisparity;
        }
    }
}

void filterSpecklesDisparity16Fast(std::uint16_t* samples, std::int32_t width, std::int32_t height,
                                   std::int64_t stride, std::int64_t maxSize, std::int32_t maxDiff,
                                   ByteBuffer& scratch) {
    if (!samples || width < 3 || height < 3) return;
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    SpeckleScratch s;
    if (!s.init(scratch, n, true)) return;
    // Links first, in a pass that vectorises; the border takes part in none.
    for (std::int32_t i = 1; i + 1 < height; ++i) {
        std::uint8_t* link = s.links + static_cast<std::int64_t>(i) * width;
        // Cuts links into the top and bottom border rows. With height 5, row 1 loses its upward
        // link, row 3 its downward link, and row 2 keeps both.
        const std::uint8_t rowMask = static_cast<std::uint8_t>(
            (i > 1 ? kLinkAbove : 0) | (i + 2 < height ? kLinkBelow : 0) | kLinkLeft | kLinkRight);
        linkRow(samples + (i - 1) * stride, samples + i * stride, samples + (i + 1) * stride, width, maxDiff,
                rowMask, link);
        link[0] = link[width - 1] = 0;
        // Does the same for the side columns. At width 3 both lines hit the single inner pixel,
        // which then has no sideways links.
        link[1] &= static_cast<std::uint8_t>(~kLinkLeft);
        link[width - 2] &= static_cast<std::uint8_t>(~kLinkRight);
    }
    // Labels are 32-bit: a frame never runs out of them, so a label is never shared by two
    // regions whose speckle verdicts differ.
    std::int32_t nextLabel = 0;
    for (std::int32_t i = 1; i + 1 < height; ++i) {
        std::uint16_t* row = samples + i * stride;
        for (std::int32_t j = 1; j + 1 < width; ++j) {
            const std::int64_t p = static_cast<std::int64_t>(i) * width + j;
            if (s.labels[p] != kUnlabelled) {
                if (s.speckle[s.labels[p]]) row[j] = kInvalidDisparity;
                continue;
            }
            const std::int32_t label = nextLabel++;
            s.labels[p] = label;
            std::int64_t top = 0, count = 0;
            s.stack[top++] = static_cast<std::int32_t>(p);
            while (top > 0) {
                const std::int32_t q = s.stack[--top];
                ++count;
                // The flood needs no bounds tests or sample reads: links towards the border were
                // cleared above, so each step lands on an inner pixel.
                const std::uint8_t l = s.links[q];
                auto visit = [&](std::int32_t m) {
                    if (s.labels[m] != kUnlabelled) return;
                    s.labels[m] = label;
                    s.stack[top++] = m;
                };
                if (l & kLinkRight) visit(q + 1);
                if (l & kLinkLeft) visit(q - 1);
                if (l & kLinkBelow) visit(q + width);
                if (l & kLinkAbove) visit(q - width);
            }
            s.speckle[label] = count <= maxSize ? 1 : 0;
            if (s.speckle[label]) row[j] = kInvalidDisparity;
        }
    }
}

}  // namespace kv
