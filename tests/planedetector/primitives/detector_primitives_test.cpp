/*
 * Exercises small building blocks of the plane detector one at a time: height bins, sample
 * layouts, patch distances, variance fusion, random numbers, time keys, debug colours and overlay
 * drawing. The tests are independent, and most expected values are worked out by hand. Much of the
 * weight lies on unusable input, such as NaN, infinity, reversed ranges and overflow, where the
 * helpers must return an agreed result. The drawing checks share two helpers that start from a
 * zeroed image and count painted pixels by their alpha value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../detector_test_images.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/height_grid.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/primitives/mt_rand.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/primitives/patch_distance.h"
#include "planedetector/primitives/sample_grid.h"

namespace kv {
namespace {

TEST(HeightGrid, DefaultGridAroundTheOrigin) {
    const HeightGrid grid = HeightGrid::aroundCamera(0.0f, -2.0f, 2.0f, 0.02f);
    EXPECT_EQ(grid.min, -2.0f);
    EXPECT_EQ(grid.max, 2.0f);
    EXPECT_EQ(grid.step, 0.02f);
    // (2 - -2) / 0.02 = 200 bins. The first centre lies half a step above the minimum, at -1.99,
    // and 1.999 falls at 199.95 steps, which is cut down to bin 199.
    EXPECT_EQ(grid.count(), 200);
    EXPECT_EQ(grid.binOf(-2.0f), 0);
    EXPECT_FLOAT_EQ(grid.centreOf(0), -1.99f);
    EXPECT_EQ(grid.binOf(1.999f), 199);
    // -2.001 lies 0.05 steps below the minimum, and cutting that towards zero gives bin 0. Bin 0
    // is therefore no proof that a height is in range.
    EXPECT_EQ(grid.binOf(-2.001f), 0) << "callers exclude heights below min themselves";
    EXPECT_EQ(grid.binOf(std::nanf("")), -1);
    // Dividing by the step overflows float here, so the result is -1 as for NaN. Callers have to
    // check for it before indexing.
    EXPECT_EQ(grid.binOf(3e38f), -1);
    EXPECT_EQ(HeightGrid(0.0f, 1.0f, 0.0f).count(), 0) << "an infinite count makes no bins";
    EXPECT_EQ(HeightGrid(1.0f, 0.0f, 0.1f).count(), 0);
    EXPECT_EQ(HeightGrid(0.0f, std::nanf(""), 0.1f).count(), 0);
}

TEST(FixedSampleGrid, Layouts) {
    const auto g25 = fixedSampleGrid(25, 100, 50);
    ASSERT_EQ(g25.size(), 25u);
    // Points are 60 apart in x and 40 apart in y, centred on the given position and listed row by
    // row. For 25 points the reach is 120 and 80, so (100, 50) starts at (-20, -30).
    EXPECT_EQ(g25[0], (std::array<double, 2>{-20, -30}));
    EXPECT_EQ(g25[1], (std::array<double, 2>{40, -30}));
    EXPECT_EQ(g25[24], (std::array<double, 2>{220, 130}));
    const auto g16 = fixedSampleGrid(16, 100.5, 50.5);
    ASSERT_EQ(g16.size(), 16u);
    // An even count has no point on the centre: the first lies 90 left and 60 above. Entry 5 is
    // row 1, column 1, one step further in both directions.
    EXPECT_EQ(g16[0], (std::array<double, 2>{10.5, -9.5}));
    EXPECT_EQ(g16[5], (std::array<double, 2>{70.5, 30.5}));
    const auto g9 = fixedSampleGrid(9, 0, 0);
    ASSERT_EQ(g9.size(), 9u);
    EXPECT_EQ(g9[3], (std::array<double, 2>{-60, 0}));
    EXPECT_EQ(fixedSampleGrid(1, 3, 4), (std::vector<std::array<double, 2>>{{3, 4}}));
    // A count without a layout gives an empty list, not a nearest match.
    EXPECT_TRUE(fixedSampleGrid(7, 0, 0).empty());
}

TEST(PatchDistance, Examples) {
    const std::vector<float> zeros(5, 0.0f);
    const std::vector<float> a = {1, 2, 3, 4, 10};
    const std::vector<float> b = {2, 2, 5, 1, 0};
    // A zero vector has no direction, so the cosine is 0 / 0 and NaN comes out. Callers must
    // expect this for black patches.
    EXPECT_TRUE(std::isnan(patchDistanceCosine(zeros, zeros)));
    EXPECT_NEAR(patchDistanceCosine(a, a), 0.0f, 1e-6f);
    EXPECT_EQ(patchDistanceL1({}, {}), 0.0f);
    EXPECT_EQ(patchDistanceMeanRemovedL1({}, {}), 0.0f);
    EXPECT_EQ(patchDistanceL1(a, b), 1 + 0 + 2 + 3 + 10);
    // Means 4 and 2: deviations (-3, -2, -1, 0, 6) and (0, 0, 3, -1, -2).
    EXPECT_EQ(patchDistanceMeanRemovedL1(a, b), 3 + 2 + 4 + 1 + 8);
    // The dot product is 2 + 4 + 15 + 4 + 0 = 25 and the squared lengths are 130 and 34. Pearson
    // does the same with the deviations listed above: -3 - 12 = -15, with 50 and 14. A negative
    // correlation makes the distance exceed 1.
    EXPECT_NEAR(patchDistanceCosine(a, b), 1.0f - 25.0f / std::sqrt(130.0f * 34.0f), 1e-6f);
    EXPECT_NEAR(patchDistancePearson(a, b), 1.0f - (-15.0f) / std::sqrt(50.0f * 14.0f), 1e-6f);
    std::vector<float> shifted = a;
    // A gain of 2 and an offset of 7 imitate a change of exposure, which the Pearson distance must
    // cancel.
    for (float& v : shifted) v = 2 * v + 7;
    EXPECT_NEAR(patchDistancePearson(a, shifted), 0.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(patchDistancePearson(std::vector<float>(4, 3.0f), a))) << "a flat patch";

    // The second argument is the highest selector allowed: 3 gives null under a limit of 2 and
    // Pearson under a limit of 3. Callers must handle the null pointer.
    EXPECT_EQ(patchDistanceFor(0, 2), &patchDistanceL1);
    EXPECT_EQ(patchDistanceFor(2, 2), &patchDistanceCosine);
    EXPECT_EQ(patchDistanceFor(3, 2), nullptr);
    EXPECT_EQ(patchDistanceFor(3, 3), &patchDistancePearson);
    EXPECT_EQ(patchDistanceFor(-1, 3), nullptr);
}

TEST(FuseInverseVariance, ConfidentObservationDominates) {
    double mean = 0.0, variance = 10000.0;
    // Mean and variance are updated in place, each value weighted by the inverse of its variance.
    // Here the mean becomes 10000 / 10000.01, just under 1, and the variance 100 / 10000.01, just
    // under 0.01.
    fuseInverseVariance(mean, variance, 1.0, 0.01);
    EXPECT_LT(mean, 1.0);
    EXPECT_GT(mean, 0.99999);
    EXPECT_LT(variance, 0.01);
    EXPECT_GT(variance, 0.00999);
    float m = 2.0f, v = 1.0f;
    // Equal variances give the plain average, (2 + 4) / 2 = 3, and halve the variance.
    fuseInverseVariance(m, v, 4.0f, 1.0f);
    EXPECT_EQ(m, 3.0f);
    EXPECT_EQ(v, 0.5f);
}

TEST(MTRand, StandardSequence) {
    MTRand_int32 generator(5489);
    std::uint32_t value = 0;
    for (int i = 0; i < 10000; ++i) value = generator.randInt32();
    // The C++ standard names this same value as the 10000th output of std::mt19937 with its
    // default seed 5489, so it checks the whole state update and not just the seeding.
    EXPECT_EQ(value, 4123659995u);
    MTRand real(5489);
    // Dividing by 2^32 maps the integer into a range that includes 0 but stays below 1.
    EXPECT_DOUBLE_EQ(real.randReal(), 3499211612.0 / 4294967296.0);
}

TEST(FrameTime, MillisecondKeys) {
    GrayCameraImage image;
    image.info.cameraModelCode = 4;
    image.info.presentationTimestamp = 12.3456789;
    // The milliseconds are cut towards zero, not rounded: 12345.6789 gives 12345, and -1.5 gives
    // -1.
    EXPECT_EQ(frameTimeMs(image), std::optional<std::int64_t>(12345));
    image.info.presentationTimestamp = -0.0015;
    EXPECT_EQ(frameTimeMs(image), std::optional<std::int64_t>(-1));
    // The last value is finite but still unusable: 9.3e15 s is 9.3e18 ms, beyond the 64-bit limit
    // of about 9.22e18.
    for (double unusable : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 9.3e15}) {
        image.info.presentationTimestamp = unusable;
        EXPECT_FALSE(frameTimeMs(image).has_value()) << unusable;
    }
    EXPECT_EQ(millisecondsToSeconds(1500), 1.5);
}

TEST(DebugColours, RampAndNumbers) {
    // Values outside the range are clamped to its ends, and NaN gets the colour of the low end.
    // Low may be larger than high, in which case the ramp runs backwards; a range of zero width
    // gives white.
    struct Case {
        float value, low, high;
        Colour3 expected;
    } cases[] = {
        {0, 0, 32, {255, 255, 255}},
        {32, 0, 32, {0, 0, 5}},
        {1000, 0, 32, {0, 0, 5}},
        {std::nanf(""), 0, 32, {255, 255, 255}},
        {-5, 0, 32, {255, 255, 255}},
        {16, 0, 32, {2, 255, 0}},
        {0, 32, 0, {0, 0, 5}},
        {40, 32, 0, {255, 255, 255}},
        {32, 32, 32, {255, 255, 255}},
        // The far end of a range whose scaling rounds just past 1530.
        {65.8293915f, 78.9213257f, 65.8293915f, {0, 0, 5}},
        {-45.3900032f, -92.1890411f, -45.3900032f, {0, 0, 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(colourRamp(c.value, c.low, c.high), c.expected) << c.value;
    // Each channel is the number times its own factor, 3989, 5939 or 7919, reduced modulo 256. For
    // 2 that is (42, 102, 222); the negative number wraps round to (107, 205, 17).
    EXPECT_EQ(numberColour(2),
              (Colour3{std::uint8_t(7978 % 256), std::uint8_t(11878 % 256), std::uint8_t(15838 % 256)}));
    EXPECT_EQ(numberColour(-1),
              (Colour3{std::uint8_t(-3989 & 255), std::uint8_t(-5939 & 255), std::uint8_t(-7919 & 255)}));
}

// Counts pixels whose alpha is 255. This works only on images that start with alpha 0, which is
// why blank clears the buffer after allocating it.
int paintedPixels(const RgbaCameraImage& image) {
    int count = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) count += image.row(y)[x].w == 255 ? 1 : 0;
    return count;
}

RgbaCameraImage blank(int w, int h) {
    RgbaCameraImage image;
    image.allocate(w, h);
    std::fill(image.pixels.data, image.pixels.data + image.pixels.size, std::uint8_t(0));
    return image;
}

TEST(OverlayDrawing, ClipsSkipsAndPaints) {
    const Colour3 red = {255, 0, 0};
    RgbaCameraImage image = blank(20, 10);
    drawLine(image, {-5, 2}, {-1, 8}, red, 1, false);
    EXPECT_EQ(paintedPixels(image), 0) << "both ends left of the image";
    drawLine(image, {-5, 5}, {5, 5}, red, 1, false);
    EXPECT_EQ(paintedPixels(image), 6) << "the part inside, x = 0 to 5";
    EXPECT_EQ(image.row(5)[3].x, 255);
    EXPECT_EQ(image.row(5)[3].y, 0);

    image = blank(20, 10);
    const float nan = std::nanf("");
    drawLine(image, {nan, 5}, {5, 5}, red, 1, true);
    // 3e9 is finite but larger than a 32-bit int can hold, so it has to be refused before
    // conversion just like NaN.
    drawLine(image, {3e9f, 5}, {5, 5}, red, 1, false);
    drawCircle(image, {nan, nan}, 3, red, -1);
    drawRectangle(image, {0, 0}, {std::numeric_limits<float>::infinity(), 4}, red, 1);
    drawText(image, "x", {nan, 3}, red, 0.5, 1);
    EXPECT_EQ(paintedPixels(image), 0) << "unusable coordinates draw nothing";

    // The centre rounds to (10, 5). A filled circle of radius 1 is that pixel and its four direct
    // neighbours, hence 5.
    drawCircle(image, {10.4f, 4.6f}, 1, red, -1);
    EXPECT_EQ(paintedPixels(image), 5);
    EXPECT_EQ(image.row(5)[10].w, 255);
    // The outline is three pixels on a side, 8 in total, and does not touch the circle, so the
    // counts simply add.
    drawRectangle(image, {1.9f, 1.9f}, {3.9f, 3.9f}, red, 1);
    EXPECT_EQ(paintedPixels(image), 5 + 8);
    drawText(image, "7", {12, 9}, red, 0.3, 1);
    // Only a lower limit is checked, because the number of pixels in a glyph depends on the font
    // rendering.
    EXPECT_GT(paintedPixels(image), 13);
}

}  // namespace
}  // namespace kv
