/*
 * Converts raw shift samples to depth with a triangulation model and keeps one context per sensor
 * model in a process-wide pool. DepthContextPool::get finds or creates the context that matches a
 * frame header, and buildShiftTables fills its table of depth per whole shift.
 * depthFromShiftSamples reads that table, or evaluates the same formula per pixel when the header
 * asks for a column correction, since corrected shifts are no longer whole numbers. A header
 * without a usable model gets no context, and its images stay NaN.
 */
#include "sensor/depth/shift_to_depth.h"

#include <algorithm>
#include <cmath>

#include "sensor/camera/intrinsics_match.h"
#include "sensor/depth/expensive_correction.h"

namespace kv {

// The values belong together: disparityConstant is 90 * 10 * 6.5 / (0.078 * 0.25) = 300000, the
// same formula that makeShiftToDepthConfig uses.
ShiftToDepthConfig defaultShiftToDepthConfig() {
    ShiftToDepthConfig c;
    c.referencePixelSize = 0.078;
    c.referenceDistance = 90;
    c.reservedFloat = unknownFloat();
    c.emitterDistance = 6.5;
    c.maxDepthCutOff = 10000;
    c.minDepthCutOff = 10;
    c.pixelSizeFactor = 1;
    c.shiftScale = 10;
    c.maxDepthValue = 10000;
    c.shiftCoefficient = 4;
    c.constantShift = 200;
    c.maxShiftValue = 2048;
    c.depthOffset = 0.0;
    c.disparityConstant = 300000.0;
    return c;
}

namespace {

// Truncation of an outside value to int32, or false when it has none.
bool truncatedToInt(double value, std::int32_t& out) {
    // The limits are exclusive and one beyond the int32 range, because truncation moves towards
    // zero: 2147483647.5 still fits. NaN fails the test, and out is then left unchanged.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

ShiftToDepthConfig makeShiftToDepthConfig(double emitterDistance, double referenceDistance,
                                          double referencePixelSize) {
    ShiftToDepthConfig c = defaultShiftToDepthConfig();
    std::int32_t r = 2147483647;
    if (!truncatedToInt(referenceDistance, r)) r = 2147483647;
    c.referencePixelSize = referencePixelSize;
    c.referenceDistance = r;
    c.emitterDistance = emitterDistance;
    // Converted to double before the multiplication, since r can be the int32 maximum and ten
    // times that would overflow.
    c.disparityConstant = static_cast<double>(r) * 10.0 * emitterDistance / (referencePixelSize * 0.25);
    return c;
}

DepthContext::DepthContext() : config(std::make_shared<ShiftToDepthConfig>(defaultShiftToDepthConfig())) {}
DepthContext::~DepthContext() = default;

void buildShiftTables(DepthContext& context) {
    const ShiftToDepthConfig& cfg = *context.config;
    // At least 2048 entries, so that index 2047 below exists even with a smaller maxShiftValue.
    const std::int32_t n = std::max(cfg.maxShiftValue, 2048);
    context.table.assign(static_cast<std::size_t>(n), 0.0f);
    const double r = cfg.referenceDistance, e = cfg.emitterDistance;
    // A factor of 0 or less is replaced by 1, which keeps the division below defined.
    const std::int32_t q = cfg.pixelSizeFactor > 0 ? cfg.pixelSizeFactor : 1;
    const double P = static_cast<double>(q) * cfg.referencePixelSize;
    const double k = cfg.shiftCoefficient;
    // A whole-number division, done in 64 bits so the product cannot overflow: 200 * 4 / 1 = 800.
    const double c =
        static_cast<double>((static_cast<std::int64_t>(cfg.constantShift) * cfg.shiftCoefficient) / q);
    const double S = cfg.shiftScale, o = cfg.depthOffset;
    std::int32_t last = 0;
    for (std::int32_t s = 1; s < n; ++s) {
        // m is the displacement on the reference plane. With the defaults, shift 800 gives -0.375
        // * 0.078 = -0.02925 and a depth of about 896. Once m exceeds e the depth turns negative
        // and fails the lower cut-off.
        const double m = ((s - c) / k - 0.375) * P;
        const double depth = (r * m / (e - m) + r) * S + o;
        if (cfg.minDepthCutOff < depth && depth < cfg.maxDepthCutOff) {
            context.table[s] = static_cast<float>(depth);
            last = s;
        }
    }
    // Shifts after the last accepted one become NaN, while rejected ones before it keep the
    // initial 0. Entries 0, 1 and 2047 are NaN whatever the formula gave.
    for (std::int32_t s = last + 1; s < n; ++s) context.table[s] = unknownFloat();
    context.table[0] = context.table[1] = context.table[2047] = unknownFloat();
}

DepthContextPool& DepthContextPool::instance() {
    // Allocated once and never deleted, so contexts remain usable while other static objects are
    // being destroyed. C++ makes this initialisation safe against concurrent first calls.
    static DepthContextPool* pool = [] {
        auto* p = new DepthContextPool;
        p->contexts_.reserve(2);
        return p;
    }();
    return *pool;
}

std::size_t DepthContextPool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.size();
}

DepthContext* DepthContextPool::get(const SensorDepthFrameMetadata& header, bool withRefinement) {
    const float emitter = header.depthParameters[0];
    const float reference = header.depthParameters[1];
    const float pixelSize = header.depthParameters[2];
    std::int32_t referenceInt;
    // A model with unknown values would never match an existing context, so each frame carrying
    // it would add one.
    if (std::isnan(emitter) || std::isnan(pixelSize) || std::isnan(header.depthUnitValue) ||
        !truncatedToInt(reference, referenceInt) || header.depthFormatCode <= 0) {
        return nullptr;
    }
    // Held during search and construction, so two threads with the same header cannot add two
    // contexts. Building a refinement grid therefore blocks the other callers meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& context : contexts_) {
        const ShiftToDepthConfig& cfg = *context->config;
        // The reference distance is stored truncated, so it is compared truncated: a fractional
        // distance still finds the context made for it.
        if (static_cast<float>(cfg.emitterDistance) == emitter &&
            static_cast<float>(cfg.referencePixelSize) == pixelSize &&
            cfg.referenceDistance == referenceInt && cfg.pixelSizeFactor == header.depthFormatCode &&
            cfg.depthOffset == static_cast<double>(header.depthUnitValue) &&
            intrinsicsMatchForCache(context->intrinsics, header.sensorIntrinsics)) {
            // A context first made without refinement gets it here, when a caller first needs it.
            if (withRefinement && !context->refinement) buildRefinementGrid(*context);
            return context.get();
        }
    }
    auto context = std::make_unique<DepthContext>();
    ShiftToDepthConfig& cfg = *context->config;
    // Only the fields compared above are replaced; cut-offs, scale and shift constants keep their
    // defaults. The header's depthFormatCode serves as pixel size factor and its depthUnitValue as
    // depth offset.
    cfg.emitterDistance = emitter;
    cfg.referencePixelSize = pixelSize;
    cfg.referenceDistance = referenceInt;
    cfg.pixelSizeFactor = header.depthFormatCode;
    cfg.depthOffset = header.depthUnitValue;
    context->intrinsics = header.sensorIntrinsics;
    buildShiftTables(*context);
    if (withRefinement) buildRefinementGrid(*context);
    contexts_.push_back(std::move(context));
    // Vector growth moves only the owning pointers, so contexts handed out earlier keep their
    // addresses. Callers read them after the lock is released, so the table must not change once
    // it is in the pool.
    return contexts_.back().get();
}

void fillUnknown(Image<float, DepthImageInfo>& image, std::int32_t width, std::int32_t height) {
    // A failed allocation ends here without a report; the conversions test pixels.size before they
    // write.
    if (!image.allocate(width, height)) return;
    for (std::int32_t i = 0; i < image.height; ++i)
        std::fill(image.row(i), image.row(i) + image.width, unknownFloat());
}

void depthFromShiftSamples(const SensorDepthFrameMetadata& header, const std::uint16_t* samples,
                           std::int32_t width, std::int32_t height, std::int64_t sampleStride,
                           const SensorDepthFrameMetadata& metadata, Image<float, DepthImageInfo>& depth,
                           Image<float, DepthImageInfo>& shift) {
    fillUnknown(depth, width, height);
    fillUnknown(shift, width, height);
    DepthContext* context = DepthContextPool::instance().get(header, false);
    if (context && samples && depth.pixels.size && shift.pixels.size) {
        const ShiftToDepthConfig& cfg = *context->config;
        if (header.perColumnCorrectionFlag) {
            const float a = header.parameterPair[0], b = header.parameterPair[1];
            const float F = width == 640 ? 2.0f : 4.0f;
            std::vector<float> corr(static_cast<std::size_t>(width));
            // With a = 0.5, b = 0.01 and width 640, column 100 gets (1 + 0.5) * 2 = 3, so sample
            // 800 is converted as shift 803.
            for (std::int32_t j = 0; j < width; ++j) corr[j] = (static_cast<float>(j) * b + a) * F;
            const float r = static_cast<float>(cfg.referenceDistance),
                        e = static_cast<float>(cfg.emitterDistance);
            const float P =
                static_cast<float>(static_cast<double>(cfg.pixelSizeFactor) * cfg.referencePixelSize);
            const float k = static_cast<float>(cfg.shiftCoefficient);
            // The divisor is positive because get returns no context for a depthFormatCode of 0 or
            // less.
            const float c = static_cast<float>(
                (static_cast<std::int64_t>(cfg.constantShift) * cfg.shiftCoefficient) / cfg.pixelSizeFactor);
            const float S = static_cast<float>(cfg.shiftScale), o = static_cast<float>(cfg.depthOffset);
            const float lo = static_cast<float>(cfg.minDepthCutOff),
                        hi = static_cast<float>(cfg.maxDepthCutOff);
            for (std::int32_t i = 0; i < height; ++i) {
                const std::uint16_t* s = samples + i * sampleStride;
                float* d = depth.row(i);
                float* t = shift.row(i);
                for (std::int32_t j = 0; j < width; ++j) {
                    if (s[j] == 0 || s[j] == 2047) continue;
                    const float shifted = static_cast<float>(s[j]) + corr[j];
                    const float m = ((shifted - c) / k - 0.375f) * P;
                    const float z = (r * m / (e - m) + r) * S + o;
                    // Depths equal to a cut-off are kept here, whereas the table leaves them out.
                    // NaN needs its own test, as it passes both negated comparisons.
                    if (!(z > hi) && !(z < lo) && !std::isnan(z)) {
                        d[j] = z;
                        t[j] = shifted;
                    }
                }
            }
        } else {
            const float* table = context->table.data();
            const std::size_t size = context->table.size();
            for (std::int32_t i = 0; i < height; ++i) {
                const std::uint16_t* s = samples + i * sampleStride;
                float* d = depth.row(i);
                float* t = shift.row(i);
                for (std::int32_t j = 0; j < width; ++j) {
                    // A sample beyond the table has no depth rather than reading past it.
                    if (s[j] == 0 || s[j] == 2047 || s[j] >= size) continue;
                    const float z = table[s[j]];
                    if (!std::isnan(z)) {
                        d[j] = z;
                        t[j] = static_cast<float>(s[j]);
                    }
                }
            }
        }
    }
    // Without a context the image info carries NaN parameters. With one it reports the stored
    // model, including the truncated reference distance.
    float params[3] = {unknownFloat(), unknownFloat(), unknownFloat()};
    if (context) {
        params[0] = static_cast<float>(context->config->emitterDistance);
        params[1] = static_cast<float>(context->config->referenceDistance);
        params[2] = static_cast<float>(context->config->referencePixelSize);
    }
    setDepthImageInfo(depth, metadata, params, header.depthFormatCode, header.depthUnitValue, nullptr);
    setDepthImageInfo(shift, metadata, params, header.depthFormatCode, header.depthUnitValue, nullptr);
}

}  // namespace kv
