#pragma once

#include <map>
#include <string>

#include "mesh/mesh_data.h"

namespace kv {

// What a material library names: per material, its diffuse and its high-dynamic-range texture.
struct ObjMaterialTables {
    std::map<std::string, std::string> diffuseTextures;
    std::map<std::string, std::string> hdrTextures;
};

// Appends the positions, normals, texture coordinates and triangles of a Wavefront OBJ file to the
// mesh. Texture coordinates stay per vertex when the file has one per vertex and every textured face
// uses its vertex indices for them; otherwise they become per-face records. Faces that name an
// element not read before them are skipped. False when the file cannot be opened (the mesh is then
// untouched).
bool readObjFile(MeshData& mesh, const std::string& path);
// readObjFile's result; false as well when it throws.
bool readObjFileNoThrow(MeshData& mesh, const std::string& path);

// The "f" line's text after the keyword: appends a triangle of the forms a b c, a/ta b/tb c/tc,
// a//na b//nb c//nc and a/ta/na b/tb/nb c/tc/nc (1-based, negative counting back from the last
// element read), and for the textured forms its per-face texture record. texturesFollowVertices is
// cleared by a textured face whose texture indices differ from its vertex indices. False when the
// face was skipped.
bool parseObjFace(MeshData& mesh, bool& texturesFollowVertices, const char* text);
// The "mtllib" line's text: reads the library beside the OBJ file into the tables.
void readMtlFile(ObjMaterialTables& tables, const std::string& objPath, const std::string& text);

}  // namespace kv
