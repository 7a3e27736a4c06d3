// libFuzzer target: any bytes as a PLY file. The reader may refuse them, never read past them, and
// an accepted mesh names only its own vertices.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input_file.h"
#include "mesh/ply_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::MeshData mesh;
    if (!kv::readPlyNoThrow(mesh, kv::fuzz::writeInputFile(data, size, ".ply"))) return 0;
    const size_t n = mesh.vertices.size();
    for (const auto& f : mesh.faces) {
        if (f.x >= n || f.y >= n || f.z >= n) std::abort();
    }
    return 0;
}
