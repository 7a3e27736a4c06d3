#include "mesh/ply_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config/exception.h"
#include "core/dispatch/worker_thread_pool.h"
#include "core/files/logging.h"
#include "mesh/general_number_text.h"
#include "mesh/mesh_file_names.h"
#include "mesh/ply_parser.h"
#include "platform/hardware_concurrency.h"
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

// A colour component of 0 to 1 as the byte a "uchar" property holds.
long long colorByte(float c) {
    const float scaled = c * 255.f;
    if (!(scaled > 0.f)) return 0;
    if (scaled >= 255.f) return 255;
    return static_cast<long long>(scaled);
}

// What the lines of a file hold, fixed by the mesh before any line is written.
struct PlyLayout {
    const MeshData* mesh;
    bool withNormals, withUVs, withFloatColors, withColors, withFaceRecords, withTexcoord;

    // Room for any vertex or face line: numbers of at most 13 characters, indices of at most 11
    // and colour bytes of at most 3, each after its separator, the line end, and the bytes past the
    // end that a number's whole-word stores touch.
    size_t maxLine() const {
        const size_t numbers = 3 + (withNormals ? 3 : 0) + (withUVs ? 2 : 0) + (withFloatColors ? 3 : 0);
        const size_t vertexLine = 14 * numbers + (withColors ? 4 * 3 : 0) + 1;
        const size_t faceLine = 1 + 12 * 3 + (withTexcoord ? 2 + 14 * 6 : 0) + 1;
        return std::max(vertexLine, faceLine) + 32;
    }
};

char* number(char* at, double v) {
    *at = ' ';
    return writeGeneralNumber(at + 1, v);
}

char* integer(char* at, long long v) {
    *at = ' ';
    return writeDecimalInteger(at + 1, v);
}

char* vertexLine(char* at, const PlyLayout& layout, size_t i) {
    const MeshData& mesh = *layout.mesh;
    const auto& p = mesh.vertices[i];
    at = writeGeneralNumber(at, p.x);
    at = number(at, p.y);
    at = number(at, p.z);
    if (layout.withNormals) {
        for (float c : {mesh.normals[i].x, mesh.normals[i].y, mesh.normals[i].z})
            at = number(at, std::isnan(c) ? 0.0 : c);
    }
    if (layout.withUVs) {
        at = number(at, mesh.uvTextureCoords[i].x);
        at = number(at, 1.0 - static_cast<double>(mesh.uvTextureCoords[i].y));
    }
    if (layout.withFloatColors) {
        for (float c : {mesh.floatColors[i].x, mesh.floatColors[i].y, mesh.floatColors[i].z})
            at = number(at, c);
    } else if (layout.withColors) {
        for (float c : {mesh.colors[i].x, mesh.colors[i].y, mesh.colors[i].z}) at = integer(at, colorByte(c));
    }
    *at = '\n';
    return at + 1;
}

char* faceLine(char* at, const PlyLayout& layout, size_t f) {
    const MeshData& mesh = *layout.mesh;
    const auto& face = mesh.faces[f];
    *at++ = '3';
    for (uint32_t corner : {face.x, face.y, face.z}) at = integer(at, static_cast<int32_t>(corner));
    if (layout.withTexcoord) {
        std::memcpy(at, " 6", 2);
        at += 2;
        const uint32_t corners[3] = {face.x, face.y, face.z};
        for (int k = 0; k < 3; ++k) {
            float u, v;
            if (layout.withFaceRecords) {
                u = mesh.perFaceTextureCoords[f].u[k];
                v = mesh.perFaceTextureCoords[f].v[k];
            } else {
                u = mesh.uvTextureCoords[corners[k]].x;
                v = mesh.uvTextureCoords[corners[k]].y;
            }
            at = number(at, u);
            at = number(at, 1.0 - static_cast<double>(v));
        }
    }
    *at = '\n';
    return at + 1;
}

// The text of a run of lines, counted over the vertex lines and then the face lines.
struct TextBlock {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t size = 0;

    void reserve(const PlyLayout& layout, size_t lines) {
        const size_t room = lines * layout.maxLine();
        if (capacity < room) {
            bytes.reset(new char[room]);
            capacity = room;
        }
    }

