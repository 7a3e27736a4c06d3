/*
 * Pins down kv::sampleDistinctRandomIndices, which refills a caller's set with count distinct
 * integers below n and advances a caller's 32-bit state in place. The tests seed that state by
 * hand, so both the values drawn and the state left behind can be checked exactly. A count that
 * cannot be met throws before the state or the draw begins.
 */
#include "core/math/random_indices.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

TEST(RandomIndices, CountZeroLeavesStateAlone) {
    uint32_t state = 1234;
    std::set<int32_t> indices = {1, 2, 3};
    kv::sampleDistinctRandomIndices(state, indices, 0, 10);
    EXPECT_TRUE(indices.empty());
    EXPECT_EQ(state, 1234u);
    kv::sampleDistinctRandomIndices(state, indices, -3, 10);
    EXPECT_TRUE(indices.empty());
    EXPECT_EQ(state, 1234u);
}

TEST(RandomIndices, FollowsTheGeneratorSequence) {
    uint32_t state = 0;
    std::set<int32_t> indices;
    kv::sampleDistinctRandomIndices(state, indices, 1, 10);
    EXPECT_EQ(state, 2531011u);
    // One step from 0 gives 0 * 214013 + 2531011 = 2531011; shifted right by 16 bits that is 38,
    // and 38 % 10 = 8.
    EXPECT_EQ(indices, (std::set<int32_t>{8}));

    // From state 1 the generator yields the well-known sequence 41, 18467, 6334, 26500, 19169,
    // 15724, 11478, 29358, 26962, 24464; with n = 32768 the values pass unchanged, and a second
    // call continues where the first stopped.
    state = 1;
    kv::sampleDistinctRandomIndices(state, indices, 5, 32768);
    EXPECT_EQ(indices, (std::set<int32_t>{41, 18467, 6334, 26500, 19169}));
    kv::sampleDistinctRandomIndices(state, indices, 5, 1 << 20);
    EXPECT_EQ(indices, (std::set<int32_t>{15724, 11478, 29358, 26962, 24464}));

    // Repeats are drawn again without counting: 41 % 7 = 6, 18467 % 7 = 1, 6334 % 7 = 6 (repeat),
    // 26500 % 7 = 5; four draws for three values.
    state = 1;
    kv::sampleDistinctRandomIndices(state, indices, 3, 7);
    EXPECT_EQ(indices, (std::set<int32_t>{1, 5, 6}));
    uint32_t expectedState = 1;
    for (int i = 0; i < 4; ++i) expectedState = expectedState * 214013u + 2531011u;
    EXPECT_EQ(state, expectedState);
}

TEST(RandomIndices, CanDrawEveryValue) {
    uint32_t state = 99;
    std::set<int32_t> indices;
    kv::sampleDistinctRandomIndices(state, indices, 32768, 32768);
    EXPECT_EQ(indices.size(), 32768u);
    EXPECT_EQ(*indices.rbegin(), 32767);
    // The set still holds 32768 values here, so this also shows that old contents are dropped
    // before drawing.
    kv::sampleDistinctRandomIndices(state, indices, 3, 3);
    EXPECT_EQ(indices, (std::set<int32_t>{0, 1, 2}));
}

TEST(RandomIndices, RefusesCountsThatCanNeverBeMet) {
    struct Case {
        int count, n;
    };
    // 11 exceeds the 10 candidates, n of 0 or -5 offers none, and 32769 exceeds the 32768
    // different values the generator can yield, however large n is.
    for (const Case& c : {Case{11, 10}, Case{1, 0}, Case{1, -5}, Case{32769, 1 << 20}}) {
        uint32_t state = 7;
        std::set<int32_t> indices = {4};
        EXPECT_THROW(kv::sampleDistinctRandomIndices(state, indices, c.count, c.n), std::invalid_argument)
            << c.count << " of " << c.n;
        EXPECT_EQ(state, 7u);
    }
}
