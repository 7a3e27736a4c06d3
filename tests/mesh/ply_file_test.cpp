/*
 * Checks the PLY writer and reader against each other, against fixed text and hand-built bytes,
 * and against printf and Assimp as outside references. Small meshes built in code go through
 * writePlyAscii into a scratch folder, and the result is compared as text or read back with
 * readPlyFile or readPlyNoThrow and compared field by field. Large pseudo-random meshes come from
 * fixed seeds, and printfLines rebuilds their expected lines independently of the writer. The
 * tests share helpers but no mutable state, since each makes its own folder and meshes. One
 * convention runs through them: v is stored in a file as 1 - v, so expected file values are
 * flipped while values read back are not.
 */
#include "mesh/ply_file.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "core/config/exception.h"
#include "mesh_file_fixtures.h"
#include "sensor/image/image_files.h"
#include "../support/edge_case_floats.h"
#include "../support/log_recorder.h"

namespace kv {
namespace {

// Two triangles share the diagonal from vertex 0 to vertex 2. Tests rely on the exact values: the
// texture coordinates are only 0 or 1, so 1 - v loses nothing and can be compared with EXPECT_EQ,
// and 0.2, 0.4 and 0.6 land on the colour bytes 51, 102 and 153. No texture image is attached
// here; tests that need one set it themselves.
MeshData texturedSquare() {
    MeshData m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
    m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0.6f, 0.8f}, {0, 0, 1}};
    m.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.4f, 0.6f}};
    m.uvTextureCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    m.faces = {{0, 1, 2}, {0, 2, 3}};
    return m;
}

// Sizes are checked first because the loops index both meshes by the size of a. A failed ASSERT
// leaves only this helper, so the calling test carries on after it. Positions may differ by the
// few units in the last place that EXPECT_FLOAT_EQ allows, while face corners must match exactly
// and in the same order.
void expectSameGeometry(const MeshData& a, const MeshData& b, const char* what) {
    ASSERT_EQ(a.vertices.size(), b.vertices.size()) << what;
    for (size_t i = 0; i < a.vertices.size(); ++i) {
        EXPECT_FLOAT_EQ(a.vertices[i].x, b.vertices[i].x) << what << " vertex " << i;
        EXPECT_FLOAT_EQ(a.vertices[i].y, b.vertices[i].y) << what << " vertex " << i;
        EXPECT_FLOAT_EQ(a.vertices[i].z, b.vertices[i].z) << what << " vertex " << i;
    }
    ASSERT_EQ(a.faces.size(), b.faces.size()) << what;
    for (size_t f = 0; f < a.faces.size(); ++f) {
        EXPECT_EQ(a.faces[f].x, b.faces[f].x) << what;
        EXPECT_EQ(a.faces[f].y, b.faces[f].y) << what;
        EXPECT_EQ(a.faces[f].z, b.faces[f].z) << what;
    }
}