    void format(const PlyLayout& layout, size_t first, size_t last) {
        reserve(layout, last - first);
        const size_t vertexCount = layout.mesh->vertices.size();
        char* at = bytes.get();
        size_t row = first;
        for (; row < last && row < vertexCount; ++row) at = vertexLine(at, layout, row);
        for (; row < last; ++row) at = faceLine(at, layout, row - vertexCount);
        size = static_cast<size_t>(at - bytes.get());
    }
};

bool writeAll(std::FILE* file, const char* bytes, size_t n) {
    return n == 0 || std::fwrite(bytes, 1, n, file) == n;
}

// Lines are formatted in blocks of this many. Writing a file takes about as long as formatting it
// on two or three threads, so a pool of four keeps the file busy: one worker writes the blocks in
// order while the others format the next ones.
constexpr size_t kBlockLines = 8192;
constexpr int kPoolThreads = 4;
// Room for the blocks formatted but not yet written, at most. Enough for the workers to run well
// ahead of the one that formats the next block to write, which may lose its processor for a while
// on a busy machine, and of the file's opening; only the text itself is touched, a fraction.
constexpr size_t kRoomInFlight = size_t{48} << 20;

WorkerThreadPool* linePool() {
    static const std::unique_ptr<WorkerThreadPool> pool = []() -> std::unique_ptr<WorkerThreadPool> {
        const unsigned processors = platform::hardwareConcurrency();
        if (processors < 2) return nullptr;
        return WorkerThreadPool::create("PlyWriter",
                                        std::min<int>(kPoolThreads, static_cast<int>(processors)));
    }();
    return pool.get();
}

size_t blocksOf(size_t lineCount) {
    return (lineCount + kBlockLines - 1) / kBlockLines;
}

// A file written on the pool. The first item opens it (truncating an existing file can take as
// long as writing it) and writes the header; the others format one block each, into slot (block
// mod the slot count), once the block that used the slot before has been written. Whoever finishes
// an item while nobody writes becomes the writer and writes the blocks in order until it meets one
// not yet formatted; a block finished meanwhile is written by the writer of the moment.
class ParallelFile {
  public:
    ParallelFile(const std::string& path, const std::string& header, const PlyLayout& layout,
                 size_t lineCount)
        : path_(path),
          header_(header),
          layout_(layout),
          lineCount_(lineCount),
          blockCount_(blocksOf(lineCount)),
          slotCount_(
              std::min(blockCount_,
                       std::max<size_t>(2 * kPoolThreads, kRoomInFlight / (kBlockLines * layout.maxLine())))),
          slots_(slotCount_),
          formatted_(slotCount_, 0) {
        // Allocated here, so that running short of memory fails the caller and not a worker.
        for (TextBlock& slot : slots_) slot.reserve(layout, kBlockLines);
    }

    // The open file with everything handed to it, or null when it could not be opened; `written`
    // tells whether every write succeeded.
    FileHandle run(WorkerThreadPool& pool, bool& written) {
        pool.parallelFor(0, static_cast<int32_t>(blockCount_ + 1), [this](int64_t item) {
            if (item == 0) return open();
            block(static_cast<size_t>(item - 1));
        });
        std::lock_guard<std::mutex> lock(mutex_);
        written = !failed_;
        return std::move(file_);
    }

  private:
    void open() {
        FileHandle file(std::fopen(path_.c_str(), "wb"));
        const bool ok = file && writeAll(file.get(), header_.data(), header_.size());
        std::unique_lock<std::mutex> lock(mutex_);
        file_ = std::move(file);
        failed_ = !ok;
        written_.notify_all();
        writeFormatted(lock);
    }

    void block(size_t b) {
        const size_t slot = b % slotCount_;
        std::unique_lock<std::mutex> lock(mutex_);
        written_.wait(lock, [&] { return failed_ || b < nextToWrite_ + slotCount_; });
        if (failed_) return;
        lock.unlock();
        slots_[slot].format(layout_, b * kBlockLines, std::min(lineCount_, (b + 1) * kBlockLines));
        lock.lock();
        formatted_[slot] = 1;
        writeFormatted(lock);
    }

