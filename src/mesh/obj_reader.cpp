/*
 * Reads Wavefront OBJ text into a MeshData, line by line, along with texture names from the
 * material library it mentions. readObjFile splits a line into a keyword and the rest and looks up
 * a handler, which works on the mesh through a shared ObjReadState. Faces are resolved against the
 * elements read so far, so a face naming a later element is dropped. After the last line it is
 * settled whether texture coordinates stay per vertex or per face. readObjFileNoThrow wraps the
 * same reading and turns a standard exception into false.
 */
#include "mesh/obj_reader.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/files/logging.h"
#include "mesh/mesh_file_names.h"

namespace kv {

namespace {

constexpr size_t kLineSize = 514;
constexpr size_t kMaxWord = 512;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A carriage return is not a separator and can stay on the last token, where the number parsers
// stop before it.
bool isSeparator(char c) {
    return c == ' ' || c == '/' || c == '\t';
}

// The tokens of a handler's text, separated by spaces, slashes and tabs.
class Tokens {
  public:
    // Runs of separators count as one, so "1//4" gives 1 and 4 with no sign of the empty field;
    // parseObjFace therefore tells the forms apart by their slashes. The text must outlive this
    // object.
    explicit Tokens(const char* text) : p_(text) {}
    // The next token, as [begin, end); false when there is none.
    bool next(const char*& begin, const char*& end) {
        while (*p_ && isSeparator(*p_)) ++p_;
        if (!*p_) return false;
        begin = p_;
        while (*p_ && !isSeparator(*p_)) ++p_;
        end = p_;
        return true;
    }

