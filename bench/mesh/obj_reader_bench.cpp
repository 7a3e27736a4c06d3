// Reading a large OBJ mesh (708 x 708 = 501,264 vertices with texture coordinates, 1,000,000-odd
// textured triangles) against tinyobjloader, timed alternately in one run with their ratio reported.
#include <benchmark/benchmark.h>
#include <tiny_obj_loader.h>

#include <cstdio>
#include <string>

#include "mesh/obj_reader.h"
#include "mesh_bench_support.h"

namespace {

// Gives 2 * 707 * 707 = 999,698 triangles.
constexpr int kSide = 708;

const std::string& objPath() {
    // The file is written on the first call, and later calls just return its path. The benchmark's
    // untimed check makes that first call, so generating the file stays out of the timing.
    static const std::string path = [] {
        kv::MeshData m;
        kv::bench::gridMesh(m, kSide);
        const std::string p = kv::bench::benchFolder() + "/grid.obj";
        std::FILE* f = std::fopen(p.c_str(), "wb");
        for (const auto& v : m.vertices) std::fprintf(f, "v %g %g %g\n", v.x, v.y, v.z);
        // 7.08 is 708 * 0.01, which brings the coordinates into 0 to 707/708.
        for (const auto& v : m.vertices) std::fprintf(f, "vt %g %g\n", v.x / 7.08f, v.y / 7.08f);
        // OBJ counts from 1, and a vertex shares its number with its texture coordinate. The first
        // face (0, 708, 1) becomes "1/1 709/709 2/2".
        for (const auto& t : m.faces)
            std::fprintf(f, "f %u/%u %u/%u %u/%u\n", t.x + 1, t.x + 1, t.y + 1, t.y + 1, t.z + 1, t.z + 1);
        std::fclose(f);
        return p;
    }();
    return path;
}

bool readWithTinyObj(tinyobj::attrib_t& attrib, std::vector<tinyobj::shape_t>& shapes) {
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument turns triangulation off, as the faces are triangles already.
    return tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, objPath().c_str(), nullptr, false);
}

void BM_ReadObjVsTinyObjLoader(benchmark::State& state) {
    kv::MeshData ours;
    if (!kv::readObjFile(ours, objPath())) return state.SkipWithError("our reader failed");
    {
        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        // The file has no object or group lines, so one shape must hold all faces.
        if (!readWithTinyObj(attrib, shapes) || shapes.size() != 1)
            return state.SkipWithError("tinyobj failed");
        if (attrib.vertices.size() != 3 * ours.vertices.size() ||
            shapes[0].mesh.indices.size() != 3 * ours.faces.size())
            return state.SkipWithError("the readers disagree on the counts");
        // A step of 991 samples 506 vertices, and having no factor in common with 708 it moves
        // through the columns. Equality is exact because both sides parse the same text.
        for (size_t i = 0; i < ours.vertices.size(); i += 991) {
            if (attrib.vertices[3 * i + 2] != ours.vertices[i].z)
                return state.SkipWithError("vertices differ");
        }
        for (size_t f = 0; f < ours.faces.size(); f += 991) {
            // The middle corner also reveals a reversed winding. Both readers must have turned the
            // indices back to counting from 0.
            if (shapes[0].mesh.indices[3 * f + 1].vertex_index != int(ours.faces[f].y))
                return state.SkipWithError("faces differ");
        }
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            // The same mesh object is refilled each time, and clearing it counts towards our time.
            ours.clear(false);
            benchmark::DoNotOptimize(kv::readObjFile(ours, objPath()));
        },
        [&] {
            tinyobj::attrib_t attrib;
            std::vector<tinyobj::shape_t> shapes;
            benchmark::DoNotOptimize(readWithTinyObj(attrib, shapes));
        });
}
BENCHMARK(BM_ReadObjVsTinyObjLoader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
