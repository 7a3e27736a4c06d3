// libFuzzer target: any bytes as the tagged records of a mesh, read within the bytes given.
#include <cstdint>

#include "core/files/byte_buffer.h"
#include "mesh/mesh_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::MeshData mesh;
    mesh.deserialize(kv::byteBufferView(data, size));
    kv::ByteBuffer again;
    mesh.serialize(again);
    return 0;
}