  private:
    const char* p_;
};

// The token's leading decimal number, 0 when it has none.
double numberOf(const char* begin, const char* end) {
    // from_chars ignores the locale and needs no terminator, but refuses a leading plus; "+1.5"
    // therefore goes on to strtod, which needs the copied, terminated token.
    double v = 0;
    const auto r = std::from_chars(begin, end, v);
    if (r.ec == std::errc() && r.ptr != begin) return v;
    // Leading '+', hexadecimal and the special words are left to the C library.
    const std::string token(begin, end);
    return std::strtod(token.c_str(), nullptr);
}

// The token's leading decimal integer; false for one that does not fit an index.
bool integerOf(const char* begin, const char* end, long long& v) {
    // A token without digits leaves 0 and returns true; resolveIndex then turns index 0 down.
    v = 0;
    if (begin < end && *begin == '+') ++begin;
    const auto r = std::from_chars(begin, end, v);
    return r.ec != std::errc::result_out_of_range;
}

// Reads up to count numbers; missing ones read as 0.
template <size_t N>
void readNumbers(const char* text, double (&values)[N]) {
    Tokens tokens(text);
    const char* b;
    const char* e;
    for (size_t i = 0; i < N; ++i) values[i] = tokens.next(b, e) ? numberOf(b, e) : 0.0;
}

// A file index (1-based, negative from the end) as a position among `size` elements read so far.
bool resolveIndex(long long index, size_t size, uint32_t& position) {
    // With 8 elements, 1 gives 0, 8 gives 7, -1 gives 7 and -8 gives 0, while 0, 9 and -9 are
    // refused.
    const long long n = static_cast<long long>(size);
    const long long p = index < 0 ? n + index : index - 1;
    if (p < 0 || p >= n) return false;
    position = static_cast<uint32_t>(p);
    return true;
}

struct ObjReadState {
    MeshData& mesh;
    // Stays true until a corner names its texture coordinate by another number than its vertex.
    bool texturesFollowVertices = true;
    ObjMaterialTables tables;
    const std::string& path;
    size_t skippedFaces = 0;
};

using Handler = void (*)(ObjReadState&, const char*);

void addVertex(ObjReadState& s, const char* text) {
    double v[3];
    readNumbers(text, v);
    s.mesh.vertices.push_back({float(v[0]), float(v[1]), float(v[2])});
}
void addNormal(ObjReadState& s, const char* text) {
    double v[3];
    readNumbers(text, v);
    s.mesh.normals.push_back({float(v[0]), float(v[1]), float(v[2])});
}
void addTexCoord(ObjReadState& s, const char* text) {
    double v[2];
    readNumbers(text, v);
    // OBJ counts v upwards, the mesh downwards: 0.25 is stored as 0.75.
    s.mesh.uvTextureCoords.push_back({float(v[0]), 1.f - float(v[1])});
}
void addFace(ObjReadState& s, const char* text) {
    bool skipped = false;
    int slashes = 0;
    // "1 2 3" has 0 slashes, "1/1 2/2 3/3" has 3, and both "1/1/1 2/2/2 3/3/3" and "1//1 2//2
    // 3//3" have 6.
    for (const char* p = text; *p; ++p) slashes += *p == '/';
    // Faces of other forms are skipped silently; only faces naming what is not there are counted.
    if ((slashes == 0 || slashes == 3 || slashes == 6) &&
        !parseObjFace(s.mesh, s.texturesFollowVertices, text))
        skipped = true;
    s.skippedFaces += skipped;
}
void readMaterials(ObjReadState& s, const char* text) {
    readMtlFile(s.tables, s.path, text);
}
void ignore(ObjReadState&, const char*) {}

struct Keyword {
    const char* word;
    Handler handler;
};

}  // namespace

bool parseObjFace(MeshData& mesh, bool& texturesFollowVertices, const char* text) {
    int slashes = 0;
    for (const char* p = text; *p; ++p) slashes += *p == '/';
    int perCorner = 0;
    bool textured = false;
    if (slashes == 0) {
        perCorner = 1;
    } else if (slashes == 3) {
        perCorner = 2;
        textured = true;
    } else if (slashes == 6) {
        // "1//4 2//5 3//6" leaves two numbers per corner, vertex and normal; without "//" there
        // are three, with the texture coordinate in the middle.
        perCorner = std::strstr(text, "//") ? 2 : 3;
        textured = perCorner == 3;
    } else {
        return false;
    }
    const bool normalsGiven = slashes == 6;

    long long raw[9];
    Tokens tokens(text);
    const char* b;
    const char* e;
    for (int i = 0; i < 3 * perCorner; ++i) {
        if (!tokens.next(b, e) || !integerOf(b, e, raw[i])) return false;
    }
    uint32_t corners[3];
    uint32_t texCorners[3];
    uint32_t unused;
    // All corners are resolved before the first append, so a refused face leaves the mesh as it
    // was.
    for (int k = 0; k < 3; ++k) {
        const long long* c = raw + k * perCorner;
        if (!resolveIndex(c[0], mesh.vertices.size(), corners[k])) return false;
        if (textured && !resolveIndex(c[1], mesh.uvTextureCoords.size(), texCorners[k])) return false;
        // The normal is only checked to exist; its number is not kept with the face.
        if (normalsGiven && !resolveIndex(c[perCorner - 1], mesh.normals.size(), unused)) return false;
    }
    mesh.faces.push_back({corners[0], corners[1], corners[2]});
    if (!textured) return true;
    PerFaceTexCoords record;
    for (int k = 0; k < 3; ++k) {
        // The values are copied, so the records stay usable if uvTextureCoords is emptied at the
        // end of reading.
        record.u[k] = mesh.uvTextureCoords[texCorners[k]].x;
        record.v[k] = mesh.uvTextureCoords[texCorners[k]].y;
        if (texCorners[k] != corners[k]) texturesFollowVertices = false;
    }
    mesh.perFaceTextureCoords.push_back(record);
    return true;
}

void readMtlFile(ObjMaterialTables& tables, const std::string& objPath, const std::string& text) {
    std::string name = text;
    // A line end of the OBJ file is no part of the library's name.
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    if (climbsOutOfFolder(name)) {
        logMessage(kLogWarning, "[OBJ] Material library '%s' lies outside the folder of %s", name.c_str(),
                   objPath.c_str());
        return;
    }
    const size_t sep = objPath.find_last_of('/');
    const std::string path = (sep == std::string::npos ? objPath : objPath.substr(0, sep)) + "/" + name;
    std::ifstream in(path);
    // A library that cannot be opened is passed over without a message, and the OBJ file is still
    // read.
    if (!in) return;
    std::string word, material, diffuse, hdr;
    bool haveDiffuse = false, haveHdr = false;
    while (in >> word) {
        if (word == "newmtl") {
            in >> material;
        } else if (word == "map_Kd" || word == "map_Ka") {
            // map_Kd and map_Ka fill the same variable, so the later one in the file wins. The
            // "or" keeps an earlier find when a final keyword has no word after it.
            haveDiffuse = static_cast<bool>(in >> diffuse) || haveDiffuse;
        } else if (word == "map_KdHdr") {
            haveHdr = static_cast<bool>(in >> hdr) || haveHdr;
        }
    }
    if (haveDiffuse) tables.diffuseTextures[material] = diffuse;
    if (haveHdr) tables.hdrTextures[material] = hdr;
}

bool readObjFile(MeshData& mesh, const std::string& path) {
    const Keyword keywords[] = {
        {"v", addVertex},   {"vt", addTexCoord}, {"vn", addNormal}, {"f", addFace}, {"mtllib", readMaterials},
        {"usemtl", ignore}, {"#", ignore},       {"vp", ignore},    {"g", ignore},  {"o", ignore},
        {"s", ignore}};
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);

