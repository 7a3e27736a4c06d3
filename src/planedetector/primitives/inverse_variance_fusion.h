#pragma once

namespace kv {

// Folds the observation x of variance v into the estimate (mean, variance). Nothing is checked: a
// NaN observation poisons the estimate, so callers skip NaN variances.
template <class T>
void fuseInverseVariance(T& mean, T& variance, T x, T v) {
    const T u = T(1) / (v + variance);
    mean = (v * mean + variance * x) * u;
    variance = variance * u * v;
}

}  // namespace kv
