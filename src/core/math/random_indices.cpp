#include "core/math/random_indices.h"

#include <stdexcept>
#include <string>

namespace kv {

void sampleDistinctRandomIndices(uint32_t& state, std::set<int32_t>& indices, int count, int n) {
    indices.clear();
    if (count <= 0) return;
    // The generator yields at most 32768 distinct values, and never more than n of them modulo n:
    // a larger count would draw for ever.
    if (count > n || count > 32768)
        throw std::invalid_argument("sampleDistinctRandomIndices: cannot draw " + std::to_string(count) +
                                    " distinct values below " + std::to_string(n));
    while (static_cast<int>(indices.size()) < count) {
        state = state * 214013u + 2531011u;
        indices.insert(static_cast<int32_t>(((state >> 16) & 0x7FFFu) % static_cast<uint32_t>(n)));
    }
}

}  // namespace kv
