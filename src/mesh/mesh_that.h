#pragma once

#include <cstdint>
#include <memory>

#include "VL/Mesh.h"
#include "mesh/mesh_data.h"

struct VL::Mesh::That {
    static constexpr int32_t kOwned = 0;
    static constexpr int32_t kShared = 1;

    int32_t kind = kOwned;
    std::shared_ptr<kv::MeshData> ownedData;
    std::shared_ptr<kv::MeshData> sharedData;
};

namespace kv {

// The data the handle stands for, picked by its kind. Any other kind is a broken record: the
// process stops rather than guess which data was meant.
MeshData& meshDataOf(const VL::Mesh::That& that);
inline MeshData& meshDataOf(const VL::Mesh& mesh) {
    return meshDataOf(*mesh.that());
}

}  // namespace kv