TEST(PlyFile, WriterTextFollowsTheFormat) {
    test::ScratchFolder folder;
    MeshData m;
    // These values exercise the six significant digits of the text form: 123456789 comes out as
    // 1.23457e+08 and 1e-7 as 1e-07, while whole numbers get no decimal point.
    m.vertices = {{0.1f, 1.f, 1e-7f}, {123456789.f, -2.f, 0.f}, {0, 0, 0}};
    // A NaN in a normal is written as 0, but infinity is kept and appears as inf in the third
    // vertex line.
    m.normals = {{std::nanf(""), 1, 0}, {0, 0, 1}, {INFINITY, 0, 0}};
    m.uvTextureCoords = {{0.25f, 0.25f}, {0.5f, 1.f}, {0, 0}};
    // Byte colours are scaled by 255, cut off rather than rounded, and clamped: 0.999 gives
    // 254.745 and so 254, 1.5 gives 255, and -0.5 gives 0.
    m.colors = {{1.f, 0.999f, 1.5f}, {-0.5f, 0, 0}, {0, 0, 0}};
    m.faces = {{0, 1, 2}};
    ASSERT_TRUE(writePlyAscii(m, folder.file("m.ply")));
    // The first vertex line reads as position, normal, s, flipped t, then colour bytes, so the
    // coordinate (0.25, 0.25) becomes 0.25 0.75. The face line holds the corner count 3, the
    // corners, the value count 6, and then one u and flipped v pair for each corner.
    EXPECT_EQ(
        test::readText(folder.file("m.ply")),
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nproperty float s\nproperty float t\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\n"
        "property list uchar uint vertex_indices\nproperty list uchar float texcoord\nend_header\n"
        "0.1 1 1e-07 0 1 0 0.25 0.75 255 254 255\n"
        "1.23457e+08 -2 0 0 0 1 0.5 0 0 0 0\n"
        "0 0 0 inf 0 0 0 1 0 0 0\n"
        "3 0 1 2 6 0.25 0.75 0.5 0 0 1\n");

    // A mesh with nothing in it is still a successful write. Its header keeps the normal and s/t
    // properties and declares the colours as float, but has no face element and no list
    // properties.
    MeshData empty;
    ASSERT_TRUE(writePlyAscii(empty, folder.file("e.ply")));
    EXPECT_EQ(
        test::readText(folder.file("e.ply")),
        "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nproperty float s\nproperty float t\n"
        "property float red\nproperty float green\nproperty float blue\nend_header\n");

    // Float colours win over colours, per-face records over per-vertex coordinates; without faces
    // there is no texcoord list.
    MeshData both = texturedSquare();
    // With normals gone, a vertex line is just x y z s t red green blue, which is the layout the
    // search for "0 0 0 0 1 2 0 0" below depends on.
    both.normals.clear();
    // The red value 2 is above 1 to show that float colours are written as they are, neither
    // scaled to bytes nor clamped.
    both.floatColors = {{2, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    // The first face's record differs from its corners' own coordinates: the record gives 0.5 1 at
    // each corner, whereas vertex 0 alone would give 0 1. The face line therefore shows which
    // source was used.
    both.perFaceTextureCoords = {{{0.5f, 0.5f, 0.5f}, {0.f, 0.f, 0.f}}, {{1, 1, 1}, {1, 1, 1}}};
    ASSERT_TRUE(writePlyAscii(both, folder.file("b.ply")));
    const std::string text = test::readText(folder.file("b.ply"));
    EXPECT_NE(text.find("property float red\n"), std::string::npos);
    EXPECT_EQ(text.find("property uchar red"), std::string::npos);
    EXPECT_NE(text.find("\n0 0 0 0 1 2 0 0\n"), std::string::npos);
    EXPECT_NE(text.find("\n3 0 1 2 6 0.5 1 0.5 1 0.5 1\n"), std::string::npos);
    both.faces.clear();
    both.perFaceTextureCoords.clear();
    ASSERT_TRUE(writePlyAscii(both, folder.file("c.ply")));
    EXPECT_EQ(test::readText(folder.file("c.ply")).find("texcoord"), std::string::npos);
}

// Every kind of float the writer meets: edge cases and arbitrary bits, ordinary values, and
// values of every magnitude next to the roundings of six digits.
float anyFloat(test::EdgeCaseFloats& edge, std::mt19937& random) {
    switch (random() % 4) {
        case 0:
            return edge.next(32);
        // The first argument lies from -1 up to just below 1 and the exponent from -60 to 59, so
        // both signs and both fixed and exponent notation turn up.
        case 1:
            return std::ldexp(static_cast<float>(random() % 2000000) / 1000000.f - 1.f,
                              int(random() % 120) - 60);
        case 2: {
            // The power runs from 10^-8 to 10^7. Multiplying it by an integer of at most five
            // digits gives a short decimal, and nextafter then moves one float step to either
            // side, where a formatter with a rounding slip would print a different last digit.
            const float tenth = std::pow(10.f, static_cast<float>(int(random() % 16) - 8));
            return std::nextafter(static_cast<float>(random() % 100000) * tenth,
                                  random() % 2 ? 0.f : INFINITY);
        }
        default:
            // Eighths from -1250 to 1250 are exact in binary. From 1000 up, a value such as
            // 1234.125 lies exactly halfway between two six-digit results, so this branch also
            // tests how ties are rounded.
            return static_cast<float>(static_cast<int>(random() % 20001) - 10000) / 8.f;
    }
}

// Enough lines for the writer's parallel blocks, each vertex and face line with every part a line
// can have.
MeshData largeMesh(unsigned seed, bool floatColors, bool faceRecords) {
    test::EdgeCaseFloats edge(seed);
    std::mt19937 random(seed);
    const auto any = [&] { return anyFloat(edge, random); };
    MeshData m;
    const size_t n = 40000;
    for (size_t i = 0; i < n; ++i) {
        m.vertices.push_back({any(), any(), any()});
        m.normals.push_back({any(), any(), any()});
        m.uvTextureCoords.push_back({any(), any()});
        if (floatColors) {
            m.floatColors.push_back({any(), any(), any()});
        } else {
            // Red runs from -0.2 to about 1.23, so both ends of the byte clamp are reached often.
            // Green may be any float, including the edge cases, and blue stays at 1, which is 255.
            m.colors.push_back({static_cast<float>(random() % 1000) / 700.f - 0.2f, any(), 1.f});
        }
    }
    for (size_t f = 0; f < 30000; ++f) {
        // Corners stay below n, which printfLines needs when it looks up a corner's coordinates. A
        // face may name the same vertex twice, which makes no difference to the text.
        m.faces.push_back({uint32_t(random() % n), uint32_t(random() % n), uint32_t(random() % n)});
        if (faceRecords) m.perFaceTextureCoords.push_back({{any(), any(), any()}, {any(), any(), any()}});
    }
    return m;
}

// The vertex and face lines as printf writes them, for the rules of the format.
std::string printfLines(const MeshData& m) {
    std::string text;
    char t[64];
    const auto g = [&](double v) {
        std::snprintf(t, sizeof t, " %g", v);
        text += t;
    };
    // The test is written as !(scaled > 0) so that NaN also gives 0. Values from 255 up are caught
    // before the cast, since converting a float that does not fit into an int is undefined.
    const auto byte = [&](float c) {
        const float scaled = c * 255.f;
        std::snprintf(t, sizeof t, " %d",
                      !(scaled > 0.f)   ? 0
                      : scaled >= 255.f ? 255
                                        : static_cast<int>(scaled));
        text += t;
    };
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        // The first number on a line has no space in front of it, so it cannot go through g, which
        // puts one before each value.
        std::snprintf(t, sizeof t, "%g", m.vertices[i].x);
        text += t;
        g(m.vertices[i].y);
        g(m.vertices[i].z);
        // Only normals turn NaN into 0; positions, coordinates and float colours are printed as
        // they are.
        for (float c : {m.normals[i].x, m.normals[i].y, m.normals[i].z}) g(std::isnan(c) ? 0.0 : c);
        g(m.uvTextureCoords[i].x);
        // The subtraction is done in double so that rounding to six digits happens once. Rounding
        // 1 - v to float first could change the last printed digit.
        g(1.0 - static_cast<double>(m.uvTextureCoords[i].y));
        if (m.hasFloatColors()) {
            for (float c : {m.floatColors[i].x, m.floatColors[i].y, m.floatColors[i].z}) g(c);
        } else {
            for (float c : {m.colors[i].x, m.colors[i].y, m.colors[i].z}) byte(c);
        }
        text += '\n';
    }
    for (size_t f = 0; f < m.faces.size(); ++f) {
        const uint32_t corners[3] = {m.faces[f].x, m.faces[f].y, m.faces[f].z};
        std::snprintf(t, sizeof t, "3 %d %d %d 6", corners[0], corners[1], corners[2]);
        text += t;
        for (int k = 0; k < 3; ++k) {
            const bool records = !m.perFaceTextureCoords.empty();
            g(records ? m.perFaceTextureCoords[f].u[k] : m.uvTextureCoords[corners[k]].x);
            g(1.0 - static_cast<double>(records ? m.perFaceTextureCoords[f].v[k]
                                                : m.uvTextureCoords[corners[k]].y));
        }
        text += '\n';
    }
    return text;
}

// Skips 11 characters, the length of "end_header" and its newline. A file without that line gives
// an empty string, which cannot equal the expected lines of a non-empty mesh.
std::string linesOf(const std::string& file) {
    const size_t end = file.find("end_header\n");
    return end == std::string::npos ? std::string() : file.substr(end + 11);
}

TEST(PlyFile, LargeMeshesWriteTheLinesPrintfWrites) {
    test::ScratchFolder folder;
    // The pair covers both halves of the format: the first mesh has byte colours and per-face
    // records, the second float colours and coordinates looked up through the corners.
    const MeshData meshes[] = {largeMesh(1, false, true), largeMesh(2, true, false)};
    for (int k = 0; k < 2; ++k) {
        const std::string path = folder.file("large" + std::to_string(k) + ".ply");
        ASSERT_TRUE(writePlyAscii(meshes[k], path));
        // Comparing inside EXPECT_TRUE keeps a failure report down to the mesh number, where
        // EXPECT_EQ would try to print both texts, each tens of thousands of lines long.
        EXPECT_TRUE(linesOf(test::readText(path)) == printfLines(meshes[k])) << "mesh " << k;
    }
    // Two files at once, from two threads, each whole and in order.
    bool written[2] = {false, false};
    // Each thread sets its own element of written, and the results are read only after join. No
    // ASSERT may stand between starting the thread and joining it: an early return would destroy a
    // joinable std::thread and end the whole program.
    std::thread other([&] { written[1] = writePlyAscii(meshes[1], folder.file("b.ply")); });
    written[0] = writePlyAscii(meshes[0], folder.file("a.ply"));
    other.join();
    ASSERT_TRUE(written[0] && written[1]);
    EXPECT_TRUE(linesOf(test::readText(folder.file("a.ply"))) == printfLines(meshes[0]));
    EXPECT_TRUE(linesOf(test::readText(folder.file("b.ply"))) == printfLines(meshes[1]));
    // A device that takes nothing fails the write part-way, without waiting for ever.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(writePlyAscii(meshes[0], "/dev/full"));
    }
}

