/*
 * Checks a visibility mask whose set pixels fill the top right and bottom right corners of a 240
 * by 240 grid. The first test fixes the shape by counts and run starts, and ties
 * visibilityMaskRunStart to the built mask. The later tests change the mask or image size, and the
 * last one takes its expected pixels from visibilityMaskRunStart.
 */
#include "passthrough/frontend/passthrough_visibility_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace norvik {
namespace {

// Both row bounds are inclusive. The last is clipped to the mask's height, but the first must not
// be negative.
int64_t countSet(const VisibilityMask& mask, int32_t firstRow, int32_t lastRow) {
    int64_t n = 0;
    for (int32_t y = firstRow; y <= lastRow && y < mask.height; ++y)
        for (int32_t x = 0; x < mask.width; ++x) n += mask.row(y)[x] ? 1 : 0;
    return n;
}

// Gives -1 for a row without set pixels, where visibilityMaskRunStart gives 240; the comparison
// between the two translates one into the other.
int32_t firstSet(const VisibilityMask& mask, int32_t y) {
    for (int32_t x = 0; x < mask.width; ++x)
        if (mask.row(y)[x]) return x;
    return -1;
}

TEST(PassthroughVisibilityMask, The240GridHoldsTheTwoRightCorners) {
    const auto mask = buildPassthroughVisibilityMask(240, 240);
    ASSERT_EQ(mask->width, 240);
    ASSERT_EQ(mask->stride, 240);
    EXPECT_EQ(countSet(*mask, 0, 239), 4092);
    // The three row ranges cover the grid without overlap, so their counts add up to the total:
    // 1442 + 0 + 2650 = 4092.
    EXPECT_EQ(countSet(*mask, 0, 60), 1442);
    EXPECT_EQ(countSet(*mask, 61, 158), 0);
    EXPECT_EQ(countSet(*mask, 159, 239), 2650);
    struct Row {
        int32_t y, first;
    };
    for (Row row : {Row{0, 187}, Row{1, 188}, Row{60, 239}, Row{159, 239}, Row{200, 212}, Row{239, 151}}) {
        EXPECT_EQ(firstSet(*mask, row.y), row.first) << row.y;
        // Each row is one run to the right edge.
        EXPECT_EQ(countSet(*mask, row.y, row.y), 240 - row.first) << row.y;
    }
    for (int32_t y = 0; y < 240; ++y)
        EXPECT_EQ(visibilityMaskRunStart(y), firstSet(*mask, y) < 0 ? 240 : firstSet(*mask, y));
}

TEST(PassthroughVisibilityMask, OtherSizesKeepTheAbsolutePositionsThatFallInside) {
    const auto small = buildPassthroughVisibilityMask(200, 200);
    // Positions are cropped, not scaled: row 0 still starts at column 187 and keeps 13 of its 53
    // pixels, and row 10 keeps one.
    EXPECT_EQ(countSet(*small, 0, 199), 73);
    EXPECT_EQ(firstSet(*small, 0), 187);
    EXPECT_EQ(countSet(*small, 10, 10), 1);
    EXPECT_EQ(countSet(*small, 11, 199), 0);

    const auto wide = buildPassthroughVisibilityMask(320, 240);
    const auto grid = buildPassthroughVisibilityMask(240, 240);
    for (int32_t y = 0; y < 240; ++y) {
        EXPECT_EQ(std::memcmp(wide->row(y), grid->row(y), 240), 0) << y;
        for (int32_t x = 240; x < 320; ++x) EXPECT_FALSE(wide->row(y)[x]);
    }

    const auto empty = buildPassthroughVisibilityMask(0, 0);
    EXPECT_EQ(empty->width, 0);
    EXPECT_EQ(empty->height, 0);
    DepthImage depth;
    depth.allocate(4, 4);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c) depth.row(r)[c] = 5.0f;
    applyVisibilityMask(*empty, depth, 0.0f);
    EXPECT_EQ(depth.row(3)[3], 5.0f);
}

TEST(PassthroughVisibilityMask, BlanksOnlyPixelsInsideBothImages) {
    const auto mask = buildPassthroughVisibilityMask(240, 240);
    for (float blank : {0.0f, std::nanf("")}) {
        DepthImage depth;
        depth.allocate(200, 250);  // narrower and taller than the mask
        for (int32_t r = 0; r < depth.height; ++r)
            for (int32_t c = 0; c < depth.width; ++c) depth.row(r)[c] = 1000.0f;
        applyVisibilityMask(*mask, depth, blank);
        int64_t blanked = 0;
        for (int32_t r = 0; r < depth.height; ++r)
            for (int32_t c = 0; c < depth.width; ++c) {
                const float v = depth.row(r)[c];
                // The row test comes first, so the run start is asked for grid rows alone; rows
                // 240 to 249 lie below the mask and keep 1000.
                const bool masked = r < 240 && c >= visibilityMaskRunStart(r);
                if (masked) {
                    ++blanked;
                    // NaN compares unequal to itself, so that blank value needs isnan.
                    EXPECT_TRUE(std::isnan(blank) ? std::isnan(v) : v == 0.0f);
                } else {
                    EXPECT_EQ(v, 1000.0f);
                }
            }
        // The top rows give 73, as in the 200 by 200 mask, and the bottom rows the other 639.
        EXPECT_EQ(blanked, 712);  // rows 0 to 10 and the bottom rows that start left of column 200
    }
}

}  // namespace
}  // namespace norvik
