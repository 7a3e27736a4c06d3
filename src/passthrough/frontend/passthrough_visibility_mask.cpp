/*
 * Defines a fixed set of pixels near the right edge of a square grid and writes a chosen value
 * over them in a depth image. Each row of the set is a single run from a tabulated start column to
 * the grid's edge. The builder turns the runs into a mask of 0 and 1 bytes, which is then applied
 * to each depth image. The set is placed at the top left of the image without scaling, so its
 * position depends on pixel coordinates alone.
 */
#include "passthrough/frontend/passthrough_visibility_mask.h"

#include <algorithm>
#include <cstring>

#include "sensor/visual/visual_logger.h"
#include "sensor/frames/camera_image_info.h"

namespace norvik {

namespace {

constexpr int32_t kTopRows = 61;       // rows 0 to 60
// Rows 61 to 158 lie between the two tables and have no run.
constexpr int32_t kBottomFirst = 159;  // rows 159 to 239

// The boundary is an irregular curve: the runs are the definition of the set.
constexpr uint8_t kTopStarts[kTopRows] = {
    187, 188, 190, 191, 192, 194, 195, 196, 197, 198, 199, 201, 202, 203, 204, 204, 205, 206, 207, 208, 209,
    210, 210, 211, 212, 213, 213, 214, 215, 216, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227,
    228, 229, 230, 230, 231, 232, 233, 233, 234, 235, 235, 236, 236, 237, 237, 238, 238, 239, 239};
// Entry 0 belongs to row 159. Its start of 239 covers one pixel, while the last row starts at 151
// and covers 240 - 151 = 89.
constexpr uint8_t kBottomStarts[kVisibilityMaskGrid - kBottomFirst] = {
    239, 239, 238, 238, 237, 237, 236, 236, 235, 235, 234, 234, 233, 233, 233, 232, 232, 231, 231, 230, 230,
    229, 229, 228, 227, 227, 226, 225, 224, 223, 222, 221, 220, 219, 218, 218, 217, 216, 215, 214, 213, 212,
    211, 210, 209, 208, 207, 206, 205, 204, 202, 201, 200, 199, 197, 196, 195, 194, 192, 191, 189, 188, 186,
    185, 183, 181, 179, 178, 176, 174, 172, 170, 168, 166, 164, 162, 160, 157, 155, 153, 151};

constexpr int32_t countRuns() {
    int32_t total = 0;
    for (uint8_t start : kTopStarts) total += kVisibilityMaskGrid - start;
    for (uint8_t start : kBottomStarts) total += kVisibilityMaskGrid - start;
    return total;
}
// Moving a start by one column changes the sum by one, so a table edit that alters the total fails
// to compile until the count is updated.
static_assert(countRuns() == kVisibilityMaskPixelCount, "the runs hold the whole pixel set");

}  // namespace

// A row without a run, or outside the grid, yields the grid size, so the caller's test of start
// against end finds nothing to fill.
int32_t visibilityMaskRunStart(int32_t y) {
    if (y >= 0 && y < kTopRows) return kTopStarts[y];
    if (y >= kBottomFirst && y < kVisibilityMaskGrid) return kBottomStarts[y - kBottomFirst];
    return kVisibilityMaskGrid;
}

std::shared_ptr<VisibilityMask> buildPassthroughVisibilityMask(int32_t width, int32_t height) {
    auto mask = std::make_shared<VisibilityMask>();
    // The result is never null: for a negative size or a failed allocation the caller gets a mask
    // that was not filled.
    if (width < 0 || height < 0 || !mask->allocate(width, height)) return mask;
    if (mask->pixels.size) std::memset(mask->pixels.data, 0, mask->pixels.size);
    const int32_t rows = std::min(height, kVisibilityMaskGrid);
    for (int32_t y = 0; y < rows; ++y) {
        // A narrower image cuts the runs short: at width 200, row 0 covers columns 187 to 199, and
        // row 11, starting at 201, has none.
        const int32_t end = std::min(width, kVisibilityMaskGrid);
        const int32_t start = visibilityMaskRunStart(y);
        if (start < end) std::memset(mask->pixels.data + y * mask->stride + start, 1, end - start);
    }
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity >= 2) {
        auto debug = std::make_shared<kv::Image<uint8_t, kv::CameraImageInfo>>();
        if (debug->allocate(width, height)) {
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* from = reinterpret_cast<const uint8_t*>(mask->row(y));
                uint8_t* to = debug->row(y);
                for (int32_t x = 0; x < width; ++x) to[x] = from[x] ? 255 : 0;
            }
            logger.showGrayImage(debug, "vis mask");
        }
    }
    return mask;
}

// Works on the area both images share; depth outside it keeps its values.
void applyVisibilityMask(const VisibilityMask& mask, DepthImage& depth, float value) {
    const int32_t rows = std::min(mask.height, depth.height);
    const int32_t cols = std::min(mask.width, depth.width);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* flags = reinterpret_cast<const uint8_t*>(mask.row(y));
        float* out = depth.row(y);
        int32_t x = 0;
        // Most of the mask is unset: eight bytes at a time are skipped while they are all 0.
        for (; x + 8 <= cols; x += 8) {
            uint64_t word;
            // Copying the bytes avoids a misaligned read, as a row need not start on an 8-byte
            // boundary.
            std::memcpy(&word, flags + x, sizeof word);
            if (!word) continue;
            for (int32_t k = x; k < x + 8; ++k)
                if (flags[k]) out[k] = value;
        }
        // Handles the columns left after the last full group: with 20 columns, these are 16 to 19.
        for (; x < cols; ++x)
            if (flags[x]) out[x] = value;
    }
}

}  // namespace norvik