TEST(PlyFile, WriterRefusesWhatItCannotDescribeAndReportsFailures) {
    test::ScratchFolder folder;
    MeshData m = texturedSquare();
    m.perFaceTextureCoords = {{{0, 0, 0}, {0, 0, 0}}};  // two faces, one record
    EXPECT_FALSE(writePlyAscii(m, folder.file("short.ply")));
    // The refusal has to leave nothing behind, so a caller never finds a file with only a header
    // or some of its lines.
    EXPECT_FALSE(std::filesystem::exists(folder.file("short.ply")));
    EXPECT_FALSE(writePlyAscii(texturedSquare(), folder.file("missing/dir/m.ply")));
    // A texture that cannot be saved leaves no PLY file either.
    MeshData textured = texturedSquare();
    textured.texture = std::make_shared<MeshTexture>();
    ASSERT_TRUE(textured.texture->allocate(2, 2));
    // A directory that already has the name t.png makes saving the texture for t.ply fail, without
    // relying on file permissions.
    std::filesystem::create_directories(folder.file("t.png"));
    EXPECT_FALSE(writePlyAscii(textured, folder.file("t.ply")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("t.ply")));
    if (std::filesystem::exists("/dev/full")) {
        // This mesh comes to only a few hundred bytes, so a writer that buffers its output meets
        // the full device only when it flushes. The failure must still reach the return value.
        EXPECT_FALSE(writePlyAscii(texturedSquare(), "/dev/full"));
    }
}

