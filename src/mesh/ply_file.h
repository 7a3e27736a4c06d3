#pragma once

#include <string>

#include "mesh/mesh_data.h"

namespace kv {

// The PNG written beside a PLY file: the PLY path with the extension of its file name replaced by
// ".png" (".png" appended when the file name has none).
std::string plyTexturePath(const std::string& plyPath);

// Saves the mesh's texture, when it has pixels, as the PNG beside the PLY file and gives its file
// name; true with an empty name when there is no texture.
bool writePlyTexture(const MeshData& mesh, const std::string& plyPath, std::string& name);
// Writes the mesh as an ASCII PLY file, with its texture beside it. False when the texture or the
// file cannot be written, and for meshes the file could not describe (fewer per-face texture
// records than faces). The lines of a large mesh are formatted on a pool of up to four threads,
// shared by every call (calls from several threads take turns on it), while one of them writes.
bool writePlyAscii(const MeshData& mesh, const std::string& path);

// Reads a PLY file of any encoding into the mesh (emptied first), with the texture its header names.
// False when the file cannot be read or holds what a mesh cannot take; the mesh then has no
// vertices and no faces. Throws kv::exception for a face that is not a triangle.
bool readPlyFile(MeshData& mesh, const std::string& path);
// readPlyFile's result; false as well when it throws.
bool readPlyNoThrow(MeshData& mesh, const std::string& path);

}  // namespace kv
