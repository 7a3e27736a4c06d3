/*
 * Gives the mesh benchmarks their common inputs: a temporary folder per process, a generated grid
 * mesh to write into it, and a reader that loads a file's raw bytes for comparison.
 */
#pragma once

#include "../support/side_by_side.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh_data.h"

namespace kv::bench {

// A folder for the benchmark's files, removed when the process ends.
inline const std::string& benchFolder() {
    static const std::string path = [] {
        // The process id keeps benchmarks running at the same time out of each other's files.
        const auto p =
            std::filesystem::temp_directory_path() / ("vantorix-mesh-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(benchFolder(), ec);
        });
        return p.string();
    }();
    return path;
}

// A wavy height field of side x side vertices and 2 (side - 1)^2 triangles.
inline void gridMesh(MeshData& m, int side) {
    m.clear(true);
    m.vertices.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            m.vertices.push_back({x * 0.01f, y * 0.01f, 0.1f * std::sin(x * 0.05f) * std::cos(y * 0.03f)});
    for (int y = 0; y + 1 < side; ++y) {
        for (int x = 0; x + 1 < side; ++x) {
            // Corners of one cell, row by row. With side 3, the cell at x = 1, y = 1 has a = 4, b
            // = 5, c = 7, d = 8 and gives (4, 7, 5) and (5, 7, 8), which share the edge b-c and
            // wind the same way.
            const uint32_t a = uint32_t(y * side + x), b = a + 1, c = a + uint32_t(side), d = c + 1;
            m.faces.push_back({a, c, b});
            m.faces.push_back({b, c, d});
        }
    }
}

inline std::vector<char> readWholeFile(const std::string& path) {
    // file_size throws if the file does not exist; a file that exists but cannot be opened gives
    // an empty result.
    std::vector<char> bytes(std::filesystem::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const size_t got = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    if (f) std::fclose(f);
    bytes.resize(got);
    return bytes;
}

}  // namespace kv::bench
