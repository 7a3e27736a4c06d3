// Reading and writing PLY meshes against Assimp's importer and against plain fread/fwrite of the
// same bytes, timed alternately in one run with their ratio reported. The mesh is a height field of
// 1,000 x 1,000 vertices and 1,996,002 triangles.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "mesh/ply_file.h"
#include "../support/available_processors.h"
#include "mesh_bench_support.h"

namespace {

constexpr int kSide = 1000;

const kv::MeshData& sourceMesh() {
    // Built on first use and shared by all benchmarks here. The mesh is reached through a pointer
    // and never deleted, so it stays valid until the process ends.
    static kv::MeshData* mesh = [] {
        auto* m = new kv::MeshData;
        kv::bench::gridMesh(*m, kSide);
        return m;
    }();
    return *mesh;
}

// Positions as float and corners as a uchar-counted list of int, little-endian.
std::string writeBinaryPly(const kv::MeshData& m) {
    const std::string path = kv::bench::benchFolder() + "/binary.ply";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(
        f,
        "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty float x\nproperty float y\n"
        "property float z\nelement face %zu\nproperty list uchar int vertex_indices\nend_header\n",
        m.vertices.size(), m.faces.size());
    // Writes the vertices as they lie in memory. This matches the header only while a vertex is
    // exactly three packed floats and the machine is little-endian.
    std::fwrite(m.vertices.data(), sizeof(m.vertices[0]), m.vertices.size(), f);
    // A face takes 1 count byte plus 3 * 4 index bytes, 13 in all, or 25,948,026 bytes for the
    // whole mesh.
    std::vector<char> faces(m.faces.size() * 13);
    for (size_t i = 0; i < m.faces.size(); ++i) {
        faces[13 * i] = 3;
        // memcpy because the indices are not aligned: those of face 1 start at byte 14. The header
        // calls them int, which is the same bit pattern for indices below 1,000,000.
        std::memcpy(&faces[13 * i + 1], &m.faces[i], 12);
    }
    std::fwrite(faces.data(), 1, faces.size(), f);
    std::fclose(f);
    return path;
}

const std::string& binaryPath() {
    static const std::string path = writeBinaryPly(sourceMesh());
    return path;
}

const std::string& asciiPath() {
    static const std::string path = [] {
        const std::string p = kv::bench::benchFolder() + "/ascii.ply";
        // A throw leaves the static uninitialized, so a later call would try to write the file
        // again.
        if (!kv::writePlyAscii(sourceMesh(), p)) throw std::runtime_error("cannot write " + p);
        return p;
    }();
    return path;
}

// Both readers give the same vertices and faces (checked once, outside the timed loop).
void checkSameAsAssimp(const kv::MeshData& ours, const aiScene* scene, benchmark::State& state) {
    // ReadFile returns null when the import fails, so this test must come before the scene is
    // used.
    if (!scene || scene->mNumMeshes != 1) return state.SkipWithError("Assimp read nothing");
    const aiMesh* m = scene->mMeshes[0];
    if (m->mNumVertices != ours.vertices.size() || m->mNumFaces != ours.faces.size())
        return state.SkipWithError("vertex or face counts differ");
    // Samples 1,004 of the million vertices. As 997 is not a divisor of the row length, successive
    // samples fall in different columns.
    for (size_t i = 0; i < ours.vertices.size(); i += 997) {
        if (std::fabs(m->mVertices[i].z - ours.vertices[i].z) > 1e-5f)
            return state.SkipWithError("vertices differ");
    }
    for (size_t f = 0; f < ours.faces.size(); f += 997) {
        // The second corner differs between the two windings of a triangle, so a reversed order is
        // noticed too.
        if (m->mFaces[f].mIndices[1] != ours.faces[f].y) return state.SkipWithError("faces differ");
    }
}

void readWithAssimpAndCompare(benchmark::State& state, const std::string& path) {
    kv::MeshData ours;
    if (!kv::readPlyFile(ours, path)) return state.SkipWithError("our reader failed");
    {
        // The importer owns the scene and frees it when destroyed, so the comparison has to happen
        // inside this block.
        Assimp::Importer importer;
        // Flags of 0 request no post-processing, so Assimp does not join vertices or reorder them
        // and the counts and indices can be compared directly.
        checkSameAsAssimp(ours, importer.ReadFile(path, 0), state);
    }
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(kv::readPlyFile(ours, path)); },
        [&] {
            // A new importer each time makes Assimp's time include building and freeing the scene,
            // while our side reads into the same mesh object again and again.
            Assimp::Importer importer;
            benchmark::DoNotOptimize(importer.ReadFile(path, 0));
        });
}

