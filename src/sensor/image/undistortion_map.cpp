#include "sensor/image/undistortion_map.h"

#include "sensor/image/row_stripes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv {

namespace {

// A NaN position (nothing maps there) becomes 0.
float clampSample(float v, float high) {
    if (std::isnan(v)) return 0.0f;
    return std::min(std::max(v, 0.0f), high);
}

std::uint8_t sampleByte(const std::uint8_t* top, const std::uint8_t* bottom, int step, float fracX,
                        float fracY) {
    const float p = fracX * fracY;
    const float w00 = 1.0f - fracX - fracY + p;
    const float w10 = fracX - p;
    const float w01 = fracY - p;
    const float w11 = p;
    const float v = top[0] * w00 + top[step] * w10 + bottom[0] * w01 + bottom[step] * w11;
    // The weights sum to 1 up to rounding; keep the conversion defined whatever they round to.
    return static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
}

}  // namespace

UndistortionTable buildUndistortionTable(const VL::Intrinsics& s, const VL::Intrinsics& t,
                                         std::int64_t stride, int bytesPerSample) {
    UndistortionTable table;
    const std::int64_t w = s.width;
    const std::int64_t h = s.height;
    if (w < 2 || h < 2 || stride < w * bytesPerSample ||
        stride * h > std::numeric_limits<std::int32_t>::max())
        return table;
    table.width = static_cast<std::int32_t>(w);
    table.height = static_cast<std::int32_t>(h);
    table.stride = stride;
    table.entries.resize(static_cast<std::size_t>(w * h));

    const float inverseFx = 1.0f / t.fx;
    const float inverseFy = 1.0f / t.fy;
    const float highU = static_cast<float>(w - 1);
    const float highV = static_cast<float>(h - 1);
    RemapEntry* e = table.entries.data();
    for (std::int32_t r = 0; r < table.height; ++r) {
        for (std::int32_t c = 0; c < table.width; ++c, ++e) {
            const float x = (static_cast<float>(c) + 0.5f - t.cx) * inverseFx;
            const float y = (static_cast<float>(r) + 0.5f - t.cy) * inverseFy;
            const float r2 = x * x + y * y;
            const float r4 = r2 * r2;
            const float f = 1.0f + s.k1 * r2 + s.k2 * r4 + s.k3 * (r4 * r2);
            const float u = clampSample(f * x * s.fx + s.cx - 0.5f, highU);
            const float v = clampSample(f * y * s.fy + s.cy - 0.5f, highV);
            std::int32_t iu = static_cast<std::int32_t>(u);
            std::int32_t iv = static_cast<std::int32_t>(v);
            float fracX = u - static_cast<float>(iu);
            float fracY = v - static_cast<float>(iv);
            if (iu >= table.width - 1) {
                iu = table.width - 2;
                fracX = 1.0f;
            }
            if (iv >= table.height - 1) {
                iv = table.height - 2;
                fracY = 1.0f;
            }
            e->offset0 = static_cast<std::int32_t>(bytesPerSample * iu + stride * iv);
            e->offset1 = static_cast<std::int32_t>(e->offset0 + stride);
            e->fracX = fracX;
            e->fracY = fracY;
        }
    }
    return table;
}

VL::Intrinsics halfSizeIntrinsics(const VL::Intrinsics& k) {
    VL::Intrinsics half = k;
    half.width = k.width / 2;
    half.height = k.height / 2;
    const float s = static_cast<float>(half.width) / static_cast<float>(k.width);
    half.fx = k.fx * s;
    half.fy = k.fy * s;
    half.cx = k.cx * s;
    half.cy = k.cy * s;
    return half;
}

void computeUndistortionMaps(UndistortionMapper& mapper, std::int32_t lumaStride, std::int32_t chromaStride,
                             const VL::Intrinsics& source, const VL::Intrinsics& target) {
    mapper.source = source;
    mapper.target = target;
    mapper.lumaStride = lumaStride;
    mapper.chromaStride = chromaStride;
    mapper.maps.luma = buildUndistortionTable(source, target, lumaStride, 1);
    mapper.maps.chroma =
        buildUndistortionTable(halfSizeIntrinsics(source), halfSizeIntrinsics(target), chromaStride, 2);
}

void applyUndistortionMaps(const UndistortionMapper& mapper, const std::uint8_t* srcY,
                           const std::uint8_t* srcCbCr, std::uint8_t* dstY, std::uint8_t* dstCbCr,
                           std::int32_t lumaStride, std::int32_t chromaStride) {
    // Rows are independent, so large planes are shared out in stripes on OpenCV's pool; the bytes
    // do not depend on the split.
    const UndistortionTable& luma = mapper.maps.luma;
    if (srcY && dstY && !luma.entries.empty()) {
        const std::int64_t step = std::max<std::int64_t>(lumaStride, luma.width);
        forEachRowStripe(luma.height, luma.width, 1, [&](int firstRow, int endRow) {
            const RemapEntry* e = luma.entries.data() + std::int64_t(firstRow) * luma.width;
            std::uint8_t* row = dstY + std::int64_t(firstRow) * step;
            for (std::int32_t r = firstRow; r < endRow; ++r, row += step)
                for (std::int32_t c = 0; c < luma.width; ++c, ++e)
                    row[c] = sampleByte(srcY + e->offset0, srcY + e->offset1, 1, e->fracX, e->fracY);
        });
    }
    const UndistortionTable& chroma = mapper.maps.chroma;
    if (srcCbCr && dstCbCr && !chroma.entries.empty()) {
        const std::int64_t step =
            std::max<std::int64_t>(chromaStride, 2 * static_cast<std::int64_t>(chroma.width));
        forEachRowStripe(chroma.height, 2 * std::int64_t(chroma.width), 1, [&](int firstRow, int endRow) {
            const RemapEntry* e = chroma.entries.data() + std::int64_t(firstRow) * chroma.width;
            std::uint8_t* row = dstCbCr + std::int64_t(firstRow) * step;
            for (std::int32_t r = firstRow; r < endRow; ++r, row += step) {
                for (std::int32_t c = 0; c < chroma.width; ++c, ++e) {
                    for (int k = 0; k < 2; ++k)
                        row[2 * c + k] = sampleByte(srcCbCr + e->offset0 + k, srcCbCr + e->offset1 + k, 2,
                                                    e->fracX, e->fracY);
                }
            }
        });
    }
}

}  // namespace kv
