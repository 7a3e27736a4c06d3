// libFuzzer target: any bytes as an OBJ file. Faces only ever name vertices read before them.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input_file.h"
#include "mesh/obj_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::MeshData mesh;
    kv::readObjFileNoThrow(mesh, kv::fuzz::writeInputFile(data, size, ".obj"));
    const size_t n = mesh.vertices.size();
    for (const auto& f : mesh.faces) {
        if (f.x >= n || f.y >= n || f.z >= n) std::abort();
    }
    return 0;
}
