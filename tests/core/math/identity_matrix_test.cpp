/*
 * Compares all sixteen elements of the constant identity matrix exactly, by row and column.
 */
#include "core/math/identity_matrix.h"

#include <gtest/gtest.h>

namespace {

TEST(IdentityMatrix, OnesOnTheDiagonalZerosElsewhere) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(kv::kIdentityMatrix.atRowCol(r, c), r == c ? 1.0f : 0.0f);
}

}  // namespace