TEST(PlyFile, TexturePathReplacesTheFileNamesExtensionOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/v1.2/mesh", "/data/v1.2/mesh.png"}, {"/data/v1.2/mesh.ply", "/data/v1.2/mesh.png"},
        {"mesh.tar.ply", "mesh.tar.png"},           {"mesh", "mesh.png"},
        {"C:\\v1.2\\mesh", "C:\\v1.2\\mesh.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(plyTexturePath(c.first), c.second) << c.first;
}

TEST(PlyFile, TextureIsWrittenBesideAndReadBack) {
    test::ScratchFolder folder;
    std::filesystem::create_directories(folder.file("v1.2"));
    MeshData m = texturedSquare();
    m.texture = std::make_shared<MeshTexture>();
    ASSERT_TRUE(m.texture->allocate(3, 2));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) m.texture->row(r)[c] = {uint8_t(10 * c), uint8_t(100 + r), 7, 255};
    // The dot in the folder and the missing extension on the file repeat the hard case of
    // plyTexturePath in a real write.
    const std::string path = folder.file("v1.2/mesh");
    ASSERT_TRUE(writePlyAscii(m, path));
    EXPECT_TRUE(std::filesystem::exists(folder.file("v1.2/mesh.png")));
    // The header names the texture without its folder, so it is looked up next to the PLY file and
    // the pair can be moved together.
    EXPECT_NE(test::readText(path).find("\ncomment TextureFile mesh.png\n"), std::string::npos);

    MeshData back;
    ASSERT_TRUE(readPlyFile(back, path));
    ASSERT_TRUE(back.texture);
    ASSERT_EQ(back.texture->width, 3);
    // Row 1, column 2 was filled with 10 * 2 = 20 and 100 + 1 = 101, so swapped rows and columns
    // or a vertical flip would show up here.
    EXPECT_EQ(back.texture->row(1)[2].x, 20);
    EXPECT_EQ(back.texture->row(1)[2].y, 101);
    expectSameGeometry(m, back, "textured");
    // v is flipped on writing and again on reading; colours come back as n / 255.
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        EXPECT_EQ(back.uvTextureCoords[i].y, m.uvTextureCoords[i].y);
        EXPECT_EQ(back.colors[i].x, std::floor(m.colors[i].x * 255.f) / 255.f);
        EXPECT_EQ(back.normals[i].y, m.normals[i].y);
    }
    EXPECT_EQ(back.perFaceTextureCoords.size(), 2u);
    // Face 1 is {0, 2, 3}, so its last corner is vertex 3. The records are there although the
    // source mesh had none, because the writer puts a texcoord list on each face line.
    EXPECT_EQ(back.perFaceTextureCoords[1].v[2], m.uvTextureCoords[3].y);
}

