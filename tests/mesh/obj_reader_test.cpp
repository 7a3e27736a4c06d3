/*
 * Feeds OBJ texts to readObjFile through files in a scratch folder and checks the vertices, faces
 * and texture coordinates that come out. Texture coordinates have two possible homes: one per
 * vertex when the face indices allow it, otherwise one record per textured face. Broken input
 * comes from hand-picked faces, cuts and random damage, and the rule tested is that a kept face
 * names only vertices that were read. A last test compares a random mesh with tinyobjloader's
 * reading of the same file.
 */
#include "mesh/obj_reader.h"

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <random>
#include <string>

#include "../support/log_recorder.h"
#include "mesh_file_fixtures.h"

namespace kv {
namespace {

// Each call writes the same m.obj, replacing the previous text. The result is optional, for tests
// that look only at the mesh.
MeshData readText(const test::ScratchFolder& folder, const std::string& text, bool* result = nullptr) {
    MeshData m;
    const bool ok = readObjFile(m, folder.write("m.obj", text));
    if (result) *result = ok;
    return m;
}

void reread(MeshData& m, const test::ScratchFolder& folder, const std::string& text) {
    // Cleared first so that nothing from the previous text remains. The reader's result is
    // dropped, and callers judge by what the mesh holds.
    m.clear(true);
    readObjFile(m, folder.write("m.obj", text));
}

// The second vertex carries three extra numbers and the third texture coordinate a third
// component, and group, smoothing and material statements stand between the data; the tests expect
// the geometry to be unaffected by them.
const char kSquare[] =
    "# a square of two triangles\n"
    "mtllib m.mtl\n"
    "o square\n"
    "v 0 0 0\nv 1 0 0 0.5 0.5 0.5\nv 1 1 0\nv 0 1 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1 0\nvt 0.25 0.75\n"
    "vn 0 0 1\n"
    "g group\ns 1\nusemtl mat\nvp 0.5\n"
    "f 1/1 2/2 3/3\n"
    "f 1/1/1 3/3/1 4/4/1\n";

TEST(ObjReader, FaceFormsAndTextureCoordinates) {
    test::ScratchFolder folder;
    bool ok = false;
    MeshData m = readText(folder, kSquare, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(m.vertices.size(), 4u);
    EXPECT_EQ(m.vertices[1].x, 1.f);
    EXPECT_EQ(m.vertices[1].z, 0.f);
    ASSERT_EQ(m.faces.size(), 2u);
    // File indices start at 1 and stored ones at 0, so corner 4 becomes 3.
    EXPECT_EQ(m.faces[1].z, 3u);
    EXPECT_EQ(m.normals.size(), 1u);
    // Texture indices follow vertex indices and there is one per vertex: they stay per vertex.
    ASSERT_EQ(m.uvTextureCoords.size(), 4u);
    EXPECT_TRUE(m.perFaceTextureCoords.empty());
    EXPECT_EQ(m.uvTextureCoords[3].x, 0.25f);
    // The second coordinate is stored as 1 - v: 0.75 gives 0.25, and the 1 of the third entry
    // gives 0.
    EXPECT_EQ(m.uvTextureCoords[3].y, 0.25f);
    EXPECT_EQ(m.uvTextureCoords[2].y, 0.f);

    // One face whose texture indices differ: per-face records for the textured faces instead.
    std::string other = kSquare;
    // Changes only the first match, so corner 0 of the first face now uses texture 2, whose u is
    // 1. That one difference moves both faces to per-face records.
    other.replace(other.find("f 1/1 2/2"), 9, "f 1/2 2/2");
    reread(m, folder, other);
    EXPECT_TRUE(m.uvTextureCoords.empty());
    ASSERT_EQ(m.perFaceTextureCoords.size(), 2u);
    EXPECT_EQ(m.perFaceTextureCoords[0].u[0], 1.f);
    EXPECT_EQ(m.perFaceTextureCoords[1].v[2], 0.25f);

    struct Case {
        const char* name;
        const char* faces;
        size_t faceCount;
        size_t records;
    };
    // With 4 vertices, 3 texture coordinates and 1 normal, -4 means vertex 0 and -1 the last one
    // read. A face with a bad index is dropped whole, while a good one before it is kept. Records
    // count textured faces only: of the two relative faces one has texture indices, giving 2 faces
    // and 1 record.
    const Case cases[] = {
        {"plain, fourth corner ignored", "f 1 2 3 4\n", 1, 0},
        {"quad with textures", "f 1/1 2/2 3/3 4/4\n", 0, 0},
        {"normals only, decimal", "f 1//1 2//1 3//1\nf 010//1 2//1 3//1\n", 1, 0},
        {"relative indices", "f -4 -3 -2\nf -1/-1 -2/-2 -3/-3\n", 2, 1},
        {"vertex past those read", "f 1 2 5\n", 0, 0},
        {"texture past those read", "f 1/5 2/2 3/3\n", 0, 0},
        {"normal past those read", "f 1/1/2 2/2/1 3/3/1\nf 1//2 2//1 3//1\n", 0, 0},
        {"index zero", "f 0 1 2\n", 0, 0},
        {"too few corners", "f 1 2\n", 0, 0},
    };
    test::LogRecorder quiet;
    for (const Case& c : cases) {
        const std::string text =
            std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\n") + c.faces;
        reread(m, folder, text);
        ASSERT_EQ(m.faces.size(), c.faceCount) << c.name;
        EXPECT_EQ(m.perFaceTextureCoords.size(), c.records) << c.name;
        for (const auto& f : m.faces) {
            EXPECT_LT(f.x, 4u) << c.name;
            EXPECT_LT(f.y, 4u) << c.name;
            EXPECT_LT(f.z, 4u) << c.name;
        }
    }
    reread(m, folder, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -3\n");
    ASSERT_EQ(m.faces.size(), 1u);
    EXPECT_EQ(m.faces[0].x, 2u);
    EXPECT_EQ(m.faces[0].z, 0u);
    reread(m, folder,
           "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 0 0 2\nv 0 0 3\nv 0 0 4\nv 0 0 5\nv 0 0 6\nv 0 0 7\n"
           "vn 0 0 1\nf 010//1 2//1 3//1\n");
    ASSERT_EQ(m.faces.size(), 1u);
    EXPECT_EQ(m.faces[0].x, 9u);  // decimal 10, not octal 8
}

TEST(ObjReader, LineEndsShortLinesAndMissingFiles) {
    test::ScratchFolder folder;
    std::string crlf;
    // Puts a carriage return before each line feed; the two extra line ends add blank lines.
    for (char c : std::string(kSquare) + "\n\n") {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const MeshData lf = readText(folder, kSquare);
    const MeshData dos = readText(folder, crlf);
    ASSERT_EQ(dos.vertices.size(), lf.vertices.size());
    ASSERT_EQ(dos.faces.size(), lf.faces.size());
    EXPECT_EQ(dos.uvTextureCoords.size(), lf.uvTextureCoords.size());
    EXPECT_EQ(dos.vertices[2].y, 1.f);

    // Missing numbers read as 0; vertices without vt lines end with no texture coordinates.
    MeshData m = readText(folder, "v 1\nv 1 2\nvt 0.5\nv\n   \nf 1 2 3\n");
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.vertices[1].y, 2.f);
    EXPECT_EQ(m.vertices[1].z, 0.f);
    EXPECT_TRUE(m.uvTextureCoords.empty());
    EXPECT_TRUE(m.perFaceTextureCoords.empty());

    // A missing file must be reported with the mesh left as it was.
    m.vertices = {{7, 7, 7}};
    EXPECT_FALSE(readObjFile(m, folder.file("absent.obj")));
    EXPECT_FALSE(readObjFileNoThrow(m, folder.file("absent.obj")));
    EXPECT_EQ(m.vertices.size(), 1u);
}

TEST(ObjReader, MaterialLibraryIsReadBesideTheFile) {
    test::ScratchFolder folder;
    folder.write("m.mtl", "newmtl first\nmap_Kd a.png\nnewmtl second\nmap_Ka b.png\nmap_KdHdr c.hdr\n");
    ObjMaterialTables tables;
    readMtlFile(tables, folder.file("m.obj"), "m.mtl\r");
    EXPECT_EQ(tables.diffuseTextures.size(), 1u);
    // The one diffuse entry belongs to second and comes from its map_Ka line; the map_Kd line of
    // first adds none. The carriage return after the library name does not keep the file from
    // being found.
    EXPECT_EQ(tables.diffuseTextures["second"], "b.png");
    EXPECT_EQ(tables.hdrTextures["second"], "c.hdr");
    ObjMaterialTables outside;
    test::LogRecorder quiet;
    // A name that climbs to the parent folder is expected to give no entries.
    readMtlFile(outside, folder.file("m.obj"), "../m.mtl");
    EXPECT_TRUE(outside.diffuseTextures.empty());
    // The mesh takes nothing from the materials.
    EXPECT_FALSE(readText(folder, kSquare).texture);
}

// Every prefix and random corruptions of a valid file: faces only name what was read.
TEST(ObjReader, TruncatedAndCorruptFilesStayInBounds) {
    test::ScratchFolder folder;
    const std::string good = kSquare;
    // The fixed seed gives the same damaged texts on each run, so a failure can be repeated.
    std::mt19937 random(15);
    std::vector<std::string> variants;
    for (size_t cut = 0; cut < good.size(); ++cut) variants.push_back(good.substr(0, cut));
    const char alphabet[] = "0123456789-/ \nfvt#";
    for (int k = 0; k < 300; ++k) {
        std::string bad = good;
        // Positions may repeat and a character may be replaced by itself, so a text differs in at
        // most three places. The alphabet size leaves out its closing zero.
        for (int flips = 0; flips < 3; ++flips)
            bad[random() % bad.size()] = alphabet[random() % (sizeof(alphabet) - 1)];
        variants.push_back(bad);
    }
    test::LogRecorder quiet;
    for (const std::string& v : variants) {
        MeshData m = readText(folder, v);
        // The reader's result is not checked, because damaged text may be read or refused; what
        // counts is the corners of the faces kept.
        for (const auto& f : m.faces) {
            ASSERT_LT(f.x, m.vertices.size());
            ASSERT_LT(f.y, m.vertices.size());
            ASSERT_LT(f.z, m.vertices.size());
        }
    }
}

// tinyobjloader reads the same file independently.
TEST(ObjReader, AgreesWithTinyObjLoader) {
    test::ScratchFolder folder;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-5.f, 5.f);
    std::string text = "o random\n";
    const int n = 200;
    char line[128];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof(line), "v %.6g %.6g %.6g\n", coordinate(random), coordinate(random),
                      coordinate(random));
        text += line;
        std::snprintf(line, sizeof(line), "vt %.6g %.6g\n", coordinate(random) / 10 + 0.5f,
                      coordinate(random) / 10 + 0.5f);
        text += line;
    }
    text += "vn 0 0 1\n";
    for (int f = 0; f < 300; ++f) {
        const int a = 1 + int(random() % n), b = 1 + int(random() % n), c = 1 + int(random() % n);
        // Odd faces use equal vertex and texture indices, even ones shift the texture indices by
        // one corner. There are 200 vertices and 200 texture coordinates, so the differing
        // indices, not the counts, lead to per-face records.
        if (f % 2)
            std::snprintf(line, sizeof(line), "f %d/%d/1 %d/%d/1 %d/%d/1\n", a, a, b, b, c, c);
        else
            std::snprintf(line, sizeof(line), "f %d/%d %d/%d %d/%d\n", a, b, b, c, c, a);
        text += line;
    }
    const std::string path = folder.write("r.obj", text);
    MeshData ours;
    ASSERT_TRUE(readObjFile(ours, path));

    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument turns off tinyobjloader's own triangulation; the faces are triangles
    // already, so corners can be compared in file order.
    ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr, false))
        << err;
    ASSERT_EQ(ours.vertices.size() * 3, attrib.vertices.size());
    for (size_t i = 0; i < ours.vertices.size(); ++i) {
        // Both readers parse the same digits, so the floats are compared exactly.
        EXPECT_EQ(ours.vertices[i].x, attrib.vertices[3 * i]);
        EXPECT_EQ(ours.vertices[i].z, attrib.vertices[3 * i + 2]);
    }
    ASSERT_EQ(shapes.size(), 1u);
    const auto& indices = shapes[0].mesh.indices;
    ASSERT_EQ(ours.faces.size() * 3, indices.size());
    // Texture indices differ from vertex indices on half the faces: every face has a record.
    ASSERT_EQ(ours.perFaceTextureCoords.size(), ours.faces.size());
    for (size_t f = 0; f < ours.faces.size(); ++f) {
        const uint32_t* corners = &ours.faces[f].x;
        for (int k = 0; k < 3; ++k) {
            const tinyobj::index_t& t = indices[3 * f + k];
            EXPECT_EQ(int(corners[k]), t.vertex_index);
            EXPECT_FLOAT_EQ(ours.perFaceTextureCoords[f].u[k], attrib.texcoords[2 * t.texcoord_index]);
            // tinyobjloader keeps v as written, so it is flipped here; the subtraction may round,
            // hence the comparison with a tolerance.
            EXPECT_FLOAT_EQ(ours.perFaceTextureCoords[f].v[k],
                            1.f - attrib.texcoords[2 * t.texcoord_index + 1]);
        }
    }
}

}  // namespace
}  // namespace kv
