/*
 * Lays out fixed grids of sample positions around a centre, with steps of 60 across and 40 down;
 * nothing is clipped to an image.
 */
#include "planedetector/primitives/sample_grid.h"

namespace kv {

namespace {

void addRows(std::vector<std::array<double, 2>>& out, std::initializer_list<double> rows,
             std::initializer_list<double> columns) {
    for (double y : rows)
        for (double x : columns) out.push_back({x, y});
}

}  // namespace

std::vector<std::array<double, 2>> fixedSampleGrid(int count, double cx, double cy) {
    std::vector<std::array<double, 2>> out;
    switch (count) {
        case 25:
            addRows(out, {cy - 80, cy - 40, cy, cy + 40, cy + 80},
                    {cx - 120, cx - 60, cx, cx + 60, cx + 120});
            break;
        case 16:
            // An even grid has no middle sample: the x offsets are -90, -30, 30 and 90, the y
            // offsets -60, -20, 20 and 60.
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) out.push_back({cx + (j - 1.5) * 60.0, cy + (i - 1.5) * 40.0});
            break;
        case 9:
            addRows(out, {cy - 40, cy, cy + 40}, {cx - 60, cx, cx + 60});
            break;
        case 1:
            out.push_back({cx, cy});
            break;
        default:
            break;
    }
    return out;
}

}  // namespace kv
