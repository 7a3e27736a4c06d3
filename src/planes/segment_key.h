#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv {

// The 32-byte key of a map landmark: words 0 and 1 are the id pair of the anchor in whose frame
// the landmark is given, words 2 and 3 belong to the tracker. Carried as an opaque value.
struct SegmentKey {
    std::uint64_t words[4] = {0, 0, 0, 0};

    bool operator==(const SegmentKey& other) const {
        return words[0] == other.words[0] && words[1] == other.words[1] && words[2] == other.words[2] &&
               words[3] == other.words[3];
    }
    bool operator!=(const SegmentKey& other) const { return !(*this == other); }
};

static_assert(sizeof(SegmentKey) == 32, "a landmark key is 32 bytes");

struct SegmentKeyHash {
    std::size_t operator()(const SegmentKey& key) const {
        std::size_t h = 0;
        for (std::uint64_t w : key.words) h = h * 1099511628211ull ^ std::hash<std::uint64_t>()(w);
        return h;
    }
};

}  // namespace kv
