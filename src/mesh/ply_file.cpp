#include "mesh/ply_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/config/exception.h"
#include "core/files/logging.h"
#include "mesh/general_number_text.h"
#include "mesh/mesh_file_names.h"
#include "mesh/ply_parser.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

// The item records the PLY library fills through the bindings, zero-filled before every item, so a
// property the file lacks reads as 0.
struct PlyVertexRecord {
    float x, y, z;
    float nx, ny, nz;
    float s, t;
    uint8_t red, green, blue;
};

struct PlyFaceRecord {
    uint8_t vertexCount;
    int32_t* vertexIndices;
    uint8_t texcoordCount;
    float* texcoords;
};

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

size_t lastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

std::string fileNameOf(const std::string& path) {
    const size_t sep = lastSeparator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

PlyPropertyDecl scalar(const char* name, int32_t memoryType, size_t offset) {
    PlyPropertyDecl p;
    p.name = name;
    p.memoryType = memoryType;
    p.offset = static_cast<int32_t>(offset);
    return p;
}

PlyPropertyDecl list(const char* name, int32_t memoryType, size_t offset, size_t countOffset) {
    PlyPropertyDecl p = scalar(name, memoryType, offset);
    p.listKind = kPlyList;
    p.countMemoryType = kPlyUchar;
    p.countOffset = static_cast<int32_t>(countOffset);
    return p;
}

// Output gathered in memory and handed to the file in large writes. After every line at least
// kLineRoom bytes are free, which any vertex or face line fits in; longer texts are checked.
class TextOut {
  public:
    explicit TextOut(std::FILE* file) : file_(file), buffer_(kFlushSize + kLineRoom), at_(buffer_.data()) {}

    void text(const char* s, size_t n) {
        if (static_cast<size_t>(buffer_.data() + buffer_.size() - at_) < n) {
            flush();
            if (n > buffer_.size()) {
                if (std::fwrite(s, 1, n, file_) != n) failed_ = true;
                return;
            }
        }
        std::memcpy(at_, s, n);
        at_ += n;
    }
    void text(const char* s) { text(s, std::strlen(s)); }
    void text(const std::string& s) { text(s.data(), s.size()); }
    void space() { *at_++ = ' '; }
    void endLine() {
        *at_++ = '\n';
        if (static_cast<size_t>(at_ - buffer_.data()) >= kFlushSize) flush();
    }
    // Six significant digits in general notation, as printf's %g.
    void number(double v) { at_ = writeGeneralNumber(at_, v); }
    void integer(long long v) { at_ = std::to_chars(at_, at_ + 24, v).ptr; }
    void flush() {
        const size_t n = static_cast<size_t>(at_ - buffer_.data());
        if (n > 0 && std::fwrite(buffer_.data(), 1, n, file_) != n) failed_ = true;
        at_ = buffer_.data();
    }
    bool failed() const { return failed_; }

  private:
    static constexpr size_t kFlushSize = 1 << 20;
    static constexpr size_t kLineRoom = 4096;
    std::FILE* file_;
    std::vector<char> buffer_;
    char* at_;
    bool failed_ = false;
};

// A colour component of 0 to 1 as the byte a "uchar" property holds.
long long colorByte(float c) {
    const float scaled = c * 255.f;
    if (!(scaled > 0.f)) return 0;
    if (scaled >= 255.f) return 255;
    return static_cast<long long>(scaled);
}

// What the element data left to check once everything is read: the first face that is no triangle
// and the first whose texture-coordinate list is short, by face number.
struct FaceProblems {
    size_t firstNonTriangle = SIZE_MAX;
    size_t firstShortTexCoords = SIZE_MAX;
};

// Reads the vertex and face elements straight into the mesh, one zero-filled record at a time. Each
// face's lists are copied out before the next face is read, so their memory is reused.
bool readElements(PlyInput* input, MeshData& mesh, FaceProblems& problems) {
    ply_reuse_item_memory(input, true);
    const int elementCount = static_cast<int>(ply_elements(input).size());
    for (int e = 0; e < elementCount; ++e) {
        int32_t count = 0;
        const char* name = ply_select_element(input, e, &count);
        if (!name) return false;
        const size_t n = static_cast<size_t>(count);
        if (std::strcmp(name, "vertex") == 0) {
            ply_bind_property(input, scalar("x", kPlyFloat, offsetof(PlyVertexRecord, x)));
            ply_bind_property(input, scalar("y", kPlyFloat, offsetof(PlyVertexRecord, y)));
            ply_bind_property(input, scalar("z", kPlyFloat, offsetof(PlyVertexRecord, z)));
            const bool withNormals = ply_element_has_property(input, "vertex", "nx");
            if (withNormals) {
                ply_bind_property(input, scalar("nx", kPlyFloat, offsetof(PlyVertexRecord, nx)));
                ply_bind_property(input, scalar("ny", kPlyFloat, offsetof(PlyVertexRecord, ny)));
                ply_bind_property(input, scalar("nz", kPlyFloat, offsetof(PlyVertexRecord, nz)));
            }
            const bool st = ply_element_has_property(input, "vertex", "s");
            if (st) {
                ply_bind_property(input, scalar("s", kPlyFloat, offsetof(PlyVertexRecord, s)));
                ply_bind_property(input, scalar("t", kPlyFloat, offsetof(PlyVertexRecord, t)));
            }
            const bool withColors = ply_element_has_property(input, "vertex", "red");
            if (withColors) {
                ply_bind_property(input, scalar("red", kPlyUchar, offsetof(PlyVertexRecord, red)));
                ply_bind_property(input, scalar("green", kPlyUchar, offsetof(PlyVertexRecord, green)));
                ply_bind_property(input, scalar("blue", kPlyUchar, offsetof(PlyVertexRecord, blue)));
            }
            const bool textureUV = ply_element_has_property(input, "vertex", "texture_u");
            if (textureUV) {
                ply_bind_property(input, scalar("texture_u", kPlyFloat, offsetof(PlyVertexRecord, s)));
                ply_bind_property(input, scalar("texture_v", kPlyFloat, offsetof(PlyVertexRecord, t)));
            }
            const bool withUVs = st || textureUV;
            mesh.vertices.resize(n);
            mesh.colors.resize(withColors ? n : 0);
            mesh.normals.resize(withNormals ? n : 0);
            mesh.uvTextureCoords.resize(withUVs ? n : 0);
            for (size_t i = 0; i < n; ++i) {
                PlyVertexRecord r{};
                if (!ply_get_element(input, &r)) return false;
                mesh.vertices[i] = {r.x, r.y, r.z};
                if (withColors) mesh.colors[i] = {r.red / 255.f, r.green / 255.f, r.blue / 255.f};
                if (withNormals) mesh.normals[i] = {r.nx, r.ny, r.nz};
                if (withUVs) mesh.uvTextureCoords[i] = {r.s, 1.f - r.t};
            }
        } else if (std::strcmp(name, "face") == 0) {
            ply_bind_property(input, list("vertex_indices", kPlyInt, offsetof(PlyFaceRecord, vertexIndices),
                                          offsetof(PlyFaceRecord, vertexCount)));
            const bool withTexCoords = ply_element_has_property(input, "face", "texcoord");
            if (withTexCoords)
                ply_bind_property(input, list("texcoord", kPlyFloat, offsetof(PlyFaceRecord, texcoords),
                                              offsetof(PlyFaceRecord, texcoordCount)));
            mesh.faces.resize(n);
            mesh.perFaceTextureCoords.resize(withTexCoords ? n : 0);
            problems = FaceProblems{};
            for (size_t f = 0; f < n; ++f) {
                PlyFaceRecord r{};
                if (!ply_get_element(input, &r)) return false;
                if (r.vertexCount != 3) {
                    problems.firstNonTriangle = std::min(problems.firstNonTriangle, f);
                    mesh.faces[f] = {};
                    continue;
                }
                // Negative corners turn into numbers no vertex count reaches.
                mesh.faces[f] = {uint32_t(r.vertexIndices[0]), uint32_t(r.vertexIndices[1]),
                                 uint32_t(r.vertexIndices[2])};
                if (!withTexCoords) continue;
                if (r.texcoordCount < 6) {
                    problems.firstShortTexCoords = std::min(problems.firstShortTexCoords, f);
                    continue;
                }
                PerFaceTexCoords& t = mesh.perFaceTextureCoords[f];
                for (int k = 0; k < 3; ++k) {
                    t.u[k] = r.texcoords[2 * k];
                    t.v[k] = 1.f - r.texcoords[2 * k + 1];
                }
            }
        }
    }
    return true;
}

bool loadTexture(MeshData& mesh, PlyInput* input, const std::string& path) {
    bool found = false;
    for (const std::string& comment : ply_comments(input, nullptr)) {
        if (comment.find("TextureFile") == std::string::npos) continue;
        if (found) {
            logMessage(kLogWarning, "[PLY] Only keeping the first texture, ignoring the subsequent ones");
            continue;
        }
        found = true;
        if (comment.size() < 12) {
            logMessage(kLogError, "[PLY] No texture file name in the comment '%s'", comment.c_str());
            return false;
        }
        const std::string name = comment.substr(12);
        if (name.empty() || isAbsoluteName(name) || climbsOutOfFolder(name)) {
            logMessage(kLogError, "[PLY] Texture '%s' lies outside the folder of %s", name.c_str(),
                       path.c_str());
            return false;
        }
        const size_t sep = lastSeparator(path);
        const std::string texturePath = sep == std::string::npos ? name : path.substr(0, sep + 1) + name;
        const size_t dot = texturePath.find_last_of('.');
        if (dot == std::string::npos || texturePath.compare(dot + 1, std::string::npos, "png") != 0) {
            logMessage(kLogError, "[PLY] Texture '%s' is not a PNG file", texturePath.c_str());
            return false;
        }
        mesh.texture = std::make_shared<MeshTexture>();
        if (!readRgbaImageFile(texturePath, *mesh.texture)) {
            logMessage(kLogError, "[PLY] Cannot read the texture %s", texturePath.c_str());
            return false;
        }
    }
    return true;
}

// The faces' problems in face order: a face that is no triangle throws, a corner past the vertices
// or a short texture-coordinate list refuses the file.
bool checkFaces(const MeshData& mesh, const FaceProblems& problems, const std::string& path) {
    const size_t n = mesh.vertices.size();
    size_t firstBadCorner = SIZE_MAX;
    for (size_t f = 0; f < mesh.faces.size() && f < problems.firstNonTriangle; ++f) {
        const auto& c = mesh.faces[f];
        if (c.x >= n || c.y >= n || c.z >= n) {
            firstBadCorner = f;
            break;
        }
    }
    const size_t first = std::min({problems.firstNonTriangle, problems.firstShortTexCoords, firstBadCorner});
    if (first == SIZE_MAX) return true;
    if (first == problems.firstNonTriangle) throw exception("Exception");
    if (first == firstBadCorner) {
        logMessage(kLogError, "[PLY] Face %zu names a vertex past the %zu of %s", first, n, path.c_str());
    } else {
        logMessage(kLogError, "[PLY] Face %zu has fewer than 6 texture coordinates in %s", first,
                   path.c_str());
    }
    return false;
}

}  // namespace

