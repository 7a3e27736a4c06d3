/*
 * Compares two grey patches by one of four distances, which patchDistanceFor hands out as a plain
 * function pointer. The L1 forms add up absolute differences and so grow with the patch size,
 * while cosine and Pearson share one normalising step and do not. Pearson is the cosine distance
 * after each patch has lost its mean.
 */
#include "planedetector/primitives/patch_distance.h"

#include <cmath>

#include "core/math/nan.h"

namespace kv {

namespace {

// Divides by n, so callers must deal with n = 0 first.
float mean(const std::vector<float>& v, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum / static_cast<float>(n);
}

// With cross 6, aa 4 and bb 9 the root is 6 and the distance 0; opposite patches give 2.
float oneMinusNormalised(float cross, float aa, float bb) {
    const float root = std::sqrt(aa * bb);
    // Written as a negation so that a NaN root is caught as well as a tiny one.
    if (!(root >= 1e-8f)) return unknownFloat();
    return 1.0f - cross / root;
}

}  // namespace

float patchDistanceL1(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
    return sum;
}

float patchDistanceMeanRemovedL1(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = a.size();
    if (n == 0) return 0.0f;
    const float ma = mean(a, n);
    const float mb = mean(b, n);
    float sum = 0.0f;
    // A constant brightness offset cancels: {1, 2, 3} against {11, 12, 13} gives 0, where plain L1
    // gives 30.
    for (size_t i = 0; i < n; ++i) sum += std::fabs((a[i] - ma) - (b[i] - mb));
    return sum;
}

float patchDistanceCosine(const std::vector<float>& a, const std::vector<float>& b) {
    float cross = 0.0f, aa = 0.0f, bb = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        cross += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return oneMinusNormalised(cross, aa, bb);
}

float patchDistancePearson(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = a.size();
    // An empty patch has no correlation, hence NaN here but 0 in the mean-removed L1.
    if (n == 0) return unknownFloat();
    const float ma = mean(a, n);
    const float mb = mean(b, n);
    float cross = 0.0f, aa = 0.0f, bb = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float da = a[i] - ma;
        const float db = b[i] - mb;
        cross += da * db;
        aa += da * da;
        bb += db * db;
    }
    return oneMinusNormalised(cross, aa, bb);
}

PatchDistance patchDistanceFor(int comparison, int highestKnown) {
    // highestKnown lets a caller refuse the later distances: with 1, settings 2 and 3 give null.
    if (comparison < 0 || comparison > highestKnown) return nullptr;
    switch (comparison) {
        case 0:
            return patchDistanceL1;
        case 1:
            return patchDistanceMeanRemovedL1;
        case 2:
            return patchDistanceCosine;
        case 3:
            return patchDistancePearson;
        default:
            return nullptr;
    }
}

}  // namespace kv