// The square of texturedSquare as a binary file in the given byte order, with float colours in
// 0 to 1 and per-face coordinates.
std::string binarySquare(bool big) {
    test::BinaryBytes b(big);
    const MeshData m = texturedSquare();
    // The bytes must follow the order and types of the header built below: three floats, three
    // uchars, then two doubles. Here the coordinates are named texture_u and texture_v, where the
    // writer uses s and t.
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        b.put(m.vertices[i].x).put(m.vertices[i].y).put(m.vertices[i].z);
        // The colours go in as uchar, cut off as the writer does it. Only red carries the mesh's
        // value and green and blue are 0, so the test that uses these bytes compares red alone.
        b.put<uint8_t>(uint8_t(m.colors[i].x * 255)).put<uint8_t>(0).put<uint8_t>(0);
        b.put<double>(m.uvTextureCoords[i].x).put<double>(1.0 - m.uvTextureCoords[i].y);
    }
    for (const auto& f : m.faces) {
        b.put<uint8_t>(3).put<uint32_t>(f.x).put<uint32_t>(f.y).put<uint32_t>(f.z);
        b.put<uint8_t>(6);
        for (uint32_t c : {f.x, f.y, f.z})
            b.put<float>(m.uvTextureCoords[c].x).put<float>(1 - m.uvTextureCoords[c].y);
    }
    return std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
           " 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\nproperty uchar "
           "red\n"
           "property uchar green\nproperty uchar blue\nproperty double texture_u\nproperty double texture_v\n"
           "element face 2\nproperty list uchar uint vertex_indices\nproperty list uchar float texcoord\n"
           "end_header\n" +
           b.str();
}

TEST(PlyFile, EveryEncodingReadsTheSame) {
    test::ScratchFolder folder;
    MeshData ascii;
    MeshData source = texturedSquare();
    // The binary files declare no normals, so they are dropped here to give the text file the same
    // content.
    source.normals.clear();
    ASSERT_TRUE(writePlyAscii(source, folder.file("a.ply")));
    ASSERT_TRUE(readPlyFile(ascii, folder.file("a.ply")));
    for (bool big : {false, true}) {
        MeshData binary;
        ASSERT_TRUE(readPlyFile(binary, folder.write("b.ply", binarySquare(big)))) << big;
        expectSameGeometry(ascii, binary, big ? "big-endian" : "little-endian");
        for (size_t i = 0; i < ascii.vertices.size(); ++i) {
            EXPECT_EQ(binary.uvTextureCoords[i].x, ascii.uvTextureCoords[i].x);
            EXPECT_EQ(binary.uvTextureCoords[i].y, ascii.uvTextureCoords[i].y);
            EXPECT_EQ(binary.colors[i].x, ascii.colors[i].x);
        }
        ASSERT_EQ(binary.perFaceTextureCoords.size(), 2u);
        // Comparing the raw bytes demands identical bits, which holds because the coordinates are
        // 0 or 1 and flipping them is exact in all the encodings.
        EXPECT_EQ(std::memcmp(binary.perFaceTextureCoords.data(), ascii.perFaceTextureCoords.data(),
                              2 * sizeof(PerFaceTexCoords)),
                  0);
    }
}

