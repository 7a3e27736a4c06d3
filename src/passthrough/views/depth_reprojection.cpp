/*
 * Moves a depth image to another camera pose and closes the gaps this opens. reprojectDepth warps
 * the source into a zeroed image, where 0 marks a pixel nothing landed on, and then takes one of
 * two routes. The iterative route averages neighbours over repeated sweeps and leaves 0 where
 * nothing reaches. The other does one averaging sweep and then carries values along rows or
 * columns, which leaves NaN before a line's first value, so callers must expect a different empty
 * marker from each route.
 */
#include "passthrough/views/depth_reprojection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/lens_distortion.h"
#include "core/math/nan.h"
#include "passthrough/views/forward_warp_depth.h"

namespace norvik {
namespace {

// Memory is allocated again only when the size changes, but the fill always runs, so no old pixels
// survive.
void sizeAndFill(ReprojectionImage& image, int32_t w, int32_t h, float value) {
    if (image.width != w || image.height != h) image.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
}

// NaN fails this comparison, so it counts as a hole just like 0 and negative depths.
bool valid(float v) {
    return v > 0.0f;
}

// Sums and counts of the valid pixels over any rectangle, from summed-area tables.
class ValidSums {
  public:
    explicit ValidSums(const ReprojectionImage& image) : w_(image.width), h_(image.height) {
        // The tables have one more row and column than the image. Entry (r, c) covers the rows
        // above r and the columns left of c, so row 0 and column 0 stay zero and mean needs no
        // special case at the image edge. The cast comes first so that the product is not formed
        // in 32 bits.
        const std::size_t n = static_cast<std::size_t>(w_ + 1) * (h_ + 1);
        sum_.assign(n, 0.0);
        count_.assign(n, 0);
        for (int32_t r = 0; r < h_; ++r) {
            const float* v = image.row(r);
            double rowSum = 0.0;
            int32_t rowCount = 0;
            for (int32_t c = 0; c < w_; ++c) {
                if (valid(v[c])) {
                    rowSum += v[c];
                    ++rowCount;
                }
                sum_[index(r + 1, c + 1)] = sum_[index(r, c + 1)] + rowSum;
                count_[index(r + 1, c + 1)] = count_[index(r, c + 1)] + rowCount;
            }
        }
    }
    // Rows r0 to r1 and columns c0 to c1, inclusive, clipped to the image; false when none is valid.
    bool mean(int32_t r0, int32_t r1, int32_t c0, int32_t c1, float& out) const {
        // The window must overlap the image. The callers here centre it on a pixel of the image,
        // so clipping does not leave it empty.
        r0 = std::max(r0, 0);
        c0 = std::max(c0, 0);
        r1 = std::min(r1, h_ - 1);
        c1 = std::min(c1, w_ - 1);
        // The full corner less the part above and the part to the left, plus the corner taken away
        // twice. A window holding 1000, 0, 3000 and 0 has a count of 2 and a sum of 4000, so its
        // mean is 2000.
        const int32_t n = count_[index(r1 + 1, c1 + 1)] - count_[index(r0, c1 + 1)] -
                          count_[index(r1 + 1, c0)] + count_[index(r0, c0)];
        if (n == 0) return false;
        const double s = sum_[index(r1 + 1, c1 + 1)] - sum_[index(r0, c1 + 1)] - sum_[index(r1 + 1, c0)] +
                         sum_[index(r0, c0)];
        out = static_cast<float>(s / n);
        return true;
    }

