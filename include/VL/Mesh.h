#pragma once

#include "VL/Export.h"
#include "VL/Matrix4.h"
#include "VL/Vector.h"

namespace VL {

// A triangle mesh. The handle either owns its data, and then copies and assignments copy the data,
// or shares data with other handles.
class VL_EXPORT Mesh {
  public:
    // The private record: kind 0 owns its data, kind 1 shares it.
    struct That;

    // Owns new, empty data.
    Mesh();
    Mesh(const Mesh& other);
    // Adopts the record, which the mesh deletes when it is destroyed; null gives new, empty data.
    explicit Mesh(That* that);
    ~Mesh();
    Mesh& operator=(const Mesh& other);

    // Replaces the mesh by count vertices with, for each pointer given, count normals, colours and
    // texture coordinates, and faceCount triangles of three corners. The mesh is left empty for a
    // count below 1, a null vertex array, faces without corners or a corner at or past count.
    void copyFromRawData(int count, const Vector3<float>* vertices, const Vector3<float>* normals,
                         const Vector3<float>* colors, const Vector2<float>* textureCoords, int faceCount,
                         const unsigned int* faces);
    // Replaces the mesh by count line segments: points 2i and 2i + 1 (of 2 * count) are line i.
    void copyLinesFromRawData(int count, const Vector3<float>* points);

    // Reads a PLY file (whatever its extension) with its texture. False, leaving the mesh as it was,
    // when the file cannot be read or has no faces.
    bool readFromFile(const char* path);
    // Writes an ASCII PLY file, and the texture as a PNG image beside it.
    bool writeToFile(const char* path) const;
    // Moves every vertex by m (column-major; the bottom row is ignored). Normals are left as they are.
    void transform(Matrix4 m);

    // True when the array has one entry per vertex (so also on a mesh without vertices).
    bool hasPerVertexColors() const;
    bool hasPerVertexNormals() const;
    bool hasPerVertexUVTextureCoords() const;

    // A mesh holds one mesh whatever the number asked for. Null when the array is empty; the
    // per-vertex arrays are null too when they do not have one entry per vertex.
    const Vector3<float>* meshVertices(int meshNumber = 0) const;
    // Three vertex numbers per face.
    const unsigned int* meshFaces(int meshNumber = 0) const;
    // Two vertex numbers per line.
    const unsigned int* meshLines(int meshNumber = 0) const;
    // Red, green, blue, each 0 to 1.
    const Vector3<float>* meshPerVertexColors(int meshNumber = 0) const;
    const Vector3<float>* meshPerVertexNormals(int meshNumber = 0) const;
    // u = column / texture width, v = row / texture height.
    const Vector2<float>* meshPerVertexUVTextureCoords(int meshNumber = 0) const;

    int numberOfMeshVertices(int meshNumber = 0) const;
    // The faces in use when the mesh says how many; else all of them.
    int numberOfMeshFaces(int meshNumber = 0) const;
    int numberOfMeshLines(int meshNumber = 0) const;
    int numberOfMeshes() const { return 1; }

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