// Faces whose texture-coordinate lists change length, two of them longer than an arena block: each
// face keeps its own first six coordinates in every encoding, although the reader reuses list memory.
TEST(PlyFile, FacesWithListsOfVaryingLengthsReadTheirOwnCoordinates) {
    // Long and short lists alternate so that a short one follows a long one and the other way
    // round. A value left over from an earlier face would then be seen in a later one.
    const int lengths[] = {6, 1100, 9, 6, 1100, 7};
    const size_t faces = std::size(lengths);
    // The first six values differ between all the faces, from 0 for the first to 35/64 for the
    // last, and the padding is 9. A value from another face or from beyond the sixth place is thus
    // recognised at once.
    auto coordinate = [](size_t f, int i) { return i < 6 ? static_cast<float>(f * 6 + i) / 64.f : 9.f; };
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
        const bool ascii = std::strcmp(format, "ascii") == 0;
        std::string data = ascii ? "0 0 0\n1 0 0\n0 1 0\n" : "";
        test::BinaryBytes binary(std::strcmp(format, "binary_big_endian") == 0);
        for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) binary.put(v);
        for (size_t f = 0; f < faces; ++f) {
            if (ascii) {
                data += "3 0 1 2 " + std::to_string(lengths[f]);
                // Multiples of 1/64 below 1 print exactly in six decimals; the padding stays short to fit a
                // line.
                for (int i = 0; i < lengths[f]; ++i)
                    data += i < 6 ? " " + std::to_string(coordinate(f, i)) : " 9";
                data += "\n";
                continue;
            }
            binary.put<uint8_t>(3).put<int32_t>(0).put<int32_t>(1).put<int32_t>(2);
            // The count takes 16 bits, matching ushort in the header, because 1100 does not fit in
            // a uchar.
            binary.put<uint16_t>(static_cast<uint16_t>(lengths[f]));
            for (int i = 0; i < lengths[f]; ++i) binary.put(coordinate(f, i));
        }
        if (!ascii) data = binary.str();
        test::ScratchFolder folder;
        const std::string path = folder.write(
            "lists.ply", std::string("ply\nformat ") + format +
                             " 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                             "element face " +
                             std::to_string(faces) +
                             "\nproperty list uchar int vertex_indices\nproperty list ushort float texcoord\n"
                             "end_header\n" +
                             data);
        MeshData m;
        ASSERT_TRUE(readPlyFile(m, path)) << format;
        ASSERT_EQ(m.perFaceTextureCoords.size(), faces) << format;
        for (size_t f = 0; f < faces; ++f) {
            EXPECT_EQ(m.faces[f].z, 2u) << format << " face " << f;
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(m.perFaceTextureCoords[f].u[k], coordinate(f, 2 * k)) << format << " face " << f;
                // The reader flips v, so the expected value is 1 minus the one stored at the odd
                // place 2 * k + 1.
                EXPECT_EQ(m.perFaceTextureCoords[f].v[k], 1.f - coordinate(f, 2 * k + 1))
                    << format << " face " << f;
            }
        }
    }
}

TEST(PlyFile, ReaderRefusals) {
    const std::string head = "ply\nformat ascii 1.0\n";
    const std::string vertices = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string body = "0 0 0\n1 0 0\n0 1 0\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // Several cases sit right at a limit: index 3 with three vertices is the first one out of
    // range, a texcoord list of 4 is short of the 6 values a triangle needs, and a corner list
    // promises 3 entries but its line ends after 2.
    const Case cases[] = {
        {"not a PLY", "obj\n"},
        {"index past the vertices",
         head + vertices + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + body +
             "3 0 1 3\n"},
        {"negative index", head + vertices +
                               "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + body +
                               "3 0 -1 2\n"},
        {"short texcoord list",
         head + vertices +
             "element face 1\nproperty list uchar int vertex_indices\nproperty list uchar float texcoord\n"
             "end_header\n" +
             body + "3 0 1 2 4 0 0 1 1\n"},
        {"list beyond its line", head + vertices +
                                     "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
                                     body + "3 0 1\n"},
        {"texture outside the folder",
         head + "comment TextureFile ../up.png\n" + vertices + "end_header\n" + body},
        {"absolute texture", head + "comment TextureFile /etc/x.png\n" + vertices + "end_header\n" + body},
        {"texture not png", head + "comment TextureFile tex.PNG\n" + vertices + "end_header\n" + body},
        {"texture missing", head + "comment TextureFile none.png\n" + vertices + "end_header\n" + body},
        {"no texture name", head + "comment TextureFile\n" + vertices + "end_header\n" + body},
        {"negative count", head + "element vertex -1\nproperty float x\nend_header\n"},
        {"count past the data", head + "element vertex 50\nproperty float x\nend_header\n1\n2\n"},
    };
    test::ScratchFolder folder;
    for (const Case& c : cases) {
        MeshData m;
        // The mesh starts with a vertex in it to prove that a failed read empties the caller's
        // mesh, leaving neither old nor half-read data.
        m.vertices = {{5, 5, 5}};
        EXPECT_FALSE(readPlyNoThrow(m, folder.write("bad.ply", c.text))) << c.name;
        EXPECT_TRUE(m.vertices.empty()) << c.name;
        EXPECT_TRUE(m.faces.empty()) << c.name;
    }
    MeshData m;
    EXPECT_FALSE(readPlyNoThrow(m, folder.file("absent.ply")));

    // A face that is not a triangle throws from the reader; the no-throw entry gives false.
    const std::string quad = head + vertices +
                             "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + body +
                             "4 0 1 2 0\n";
    EXPECT_THROW(readPlyFile(m, folder.write("quad.ply", quad)), exception);
    EXPECT_FALSE(readPlyNoThrow(m, folder.file("quad.ply")));
}

