#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// One table for the types of values in the file and of the caller's fields.
enum PlyType : int32_t {
    kPlyNoType = 0,
    kPlyChar = 1,
    kPlyShort = 2,
    kPlyInt = 3,
    kPlyUchar = 4,
    kPlyUshort = 5,
    kPlyUint = 6,
    kPlyFloat = 7,
    kPlyDouble = 8,
};

enum PlyListKind : int32_t { kPlyScalar = 0, kPlyList = 1, kPlyString = 2 };

enum PlyFormat : int32_t {
    kPlyFormatUnset = 0,  // no format line: read as binary little-endian
    kPlyAscii = 1,
    kPlyBinaryBigEndian = 2,
    kPlyBinaryLittleEndian = 3,
};

// The type code a header word names; kPlyNoType for any other word.
int32_t plyTypeFromWord(const char* word);
// Bytes of a value of the type; 0 for no type.
int32_t plyTypeSize(int32_t type);

// A declared property, and what a caller passes to bind one. The header gives name, file type, list
// kind and count file type; binding gives the memory types and the offsets into the caller's item
// record. A list's offset receives the address of its array, a string's the address of its text.
struct PlyPropertyDecl {
    std::string name;
    int32_t fileType = kPlyNoType;
    int32_t memoryType = kPlyNoType;
    int32_t offset = 0;
    int32_t listKind = kPlyScalar;
    int32_t countFileType = kPlyNoType;
    int32_t countMemoryType = kPlyNoType;
    int32_t countOffset = 0;
};

struct PlyElementDecl {
    std::string name;
    int32_t count = 0;
    std::vector<PlyPropertyDecl> properties;
    std::vector<uint8_t> bound;
};

// A parsed PLY file: its header, the element being read and everything read from its data. List
// arrays and strings stored into the caller's records stay valid until the input is released, unless
// the caller asks for their memory to be reused (ply_reuse_item_memory).
struct PlyInput;

// Reads the header from the file's current position; null when it is rejected (messages name the
// reason on standard error). The file stays the caller's to close.
PlyInput* ply_parse_header(std::FILE* file);
// Makes element `number` (header order, from 0) current and gives its item count; null, with a
// message, for a number out of range or an element with more items than the rest of the file holds.
const char* ply_select_element(PlyInput* input, int number, int32_t* count);
bool ply_element_has_property(const PlyInput* input, const char* element, const char* property);
// Binds the current element's property of decl's name to the caller's field (decl's memory types
// and offsets); warns and binds nothing when the element has no such property.
void ply_bind_property(PlyInput* input, const PlyPropertyDecl& decl);
// Reads the next item of the current element into the caller's record; false when it cannot be read.
bool ply_get_element(PlyInput* input, void* item);
// With reuse on, the list arrays and strings of an item stay valid only until the next
// ply_get_element, which reads into the same memory; for callers that copy them out of each item.
// Off by default; what items read before it was turned on hold stays valid until the release.
void ply_reuse_item_memory(PlyInput* input, bool reuse);
const std::vector<std::string>& ply_comments(const PlyInput* input, int* count);
const std::vector<std::string>& ply_obj_info(const PlyInput* input, int* count);
int32_t ply_format(const PlyInput* input);
double ply_version(const PlyInput* input);
const std::vector<PlyElementDecl>& ply_elements(const PlyInput* input);
// Frees the input and all it read; does not close the file.
void ply_release(PlyInput* input);

struct PlyInputRelease {
    void operator()(PlyInput* input) const { ply_release(input); }
};
using PlyInputHandle = std::unique_ptr<PlyInput, PlyInputRelease>;

// The three forms every value passes through between the file and the caller's field.
struct PlyValue {
    int32_t i = 0;
    uint32_t u = 0;
    double d = 0.0;
};

// One ASCII word as a value of the file type; false, with a message, for an unknown type.
bool get_ascii_item(const char* word, int32_t fileType, PlyValue& value);
// One value of the file type from bytes in the file's byte order; false for an unknown type.
bool get_binary_item(const uint8_t* bytes, bool bigEndian, int32_t fileType, PlyValue& value);
// The value into a field of the memory type; false, with a message, for an unknown type.
bool store_item(void* field, int32_t memoryType, const PlyValue& value);

}  // namespace kv