void BM_ReadBinaryLittleEndianPlyVsAssimp(benchmark::State& state) {
    readWithAssimpAndCompare(state, binaryPath());
}
BENCHMARK(BM_ReadBinaryLittleEndianPlyVsAssimp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ReadBinaryLittleEndianPlyVsFread(benchmark::State& state) {
    kv::MeshData ours;
    std::vector<char> bytes;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(kv::readPlyFile(ours, binaryPath())); },
        [&] { bytes = kv::bench::readWholeFile(binaryPath()); });
    // Checked after the loop, by face count, since the return value of each timed read is only
    // kept from being optimized away.
    if (ours.faces.size() != sourceMesh().faces.size()) state.SkipWithError("our reader failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadBinaryLittleEndianPlyVsFread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ReadAsciiPlyVsAssimp(benchmark::State& state) {
    readWithAssimpAndCompare(state, asciiPath());
}
BENCHMARK(BM_ReadAsciiPlyVsAssimp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The file printf would write for the mesh, which has positions and faces only.
std::string printfPly(const kv::MeshData& m) {
    // This header is compared byte for byte with the writer's, so it has to follow it exactly,
    // including uint for the indices where the binary file above says int.
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(m.vertices.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                       std::to_string(m.faces.size()) +
                       "\nproperty list uchar uint vertex_indices\nend_header\n";
    char line[128];
    for (const auto& v : m.vertices) {
        // Three %g floats need at most 39 characters with separators, so the line fits and the
        // returned length is what was written. Vertex 1 gives "0.01 0 0.00499792".
        text.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%g %g %g\n", v.x, v.y, v.z)));
    }
    for (const auto& f : m.faces) {
        text.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "3 %d %d %d\n", int(f.x),
                                                            int(f.y), int(f.z))));
    }
    return text;
}

// The writer's file against fwrite of the very bytes it wrote. The writer formats blocks of lines
// on its pool while one of its workers writes the blocks before them; the counters give its
// thread count and the processors the process may use.
void BM_WritePlyVsFwrite(benchmark::State& state) {
    const std::string ours = kv::bench::benchFolder() + "/written.ply";
    const std::string plain = kv::bench::benchFolder() + "/fwritten.ply";
    // This untimed write supplies the bytes that the reference writes later, so both sides put out
    // the same amount of data.
    if (!kv::writePlyAscii(sourceMesh(), ours)) return state.SkipWithError("our writer failed");
    const std::vector<char> bytes = kv::bench::readWholeFile(ours);
    const std::string expected = printfPly(sourceMesh());
    // Sizes are compared first, which keeps memcmp within both buffers.
    if (bytes.size() != expected.size() || std::memcmp(bytes.data(), expected.data(), bytes.size()) != 0)
        return state.SkipWithError("our file differs from printf's");
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(kv::writePlyAscii(sourceMesh(), ours)); },
        [&] {
            // The reference has its own file, so neither side truncates the other's. Opening and
            // closing are timed along with the write.
            std::FILE* f = std::fopen(plain.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    // Threads are looked up by name, so this string has to stay equal to the name the writer gives
    // its workers.
    state.counters["writer_threads"] = kv::bench::threadsNamed("PlyWriter");
    state.counters["processors"] = kv::bench::availableProcessors();
}
BENCHMARK(BM_WritePlyVsFwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