TEST(PlyFile, ReaderDetails) {
    test::ScratchFolder folder;
    MeshTexture pixels;
    // The PNG has to exist before the read, because a texture that is named but missing makes the
    // whole read fail. The second name, other.png, is never created, so success also shows that it
    // is not opened.
    ASSERT_TRUE(pixels.allocate(1, 1));
    pixels.row(0)[0] = {1, 2, 3, 255};
    ASSERT_TRUE(saveRgbaImageAsPng(folder.file("t.png"), pixels));
    // The coordinate properties are interleaved on purpose, as texture_u, s, t, texture_v with the
    // values 0.1 to 0.4. The winners are s with 0.2 and texture_v with 0.4, so neither pair of
    // names takes precedence as such.
    const std::string text =
        "ply\nformat ascii 1.0\ncomment TextureFile t.png\ncomment TextureFile other.png\nelement vertex 1\n"
        "property float x\nproperty float y\nproperty float z\nproperty float texture_u\nproperty float s\n"
        "property float t\nproperty float texture_v\nproperty float red\nproperty float green\nproperty "
        "float blue\n"
        "property float nx\nend_header\n1 2 3 0.1 0.2 0.3 0.4 1.0 0.5 0 7\n";
    // The recorder must exist before the read to catch the warning about the second texture.
    test::LogRecorder log;
    MeshData m;
    ASSERT_TRUE(readPlyFile(m, folder.write("d.ply", text)));
    ASSERT_TRUE(m.texture);
    EXPECT_EQ(m.texture->row(0)[0].z, 3);
    bool warned = false;
    for (const auto& line : log.lines())
        warned |= line.find("[PLY] Only keeping the first texture, ignoring the subsequent ones") !=
                  std::string::npos;
    EXPECT_TRUE(warned);
    // The later of s and texture_u wins, and likewise t against texture_v.
    EXPECT_FLOAT_EQ(m.uvTextureCoords[0].x, 0.2f);
    EXPECT_FLOAT_EQ(m.uvTextureCoords[0].y, 1.f - 0.4f);
    // Float colours 0 to 1 go through a byte: 1.0 becomes 1 / 255, 0.5 becomes 0.
    EXPECT_FLOAT_EQ(m.colors[0].x, 1.f / 255.f);
    EXPECT_EQ(m.colors[0].y, 0.f);
    // ny and nz are not declared and stay 0.
    EXPECT_EQ(m.normals[0].x, 7.f);
    EXPECT_EQ(m.normals[0].y, 0.f);
    EXPECT_TRUE(m.faces.empty());
}

// Every prefix and a set of corrupted copies of valid files: the reader only ever reports or reads
// (the sanitizers watch for reads past the data), and accepted meshes name only their own vertices.
TEST(PlyFile, TruncatedAndCorruptFilesNeverReadPastTheirData) {
    test::ScratchFolder folder;
    ASSERT_TRUE(writePlyAscii(texturedSquare(), folder.file("a.ply")));
    const std::string inputs[] = {test::readText(folder.file("a.ply")), binarySquare(false),
                                  binarySquare(true)};
    std::mt19937 random(15);
    for (const std::string& good : inputs) {
        std::vector<std::string> variants;
        // Cuts run from the empty file to one byte short of the whole. Some late cuts may still be
        // accepted, which is why the loop below checks the accepted meshes instead of demanding a
        // failure.
        for (size_t cut = 0; cut < good.size(); ++cut) variants.push_back(good.substr(0, cut));
        for (int k = 0; k < 200; ++k) {
            std::string bad = good;
            // Each copy has at most three bytes changed, as a draw may hit the same place twice or
            // put back the same value. The fixed seed gives the same copies on each run, so a
            // failure can be repeated.
            for (int flips = 0; flips < 3; ++flips)
                bad[random() % bad.size()] = static_cast<char>(random() % 256);
            variants.push_back(bad);
        }
        for (const std::string& v : variants) {
            MeshData m;
            if (!readPlyNoThrow(m, folder.write("v.ply", v))) continue;
            for (const auto& f : m.faces) {
                ASSERT_LT(f.x, m.vertices.size());
                ASSERT_LT(f.y, m.vertices.size());
                ASSERT_LT(f.z, m.vertices.size());
            }
        }
    }
}