    void writeFormatted(std::unique_lock<std::mutex>& lock) {
        if (writing_ || !file_) return;
        writing_ = true;
        while (!failed_ && nextToWrite_ < blockCount_ && formatted_[nextToWrite_ % slotCount_]) {
            const TextBlock& text = slots_[nextToWrite_ % slotCount_];
            lock.unlock();
            const bool ok = writeAll(file_.get(), text.bytes.get(), text.size);
            lock.lock();
            formatted_[nextToWrite_ % slotCount_] = 0;
            ++nextToWrite_;
            failed_ = !ok;
            written_.notify_all();
        }
        writing_ = false;
    }

    const std::string& path_;
    const std::string& header_;
    const PlyLayout& layout_;
    const size_t lineCount_;
    const size_t blockCount_;
    const size_t slotCount_;
    std::vector<TextBlock> slots_;
    std::mutex mutex_;
    std::condition_variable written_;
    FileHandle file_;                 // set under mutex_ once opened; written by the writer alone
    std::vector<uint8_t> formatted_;  // per slot, under mutex_
    size_t nextToWrite_ = 0;          // under mutex_
    bool writing_ = false;            // under mutex_
    bool failed_ = false;             // under mutex_
};

// Opens the file and writes the header and the lines of [0, lineCount) in order, on the pool when
// the file has enough blocks for it; gives the file (null when it could not be opened) and sets
// `written` to whether every write succeeded.
FileHandle writeFile(const std::string& path, const std::string& header, const PlyLayout& layout,
                     size_t lineCount, bool& written) {
    WorkerThreadPool* pool = blocksOf(lineCount) >= static_cast<size_t>(kPoolThreads) ? linePool() : nullptr;
    if (pool) return ParallelFile(path, header, layout, lineCount).run(*pool, written);
    FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file) return file;
    written = writeAll(file.get(), header.data(), header.size());
    TextBlock block;
    for (size_t first = 0; first < lineCount && written; first += kBlockLines) {
        block.format(layout, first, std::min(lineCount, first + kBlockLines));
        written = writeAll(file.get(), block.bytes.get(), block.size);
    }
    return file;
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
    PlyLayout layout;
    layout.mesh = &mesh;
    layout.withNormals = mesh.hasNormals();
    layout.withUVs = mesh.hasUVTextureCoords();
    layout.withFloatColors = mesh.hasFloatColors();
    layout.withColors = !layout.withFloatColors && mesh.hasColors();
    layout.withFaceRecords = !mesh.perFaceTextureCoords.empty();
    layout.withTexcoord = faceCount > 0 && (layout.withUVs || layout.withFaceRecords);
    if (layout.withFaceRecords && mesh.perFaceTextureCoords.size() < faceCount) {
        logMessage(kLogError, "[PLY] %zu per-face texture records for %zu faces: not writing %s",
                   mesh.perFaceTextureCoords.size(), faceCount, path.c_str());
        return false;
    }
    if (layout.withTexcoord && !layout.withFaceRecords) {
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

    std::string header = "ply\nformat ascii 1.0\n";
    if (!textureName.empty()) header += "comment TextureFile " + textureName + "\n";
    header += "element vertex " + std::to_string(n);
    header += "\nproperty float x\nproperty float y\nproperty float z\n";
    if (layout.withNormals) header += "property float nx\nproperty float ny\nproperty float nz\n";
    if (layout.withUVs) header += "property float s\nproperty float t\n";
    if (layout.withFloatColors) header += "property float red\nproperty float green\nproperty float blue\n";
    if (layout.withColors) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (faceCount > 0) {
        header += "element face " + std::to_string(faceCount);
        header += "\nproperty list uchar uint vertex_indices\n";
        if (layout.withTexcoord) header += "property list uchar float texcoord\n";
    }
    header += "end_header\n";

    bool written = false;
    FileHandle file = writeFile(path, header, layout, n + faceCount, written);
    if (!file) return false;
    written = written && std::ferror(file.get()) == 0;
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