    // The mesh should come in empty: positive indexes count from its first element, so elements
    // already there would shift them.
    ObjReadState state{mesh, true, {}, path, 0};
    char line[kLineSize];
    char keyword[kMaxWord + 1];
    while (std::fgets(line, sizeof(line), file.get())) {
        if (line[0] == '#' || line[0] == '\n') continue;
        const char* p = line;
        while (*p && isBlank(*p)) ++p;
        if (!*p) continue;
        size_t n = 0;
        while (*p && !isBlank(*p) && n < kMaxWord) keyword[n++] = *p++;
        keyword[n] = '\0';
        while (*p && isBlank(*p)) ++p;
        // The rest up to the line feed, at most 512 characters; a carriage return stays.
        char* rest = const_cast<char*>(p);
        char* lf = std::strchr(rest, '\n');
        if (lf) *lf = '\0';
        if (std::strlen(rest) > kMaxWord) rest[kMaxWord] = '\0';
        for (const Keyword& k : keywords) {
            if (std::strcmp(k.word, keyword) == 0) {
                k.handler(state, rest);
                break;
            }
        }
    }
    // With as many coordinates as vertices and each textured corner using the same number for
    // both, uvTextureCoords already fits the vertices and the face records are redundant.
    // Otherwise, say with 8 vertices and 14 coordinates, the list is in file order and only the
    // face records fit.
    if (mesh.uvTextureCoords.size() == mesh.vertices.size() && state.texturesFollowVertices) {
        mesh.perFaceTextureCoords.clear();
    } else {
        mesh.uvTextureCoords.clear();
    }
    if (state.skippedFaces > 0)
        logMessage(kLogWarning,
                   "[OBJ] %zu faces of %s lack corners or name elements not read before them: skipped",
                   state.skippedFaces, path.c_str());
    return true;
}

// Catches what derives from std::exception, such as a failed allocation; the mesh may then be
// partly filled.
bool readObjFileNoThrow(MeshData& mesh, const std::string& path) {
    try {
        return readObjFile(mesh, path);
    } catch (const std::exception& e) {
        logMessage(kLogError, "[OBJ] Reading %s failed: %s", path.c_str(), e.what());
        return false;
    }
}

}  // namespace kv