// Assimp is an independent reader and writer of PLY files.
TEST(PlyFile, AssimpReadsOurFilesAndWeReadItsFiles) {
    test::ScratchFolder folder;
    MeshData source = texturedSquare();
    source.uvTextureCoords.clear();
    ASSERT_TRUE(writePlyAscii(source, folder.file("ours.ply")));

    Assimp::Importer importer;
    // The importer owns the scene and frees it on its next ReadFile, so this importer must stay
    // alive and unused until the exports below are done. The flags are 0 so that no
    // post-processing step changes the vertices or faces.
    const aiScene* scene = importer.ReadFile(folder.file("ours.ply"), 0);
    ASSERT_TRUE(scene) << importer.GetErrorString();
    ASSERT_EQ(scene->mNumMeshes, 1u);
    const aiMesh* mesh = scene->mMeshes[0];
    ASSERT_EQ(mesh->mNumVertices, source.vertices.size());
    ASSERT_EQ(mesh->mNumFaces, source.faces.size());
    ASSERT_TRUE(mesh->HasVertexColors(0));
    for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
        EXPECT_FLOAT_EQ(mesh->mVertices[i].x, source.vertices[i].x);
        EXPECT_FLOAT_EQ(mesh->mVertices[i].z, source.vertices[i].z);
        EXPECT_FLOAT_EQ(mesh->mNormals[i].y, source.normals[i].y);
        // The writer cuts colours down to whole bytes, so a channel may come back lower by up to
        // one step of 1/255.
        EXPECT_NEAR(mesh->mColors[0][i].b, source.colors[i].z, 1.0 / 255);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        ASSERT_EQ(mesh->mFaces[f].mNumIndices, 3u);
        EXPECT_EQ(mesh->mFaces[f].mIndices[2], (&source.faces[f].x)[2]);
    }

    // Assimp's binary writer declares colours as uchar but writes floats, so its binary file is
    // checked on a mesh without colours.
    MeshData colourless = source;
    colourless.colors.clear();
    ASSERT_TRUE(writePlyAscii(colourless, folder.file("colourless.ply")));
    // A second importer is needed because the coloured scene is still to be exported.
    Assimp::Importer colourlessImporter;
    const aiScene* colourlessScene = colourlessImporter.ReadFile(folder.file("colourless.ply"), 0);
    ASSERT_TRUE(colourlessScene);

    Assimp::Exporter exporter;
    for (const char* format : {"ply", "plyb"}) {
        // For "ply" the index 3 reaches the terminating zero, so the read stays within both
        // strings.
        const bool binary = format[3] == 'b';
        const MeshData& expected = binary ? colourless : source;
        const std::string path = folder.file(std::string("assimp-") + format + ".ply");
        ASSERT_EQ(exporter.Export(binary ? colourlessScene : scene, format, path), aiReturn_SUCCESS)
            << exporter.GetErrorString();
        // Assimp names the corner list "vertex_index"; our files and reader use "vertex_indices".
        std::string text = test::readText(path);
        const size_t header = text.find("end_header");
        const size_t list = text.find(" vertex_index\n");
        // This also covers a name that is not found: npos is the largest size_t, so the check
        // fails before replace could throw on it.
        ASSERT_LT(list, header) << text.substr(0, header);
        // The 14 characters are the name with its leading space and newline. The new name is two
        // characters longer and moves the data along, which is harmless since the data is located
        // by the end of the header.
        text.replace(list, 14, " vertex_indices\n");
        MeshData back;
        ASSERT_TRUE(readPlyFile(back, folder.write("renamed.ply", text))) << format;
        expectSameGeometry(expected, back, format);
        ASSERT_EQ(back.normals.size(), expected.normals.size()) << format;
        // For the binary format both sizes are 0, so this shows that no colours were made up, and
        // the colour check in the loop is skipped.
        ASSERT_EQ(back.colors.size(), expected.colors.size()) << format;
        for (size_t i = 0; i < expected.vertices.size(); ++i) {
            EXPECT_FLOAT_EQ(back.normals[i].z, expected.normals[i].z) << format;
            if (!binary) {
                EXPECT_NEAR(back.colors[i].y, expected.colors[i].y, 1.0 / 255) << format;
            }
        }
    }
}

}  // namespace
}  // namespace kv