std::string plyTexturePath(const std::string& plyPath) {
    const size_t sep = lastSeparator(plyPath);
    const size_t dot = plyPath.find_last_of('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return plyPath + ".png";
    return plyPath.substr(0, dot) + ".png";
}

bool writePlyTexture(const MeshData& mesh, const std::string& plyPath, std::string& name) {
    name.clear();
    if (!mesh.texture || !mesh.texture->pixels.data) return true;
    const std::string pngPath = plyTexturePath(plyPath);
    if (!saveRgbaImageAsPng(pngPath, *mesh.texture)) return false;
    name = fileNameOf(pngPath);
    return true;
}

bool writePlyAscii(const MeshData& mesh, const std::string& path) {
    const size_t n = mesh.vertices.size();
    const size_t faceCount = mesh.faces.size();
    const bool withNormals = mesh.hasNormals();
    const bool withUVs = mesh.hasUVTextureCoords();
    const bool withFloatColors = mesh.hasFloatColors();
    const bool withColors = !withFloatColors && mesh.hasColors();
    const bool withFaceRecords = !mesh.perFaceTextureCoords.empty();
    const bool withTexcoord = faceCount > 0 && (withUVs || withFaceRecords);
    if (withFaceRecords && mesh.perFaceTextureCoords.size() < faceCount) {
        logMessage(kLogError, "[PLY] %zu per-face texture records for %zu faces: not writing %s",
                   mesh.perFaceTextureCoords.size(), faceCount, path.c_str());
        return false;
    }
    if (withTexcoord && !withFaceRecords) {
        for (const auto& f : mesh.faces) {
            if (f.x >= n || f.y >= n || f.z >= n) {
                logMessage(kLogError, "[PLY] A face names a vertex the mesh lacks: not writing %s",
                           path.c_str());
                return false;
            }
        }
    }

    std::string textureName;
    if (!writePlyTexture(mesh, path, textureName)) return false;
    FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;

    TextOut out(file.get());
    out.text("ply\nformat ascii 1.0\n");
    if (!textureName.empty()) {
        out.text("comment TextureFile ");
        out.text(textureName);
        out.endLine();
    }
    out.text("element vertex ");
    out.integer(static_cast<long long>(n));
    out.text("\nproperty float x\nproperty float y\nproperty float z\n");
    if (withNormals) out.text("property float nx\nproperty float ny\nproperty float nz\n");
    if (withUVs) out.text("property float s\nproperty float t\n");
    if (withFloatColors) out.text("property float red\nproperty float green\nproperty float blue\n");
    if (withColors) out.text("property uchar red\nproperty uchar green\nproperty uchar blue\n");
    if (faceCount > 0) {
        out.text("element face ");
        out.integer(static_cast<long long>(faceCount));
        out.text("\nproperty list uchar uint vertex_indices\n");
        if (withTexcoord) out.text("property list uchar float texcoord\n");
    }
    out.text("end_header\n");

    for (size_t i = 0; i < n; ++i) {
        const auto& p = mesh.vertices[i];
        out.number(p.x);
        out.space();
        out.number(p.y);
        out.space();
        out.number(p.z);
        if (withNormals) {
            for (float c : {mesh.normals[i].x, mesh.normals[i].y, mesh.normals[i].z}) {
                out.space();
                out.number(std::isnan(c) ? 0.0 : c);
            }
        }
        if (withUVs) {
            out.space();
            out.number(mesh.uvTextureCoords[i].x);
            out.space();
            out.number(1.0 - static_cast<double>(mesh.uvTextureCoords[i].y));
        }
        if (withFloatColors) {
            for (float c : {mesh.floatColors[i].x, mesh.floatColors[i].y, mesh.floatColors[i].z}) {
                out.space();
                out.number(c);
            }
        } else if (withColors) {
            for (float c : {mesh.colors[i].x, mesh.colors[i].y, mesh.colors[i].z}) {
                out.space();
                out.integer(colorByte(c));
            }
        }
        out.endLine();
    }
    for (size_t f = 0; f < faceCount; ++f) {
        const auto& face = mesh.faces[f];
        out.text("3");
        for (uint32_t corner : {face.x, face.y, face.z}) {
            out.space();
            out.integer(static_cast<int32_t>(corner));
        }
        if (withTexcoord) {
            out.text(" 6");
            const uint32_t corners[3] = {face.x, face.y, face.z};
            for (int k = 0; k < 3; ++k) {
                float u, v;
                if (withFaceRecords) {
                    u = mesh.perFaceTextureCoords[f].u[k];
                    v = mesh.perFaceTextureCoords[f].v[k];
                } else {
                    u = mesh.uvTextureCoords[corners[k]].x;
                    v = mesh.uvTextureCoords[corners[k]].y;
                }
                out.space();
                out.number(u);
                out.space();
                out.number(1.0 - static_cast<double>(v));
            }
        }
        out.endLine();
    }
    out.flush();
    const bool written = !out.failed() && std::ferror(file.get()) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) logMessage(kLogError, "[PLY] Writing %s failed", path.c_str());
    return written && closed;
}

bool readPlyFile(MeshData& mesh, const std::string& path) {
    mesh.clear(false);
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    PlyInputHandle input(ply_parse_header(file.get()));
    if (!input) return false;

    FaceProblems problems;
    bool ok = readElements(input.get(), mesh, problems) && loadTexture(mesh, input.get(), path);
    file.reset();
    try {
        ok = ok && checkFaces(mesh, problems, path);
    } catch (...) {
        mesh.clear(false);
        throw;
    }
    if (!ok) mesh.clear(false);
    return ok;
}

bool readPlyNoThrow(MeshData& mesh, const std::string& path) {
    try {
        return readPlyFile(mesh, path);
    } catch (const std::exception& e) {
        logMessage(kLogError, "[PLY] Reading %s failed: %s", path.c_str(), e.what());
        return false;
    }
}

}  // namespace kv