  private:
    std::size_t index(int32_t r, int32_t c) const { return static_cast<std::size_t>(r) * (w_ + 1) + c; }
    int32_t w_, h_;
    std::vector<double> sum_;
    std::vector<int32_t> count_;
};

}  // namespace

void fillHolesIterative(const ReprojectionImage& source, ReprojectionImage& output) {
    const int32_t w = source.width, h = source.height;
    // Each sweep reads the image as it was at its start only through the window sums taken then,
    // so it can write its results in place.
    output = source;
    const int64_t all = static_cast<int64_t>(w) * h;
    for (int k = 0; k < 20; ++k) {
        // The tables are built anew for each sweep, so a pixel filled in one sweep counts as a
        // neighbour only from the next. The lookup cost does not depend on the window size.
        const ValidSums sums(output);
        int64_t filled = 0;
        for (int32_t r = 0; r < h; ++r) {
            float* v = output.row(r);
            for (int32_t c = 0; c < w; ++c) {
                if (valid(v[c])) {
                    ++filled;
                    continue;
                }
                float m;
                bool found;
                if (k < 11) {
                    // A 3 x 3 window closes a gap by one pixel from each side per sweep, so 11
                    // sweeps can close one 22 pixels wide. With h = 480 the larger window applies
                    // to rows 0 to 39 and 441 to 479.
                    const int32_t half = (r < 40 || c < 40 || h - r < 40 || w - c < 40) ? 5 : 1;
                    found = sums.mean(r - half, r + half, c - half, c + half, m);
                } else {
                    found = sums.mean(r, r, c - 40, c + 40, m);
                }
                if (found) {
                    v[c] = m;
                    ++filled;
                } else if (k == 0) {
                    // Holes that nothing reaches read 0, as the sweeps' own image starts.
                    v[c] = 0.0f;
                }
            }
        }
        // filled counts the pixels that were valid and those just filled. An image with no valid
        // pixel never gets there, runs all 20 sweeps and ends as zeros.
        if (filled == all) break;
    }
}

void fillHoles7x7(ReprojectionImage& image) {
    // The sums are taken before the first write, so filled pixels do not feed their neighbours.
    // Holes with no valid pixel within 3 rows and columns keep their value.
    const ValidSums sums(image);
    for (int32_t r = 0; r < image.height; ++r) {
        float* v = image.row(r);
        for (int32_t c = 0; c < image.width; ++c) {
            if (valid(v[c])) continue;
            float m;
            if (sums.mean(r - 3, r + 3, c - 3, c + 3, m)) v[c] = m;
        }
    }
}

namespace {

// One line of n pixels, step elements apart, starting at first.
void propagateLine(const float* in, float* out, int32_t n, std::ptrdiff_t step, bool forwards) {
    float last = kv::unknownFloat();
    for (int32_t i = 0; i < n; ++i) {
        const std::ptrdiff_t k = (forwards ? i : n - 1 - i) * step;
        // Output that already holds a value is kept, and it does not become the value carried on.
        // Callers that want the whole line written must pass zeros.
        if (out[k] != 0.0f) continue;
        // Forwards, 0 5 0 0 7 becomes NaN 5 5 5 7; backwards it becomes 5 5 7 7 7. Only an exact 0
        // is a gap here, so a NaN in the input is copied and carried on.
        if (in[k] == 0.0f) {
            out[k] = last;
        } else {
            out[k] = in[k];
            last = in[k];
        }
    }
}

}  // namespace

void propagateAlongRows(const ReprojectionImage& source, ReprojectionImage& output, float direction) {
    const int32_t w = std::min(source.width, output.width), h = std::min(source.height, output.height);
    for (int32_t r = 0; r < h; ++r) propagateLine(source.row(r), output.row(r), w, 1, direction > 0.0f);
}

void propagateAlongColumns(const ReprojectionImage& source, ReprojectionImage& output, float direction) {
    const int32_t w = std::min(source.width, output.width), h = std::min(source.height, output.height);
    if (h == 0) return;
    // Columns as lines: copy each out, propagate, copy back, so that strides need not match.
    std::vector<float> in(h), out(h);
    for (int32_t c = 0; c < w; ++c) {
        for (int32_t r = 0; r < h; ++r) {
            in[r] = source.row(r)[c];
            // The current output is copied in as well, because propagateLine looks at it to decide
            // which pixels to keep.
            out[r] = output.row(r)[c];
        }
        propagateLine(in.data(), out.data(), h, 1, direction > 0.0f);
        for (int32_t r = 0; r < h; ++r) output.row(r)[c] = out[r];
    }
}

void reprojectDepth(const VL::Intrinsics& K, ReprojectionImage& output, const ReprojectionImage& source,
                    const kv::Affine3x4& relative, bool iterativeHoleFilling) {
    const int32_t w = std::max(K.width, 0), h = std::max(K.height, 0);
    ReprojectionImage W;
    sizeAndFill(W, w, h, 0.0f);
    // The warp keeps the nearer of its point and what the target holds, so W has to be zero
    // beforehand.
    forwardWarpDepth(source, W, K, relative, nullptr, 0.0f);
    if (iterativeHoleFilling) {
        fillHolesIterative(W, output);
        return;
    }
    sizeAndFill(output, w, h, 0.0f);
    fillHoles7x7(W);
    float uc = w * 0.5f, vc = h * 0.5f;
    if (!(K.k1 == 0.0f && K.k2 == 0.0f && K.k3 == 0.0f && K.p1 == 0.0f && K.p2 == 0.0f))
        kv::unprojectPixelWithUndistortion(w * 0.5f, h * 0.5f, K, uc, vc);
    const float ray[3] = {(uc - K.cx) / K.fx, (vc - K.cy) / K.fy, 1.0f};
    const float* R = relative.rotation();
    const float* t = relative.translation();
    // The view's centre ray, taken at a depth of 1 m, is moved to the target camera, and its
    // negated x and y choose axis and direction. With no rotation, a centred ray and t = (0.1, 0,
    // 0), dx is -0.1 and dy is 0, so rows are propagated backwards. A tie also goes to the rows.
    const float dx = -(R[0] * ray[0] + R[3] * ray[1] + R[6] * ray[2] + t[0]);
    const float dy = -(R[1] * ray[0] + R[4] * ray[1] + R[7] * ray[2] + t[1]);
    if (std::fabs(dy) > std::fabs(dx)) {
        propagateAlongColumns(W, output, dy);
    } else {
        propagateAlongRows(W, output, dx);
    }
}

}  // namespace norvik
