/*
 * Exercises the three sensor frame classes end to end: build a frame with known samples, serialize
 * it, read it back, export its metadata and convert it to depth. Disparity and shift records carry
 * their own header fields and are read with default metadata, while depth sensor frames take their
 * size and header from the metadata passed in. The metadata given to the depth conversion is first
 * filled by exportMetadata. Depths are checked against the closed formula 300000 / (1134.83 - s),
 * which follows from the distances the builders set.
 */
#include "sensor/frames/sensor_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sensor/codecs/shift11_codec.h"
#include "sensor/frames/depth_sensor_frame.h"
#include "sensor/frames/disparity_sensor_frame.h"
#include "sensor/frames/shift_sensor_frame.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {
namespace {

ByteBuffer bytesOf(const Serializable& record) {
    MemoryBlockBuffer buffer;
    record.serialize(buffer);
    ByteBuffer out;
    out.resize(buffer.size());
    // The buffer dies with this function, so its block is copied out rather than returned as a
    // view.
    std::memcpy(out.data, buffer.block().data, buffer.size());
    return out;
}

DisparitySensorFrame disparityFrame(int w, int h) {
    DisparitySensorFrame f;
    DisparityFrameHeader& hd = f.raw.info;
    sizeSensorImage(f.raw, w, h);
    // The low four bits of a sample are its confidence, here running from 0 to 15 along a row, and
    // the disparity sits above them. Row 1, column 3 becomes 0x2000 + 16 * 4 + 3 = 0x2043.
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            f.raw.row(i)[j] = static_cast<std::uint16_t>(0x2000 + 16 * ((i + j) % 40) + (j % 16));
    hd = DisparityFrameHeader{};
    // The three intrinsics differ in focal length (200, 201, 202), so a reader that swaps them is
    // noticed.
    hd.intrinsicsA = VL::Intrinsics(w, h, 200, 200, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    hd.intrinsicsB = VL::Intrinsics(w, h, 201, 201, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    hd.intrinsicsC = VL::Intrinsics(w, h, 202, 202, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    hd.stereoParameters[1] = 50.0f;
    hd.timestamp = 12.5;
    hd.exposureDuration = 0.004;
    hd.disparityOffset = 0.25f;
    hd.disparityBias = 0.5f;
    hd.speckleWindowWidth = 7;
    hd.speckleWindowHeight = 5;
    // The round-trip test compares the whole header bytewise, so these two have to survive
    // serialization as well.
    hd.reserved15 = 15.0f;
    hd.reserved16 = 16.0f;
    hd.focalB = 401.0f;
    hd.focalC = 402.0f;
    hd.extrinsicsA.tx = 1.0f;
    hd.extrinsicsB.tx = 2.0f;
    return f;
}

// A disparity record written field by field, leaving out the tags given.
ByteBuffer disparityRecordWithout(std::initializer_list<std::uint32_t> omitted) {
    const DisparitySensorFrame f = disparityFrame(4, 2);
    const DisparityFrameHeader& h = f.raw.info;
    MemoryBlockBuffer buffer;
    // Tags go out in ascending order, and an omitted one leaves a plain gap with no placeholder,
    // so the reader has to decide by the next tag it finds.
    RecordWriter w(buffer, 0);
    auto keep = [&](std::uint32_t tag) {
        return std::find(omitted.begin(), omitted.end(), tag) == omitted.end();
    };
    if (keep(1)) w.value(1, h.intrinsicsA);
    if (keep(2)) w.value(2, h.stereoParameters);
    if (keep(3)) w.value(3, h.timestamp);
    if (keep(4)) w.value(4, h.extrinsicsA);
    if (keep(5)) w.value(5, h.extrinsicsB);
    if (keep(6)) w.field(6, f.raw.pixels.data, f.raw.pixels.size);
    if (keep(8)) w.value(8, h.intrinsicsB);
    if (keep(9)) w.value(9, h.disparityOffset);
    if (keep(10)) w.value(10, h.exposureDuration);
    if (keep(11)) w.value(11, h.intrinsicsC);
    if (keep(12)) w.value(12, h.disparityBias);
    if (keep(13)) w.value(13, h.speckleWindowWidth);
    if (keep(14)) w.value(14, h.speckleWindowHeight);
    if (keep(17)) w.value(17, h.focalB);
    if (keep(18)) w.value(18, h.focalC);
    ByteBuffer out;
    out.resize(buffer.size());
    std::memcpy(out.data, buffer.block().data, buffer.size());
    return out;
}

const SensorDepthFrameMetadata kNoMetadata{};

TEST(DisparitySensorFrame, RecordRoundTripsHeaderAndSamples) {
    const DisparitySensorFrame f = disparityFrame(640, 480);
    EXPECT_EQ(f.serializedSize(), 921992u);
    const ByteBuffer bytes = bytesOf(f);
    DisparitySensorFrame back;
    // The return value is the number of bytes consumed; matching the record's size shows that
    // nothing was left unread.
    EXPECT_EQ(back.deserializeFrom(kNoMetadata, bytes, 0), bytes.size);
    ASSERT_EQ(back.raw.width, 640);
    ASSERT_EQ(back.raw.height, 480);
    EXPECT_EQ(std::memcmp(back.raw.pixels.data, f.raw.pixels.data, f.raw.pixels.size), 0);
    // A bytewise comparison also accepts fields left at NaN, which == would report as different.
    EXPECT_EQ(std::memcmp(&back.raw.info, &f.raw.info, sizeof(DisparityFrameHeader)), 0);
}

TEST(DisparitySensorFrame, MissingFieldsAndTheirDefaults) {
    {
        SCOPED_TRACE("tag 3 missing ends the chain");
        DisparitySensorFrame back;
        // Tags 1 and 2 precede the gap and are kept. What follows is ignored although the record
        // holds it: tag 13 says 7, yet the window width stays at its default of 11. The plane was
        // sized from tag 1, so it exists but holds the invalid marker.
        back.deserializeFrom(kNoMetadata, disparityRecordWithout({3}), 0);
        const DisparityFrameHeader& h = back.raw.info;
        EXPECT_EQ(h.intrinsicsA.width, 4);
        EXPECT_EQ(h.stereoParameters[1], 50.0f);
        EXPECT_TRUE(std::isnan(h.timestamp));
        EXPECT_TRUE(std::isnan(h.extrinsicsA.tx));
        EXPECT_EQ(h.intrinsicsB.width, 0);
        EXPECT_EQ(h.speckleWindowWidth, 11);
        EXPECT_EQ(h.speckleWindowHeight, 11);
        EXPECT_EQ(h.disparityBias, 0.0f);
        EXPECT_TRUE(std::isnan(h.focalB) && std::isnan(h.focalC));  // the cameras' fx, unknown here
        EXPECT_EQ(back.raw.row(0)[0], kInvalidDisparity) << "samples never arrived";
    }
    {
        SCOPED_TRACE("optional tag 8 missing");
        DisparitySensorFrame back;
        // Reading goes on past a missing optional tag, and only the absent fields take defaults.
        // With tag 17 gone too, focalB falls back to the fx of intrinsicsB, which is itself
        // missing, hence NaN; focalC was sent and stays 402.
        back.deserializeFrom(kNoMetadata, disparityRecordWithout({8, 17}), 0);
        const DisparityFrameHeader& h = back.raw.info;
        EXPECT_EQ(h.intrinsicsB.width, 0);
        EXPECT_EQ(h.disparityOffset, 0.25f);
        EXPECT_EQ(h.exposureDuration, 0.004);
        EXPECT_EQ(h.intrinsicsC.fx, 202.0f);
        EXPECT_EQ(h.speckleWindowHeight, 5);
        EXPECT_TRUE(std::isnan(h.focalB));
        EXPECT_EQ(h.focalC, 402.0f);
        EXPECT_EQ(back.raw.row(1)[3], disparityFrame(4, 2).raw.row(1)[3]) << "tag 6 samples";
    }
}

TEST(DisparitySensorFrame, RefusesSamplesThePlaneCannotHold) {
    // Tag-6 samples longer than the plane sized from the intrinsics.
    DisparitySensorFrame f = disparityFrame(4, 2);
    // The header now announces 2 x 2 = 4 samples while the payload still holds 4 x 2 = 8. The
    // payload is dropped as a whole instead of being cut to fit, so row 1 keeps the invalid
    // marker.
    f.raw.info.intrinsicsA.width = 2;
    MemoryBlockBuffer buffer;
    RecordWriter w(buffer, 0);
    const DisparityFrameHeader& h = f.raw.info;
    w.value(1, h.intrinsicsA), w.value(2, h.stereoParameters), w.value(3, h.timestamp);
    w.value(4, h.extrinsicsA), w.value(5, h.extrinsicsB);
    w.field(6, f.raw.pixels.data, f.raw.pixels.size);
    // The view points into buffer's block, so buffer must stay alive until deserializeFrom
    // returns.
    ByteBuffer bytes = byteBufferView(buffer.block().data, buffer.size());
    DisparitySensorFrame back;
    back.deserializeFrom(kNoMetadata, bytes, 0);
    ASSERT_EQ(back.raw.width, 2);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(back.raw.row(1)[j], kInvalidDisparity);
    // An announced plane far larger than any payload of the record could fill.
    DisparitySensorFrame huge = disparityFrame(4, 2);
    // Only the header changes; the pixels stay 4 x 2. The announced 2^60 pixels would wrap to 0 in
    // a 32-bit product, so the size check needs wider arithmetic to refuse them.
    huge.raw.info.intrinsicsA.width = 1 << 30;
    huge.raw.info.intrinsicsA.height = 1 << 30;
    ByteBuffer hostile = bytesOf(huge);
    DisparitySensorFrame refused;
    refused.deserializeFrom(kNoMetadata, hostile, 0);
    EXPECT_EQ(refused.raw.width, 0);
    EXPECT_EQ(refused.raw.pixels.size, 0u);
}

TEST(DisparitySensorFrame, ExportsCopiesAndConverts) {
    DisparitySensorFrame f = disparityFrame(640, 4);
    SensorDepthFrameMetadata m;
    f.exportMetadata(m);
    EXPECT_EQ(m.sensorKind, 1);
    EXPECT_EQ(m.timestamp, 12.5);
    EXPECT_EQ(m.depthIntrinsics.fx, 200.0f);
    // extrinsicsB (2.0) feeds both the registration field and entry 0, while extrinsicsA (1.0)
    // goes to entry 2.
    EXPECT_EQ(m.registrationExtrinsics.tx, 2.0f);
    EXPECT_EQ(m.extrinsicsEntries[0].tx, 2.0f);
    EXPECT_EQ(m.extrinsicsEntries[2].tx, 1.0f);

    auto blank = f.cloneBlank();
    auto* b = static_cast<DisparitySensorFrame*>(blank.get());
    EXPECT_EQ(b->raw.row(3)[639], kInvalidDisparity);
    auto half = f.downsampled();
    auto* hf = static_cast<DisparitySensorFrame*>(half.get());
    EXPECT_EQ(hf->raw.width, 320);
    // Halving takes every second sample of every second row, here (2, 10) for (1, 5). Averaging
    // would mix disparity and confidence bits. The intrinsics are scaled to the new size, but the
    // timestamp is not carried over.
    EXPECT_EQ(hf->raw.row(1)[5], f.raw.row(2)[10]);
    EXPECT_EQ(hf->raw.info.intrinsicsA.width, 320);
    EXPECT_TRUE(std::isnan(hf->raw.info.timestamp));

    // Read without tags 13 and 14, mode 1 filters with 11 x 11 x 2.
    const ByteBuffer bytes = bytesOf(f);
    DepthImage depth, shift;
    f.computeDepth(m, depth, shift, 1);
    // The flag reports filtering that took place, not the mode asked for: mode 1 gives 4 here but
    // 0 for the 100-column frame below.
    EXPECT_EQ(depth.info.processingFlags, 4);
    EXPECT_EQ(depth.width, 640);
    f.computeDepth(m, depth, shift, 0);
    EXPECT_EQ(depth.info.processingFlags, 0);
    const float z = depth.row(1)[10];
    ASSERT_FALSE(std::isnan(z));
    // This is z = 300000 / (1134.8334 - s) solved for s. The source samples are disparities, so
    // the shift image has to be derived to agree with the depth.
    EXPECT_NEAR(shift.row(1)[10], 1134.8334f - 300000.0f / z, 1e-3f);
    // No resolution factor below 160 columns: no filtering, no depth, no crash.
    DisparitySensorFrame narrow = disparityFrame(100, 3);
    // m still describes the 640-column frame, so the outcome depends on this frame's own width.
    narrow.computeDepth(m, depth, shift, 1);
    EXPECT_EQ(depth.info.processingFlags, 0);
    for (int j = 0; j < 100; ++j) EXPECT_TRUE(std::isnan(depth.row(1)[j]));
}

// The speckle bound is floor(window width x phi x window height): 7 x 2 x 5 = 70 pixels at width
// 640. A region of at most that many pixels goes, one pixel more stays.
TEST(DisparitySensorFrame, SpecklesOfUpToTheBoundAreRemovedAndLargerRegionsKept) {
    DisparitySensorFrame f = disparityFrame(640, 40);
    // Background and regions lie 0x219 - 0x200 = 25 disparity steps apart above the confidence
    // bits, enough to be told apart as separate regions.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 640; ++j) f.raw.row(i)[j] = 0x200F;
    // Two regions far from the background (full confidence in the low bits): 10 x 7 = 70 pixels,
    // and the same with one more.
    for (int i = 10; i < 17; ++i)
        for (int j = 100; j < 110; ++j) {
            f.raw.row(i)[j] = 0x219F;
            f.raw.row(i)[j + 200] = 0x219F;
        }
    // This pixel touches the second region from below at row 16, column 300, and brings it to 71,
    // one over the bound.
    f.raw.row(17)[300] = 0x219F;
    SensorDepthFrameMetadata m;
    f.exportMetadata(m);
    DepthImage unfiltered, filtered, shift;
    f.computeDepth(m, unfiltered, shift, 0);
    f.computeDepth(m, filtered, shift, 1);
    EXPECT_EQ(filtered.info.processingFlags, 4);
    int removed = 0, kept = 0;
    for (int i = 10; i < 17; ++i)
        for (int j = 100; j < 110; ++j) {
            // The depth must exist before filtering, or a NaN in the filtered image would prove
            // nothing.
            ASSERT_FALSE(std::isnan(unfiltered.row(i)[j]));
            removed += std::isnan(filtered.row(i)[j]);
            // NaN does not equal NaN, so this counts only pixels that still have their unfiltered
            // depth.
            kept += filtered.row(i)[j + 200] == unfiltered.row(i)[j + 200];
        }
    EXPECT_EQ(removed, 70);
    EXPECT_EQ(kept, 70);
    EXPECT_EQ(filtered.row(17)[300], unfiltered.row(17)[300]);
    EXPECT_EQ(filtered.row(20)[320], unfiltered.row(20)[320]);  // the background stays
}

ShiftSensorFrame shiftFrame(int w, int h) {
    ShiftSensorFrame f;
    sizeSensorImage(f.image, w, h);
    // At 64 x 32 pixels this ramp hits each of the 2048 values of an 11-bit sample exactly once,
    // which lets one frame cover the whole conversion.
    for (int n = 0; n < w * h; ++n)
        reinterpret_cast<std::uint16_t*>(f.image.pixels.data)[n] = static_cast<std::uint16_t>(n % 2048);
    ShiftFrameHeader& hd = f.image.info;
    hd.intrinsics = VL::Intrinsics(w, h, 570, 570, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    hd.timestamp = 3.0;
    hd.exposureDuration = 0.01;
    // These distances give the round numerator 40 * 6.5 * 90 / 0.078 = 300000 used by the depth
    // checks. The extrinsics are left at their NaN default, which the registration check relies
    // on.
    hd.emitterDistance = 6.5f;
    hd.referenceDistance = 90.0f;
    hd.referencePixelSize = 0.078f;
    return f;
}

TEST(ShiftSensorFrame, RecordRoundTripsAndConvertsByTheClosedForm) {
    const ShiftSensorFrame f = shiftFrame(64, 32);
    const ByteBuffer bytes = bytesOf(f);
    ShiftSensorFrame back;
    EXPECT_EQ(back.deserializeFrom(kNoMetadata, bytes, 0), bytes.size);
    ASSERT_EQ(back.image.width, 64);
    EXPECT_EQ(std::memcmp(back.image.pixels.data, f.image.pixels.data, f.image.pixels.size), 0);
    EXPECT_EQ(back.image.info.referencePixelSize, 0.078f);

    SensorDepthFrameMetadata m;
    back.exportMetadata(m);
    EXPECT_EQ(m.registered, 0);  // NaN extrinsics are not "registered"
    EXPECT_EQ(m.shiftToDepthConfig.referenceDistance, 90);
    EXPECT_EQ(m.depthFormatCode, 1);
    DepthImage depth, shift;
    back.computeDepth(m, depth, shift, 0);
    // 300000 / (1134.83 - s) with the model's distances as stored (float pixel size).
    const double e = static_cast<double>(0.078f);
    const double A = -40.0 * 6.5 * 90.0 / e, B = -800.0 - 4.0 * 6.5 / e - 1.5;
    EXPECT_NEAR(A, -300000.0, 0.01);
    EXPECT_NEAR(B, -1134.8334, 1e-4);
    for (int n = 0; n < 2048; ++n) {
        const float d = reinterpret_cast<const float*>(depth.pixels.data)[n];
        EXPECT_EQ(reinterpret_cast<const float*>(shift.pixels.data)[n], static_cast<float>(n));
        // The lowest and highest codes carry no depth, yet the shift image still reports them as
        // numbers.
        if (n == 0 || n == 2047) {
            EXPECT_TRUE(std::isnan(d));
        } else {
            // Sample 1000 gives -300000 / (1000 - 1134.83), about 2225. From 1135 on the divisor
            // is positive and the depth negative, about -822 for 1500, and mode 0 leaves such
            // values in. The match is exact, so rounding to float has to come last.
            EXPECT_EQ(d, static_cast<float>(A / (n + B))) << n;
        }
    }
    ShiftSensorFrame registered = shiftFrame(2, 2);
    // Registration is judged by NaN alone: even all zeros, including a zero quaternion, count as
    // registered.
    registered.image.info.extrinsics = ExtrinsicsValues{0, 0, 0, 0, 0, 0, 0};
    registered.exportMetadata(m);
    EXPECT_EQ(m.registered, 1);
    EXPECT_EQ(m.extrinsicsEntries[0].registered, 1);
}

TEST(ShiftSensorFrame, SamplesComeOnlyAfterTheWholeHeader) {
    ShiftSensorFrame f = shiftFrame(8, 2);
    MemoryBlockBuffer buffer;
    RecordWriter w(buffer, 0);
    const ShiftFrameHeader& h = f.image.info;
    // Tags 3 to 6 are left out before the samples in tag 7. The samples are then ignored and the
    // plane is not sized, although tag 0 already gave 8 x 2. A disparity frame differs here, as it
    // sizes its plane even when the chain breaks.
    w.value(0, h.intrinsics), w.value(1, h.timestamp), w.value(2, h.extrinsics);
    std::vector<std::uint8_t> coded(64);
    // The encoder returns the length it used; cutting the 64-byte scratch to it keeps the unused
    // tail out of the field.
    coded.resize(
        encodeShift11(reinterpret_cast<const std::uint16_t*>(f.image.pixels.data), 16, coded.data(), 64));
    w.field(7, coded.data(), coded.size());
    ShiftSensorFrame back;
    back.deserializeFrom(kNoMetadata, byteBufferView(buffer.block().data, buffer.size()), 0);
    EXPECT_EQ(back.image.width, 0);
    EXPECT_EQ(back.image.info.timestamp, 3.0);
}

SensorDepthFrameMetadata depthSensorMetadata(int w, int h) {
    SensorDepthFrameMetadata m;
    m.sensorIntrinsics = VL::Intrinsics(w, h, 570, 570, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    // Both sets are needed: depthIntrinsics gives the image size when a record is read, and
    // sensorIntrinsics belongs to the frame's header.
    m.depthIntrinsics = m.sensorIntrinsics;
    m.depthParameters[0] = 6.5f;
    m.depthParameters[1] = 90.0f;
    m.depthParameters[2] = 0.078f;
    m.depthFormatCode = 1;
    m.depthUnitValue = 0.0f;
    m.sensorTimestamp = 7.0;
    m.sensorKind = 0;
    return m;
}

TEST(DepthSensorFrame, TestPatternIsFixed) {
    const SensorDepthFrameMetadata m = depthSensorMetadata(64, 48);
    DepthSensorFrame a, b;
    a.fillTestPattern(m);
    b.fillTestPattern(m);
    ASSERT_EQ(a.image.width, 64);
    EXPECT_EQ(std::memcmp(a.image.pixels.data, b.image.pixels.data, a.image.pixels.size), 0);
    const std::uint16_t first[6] = {438, 749, 868, 827, 545, 807};
    int zeros = 0;
    for (int n = 0; n < 64 * 48; ++n) {
        const std::uint16_t s = reinterpret_cast<const std::uint16_t*>(a.image.pixels.data)[n];
        // Holes in the pattern are zero and may fall among the first six pixels, so a zero there
        // is skipped instead of compared.
        if (n < 6 && s != 0) EXPECT_EQ(s, first[n]) << n;
        // Non-zero samples stay below the pole at 1134.83, so with these parameters their depths
        // are positive, from about 408 for sample 400 to about 4557 for 1069.
        if (s == 0)
            ++zeros;
        else
            EXPECT_TRUE(s >= 400 && s <= 1069) << s;
    }
    EXPECT_GT(zeros, 0);
    EXPECT_LE(zeros, 100);
    EXPECT_EQ(a.image.info.sensorTimestamp, 7.0);
    DepthSensorFrame empty;
    // Default metadata has no usable size, so the frame stays empty.
    empty.fillTestPattern(SensorDepthFrameMetadata{});
    EXPECT_EQ(empty.image.width, 0);
}

TEST(DepthSensorFrame, CodedRecordRoundTripsAndTheHeaderTravelsInTheMetadata) {
    const SensorDepthFrameMetadata m = depthSensorMetadata(40, 30);
    DepthSensorFrame f;
    f.fillTestPattern(m);
    // Two bytes per sample, the uncoded size, with nothing added for a header because that stays
    // in the metadata.
    EXPECT_EQ(f.serializedSize(), 40u * 30u * 2u);
    const ByteBuffer bytes = bytesOf(f);
    DepthSensorFrame back;
    EXPECT_EQ(back.deserializeFrom(m, bytes, 0), bytes.size);
    ASSERT_EQ(back.image.width, 40);
    EXPECT_EQ(std::memcmp(back.image.pixels.data, f.image.pixels.data, f.image.pixels.size), 0);
    SensorDepthFrameMetadata out;
    back.exportMetadata(out);
    EXPECT_EQ(out.depthIntrinsics.width, 40);
    EXPECT_EQ(out.timestamp, 7.0);
    EXPECT_EQ(out.depthParameters[2], 0.078f);

    back.addTimeOffset(0.5);
    EXPECT_EQ(back.image.info.sensorTimestamp, 7.5);
    DepthSensorFrame unset;
    unset.addTimeOffset(0.5);
    // NaN plus an offset is still NaN, so an unknown timestamp does not turn into a plausible one.
    EXPECT_TRUE(std::isnan(unset.image.info.sensorTimestamp));

    auto half = back.downsampled();
    auto* h = static_cast<DepthSensorFrame*>(half.get());
    EXPECT_EQ(h->image.width, 20);
    EXPECT_EQ(h->image.row(2)[3], back.image.row(4)[6]);
    EXPECT_EQ(h->image.info.sensorIntrinsics.width, 20);

    DepthImage depth, shift;
    back.computeDepth(out, depth, shift, 0);
    const std::uint16_t s = back.image.row(5)[5];
    // A hole has no depth to compare. The tolerance grows with the sample, from 4 at 400 to 10.69
    // at 1069.
    if (s) EXPECT_NEAR(depth.row(5)[5], 300000.0 / (1134.8334 - s), 0.01 * s);
    EXPECT_EQ(shift.row(5)[5], s ? static_cast<float>(s) : shift.row(5)[5]);

    // A size the payload cannot fill is refused.
    SensorDepthFrameMetadata huge = m;
    // 2^20 x 2^20 is 2^40 samples, against a payload written for 40 x 30 = 1200.
    huge.depthIntrinsics.width = huge.depthIntrinsics.height = 1 << 20;
    DepthSensorFrame refused;
    refused.deserializeFrom(huge, bytes, 0);
    EXPECT_EQ(refused.image.width, 0);
}

TEST(DepthSensorFrame, CopyFromStaysWithinBothFrames) {
    DepthSensorFrame source;
    source.fillTestPattern(depthSensorMetadata(32, 24));
    DepthSensorFrame same, smaller;
    same.resetFromMetadata(depthSensorMetadata(32, 24));
    // The targets are sized before copying, since copyFrom fills the existing plane and does not
    // resize it to the source.
    smaller.resetFromMetadata(depthSensorMetadata(10, 6));
    same.copyFrom(source);
    EXPECT_EQ(std::memcmp(same.image.pixels.data, source.image.pixels.data, source.image.pixels.size), 0);
    smaller.copyFrom(source);
    // This is the last pixel of the 10 x 6 target. A flat copy would have put source sample 59
    // here, which is row 1, column 27, so the copy has to go row by row.
    EXPECT_EQ(smaller.image.row(5)[9], source.image.row(5)[9]);
    // Another class is not a source.
    DepthSensorFrame untouched;
    // A reset frame starts with zero samples, so a zero afterwards shows that copyFrom left it
    // alone.
    untouched.resetFromMetadata(depthSensorMetadata(4, 4));
    untouched.copyFrom(ShiftSensorFrame());
    EXPECT_EQ(untouched.image.row(0)[0], 0);
}

TEST(SensorFrame, FactoryBySensorKind) {
    EXPECT_NE(dynamic_cast<DepthSensorFrame*>(makeSensorFrame(0).get()), nullptr);
    EXPECT_NE(dynamic_cast<DepthSensorFrame*>(makeSensorFrame(2).get()), nullptr);
    // Disparity frames export sensorKind 1, so the metadata they fill leads back to the same
    // class.
    EXPECT_NE(dynamic_cast<DisparitySensorFrame*>(makeSensorFrame(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<ShiftSensorFrame*>(makeSensorFrame(4).get()), nullptr);
    // 255 is the sensorKind of freshly built metadata, so metadata that was not filled in yields
    // no frame, and callers have to check for null.
    for (std::uint8_t kind : {3, 5, 255}) EXPECT_EQ(makeSensorFrame(kind), nullptr);
}

}  // namespace
}  // namespace kv
