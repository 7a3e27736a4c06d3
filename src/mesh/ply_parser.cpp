/*
 * Turns a PLY header into element and property declarations, then reads the data one item at a
 * time into records whose layout the caller describes. The calls go in a fixed order: parse the
 * header, select an element, bind the wanted properties, get its items, release. Data flows from
 * the buffered reader through a PlyValue, or straight across when file and memory types agree,
 * into the caller's fields. The arrays and strings that those fields point to live in the input's
 * arena. The reader only moves forward, so elements are read in header order and unbound
 * properties are consumed too.
 */
#include "mesh/ply_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

// Holds 4,095 characters and the terminator; what is left of a longer line comes back as the next
// line.
constexpr size_t kLineSize = 4096;
constexpr size_t kArenaBlockSize = 4096;
constexpr size_t kReadChunk = 1 << 16;

struct TypeWord {
    const char* a;
    const char* b;
};
// Indexed by PlyType, as is kTypeSizes, so both tables must keep the order of the enum. The word
// search starts at kPlyChar and skips row 0.
constexpr TypeWord kTypeWords[9] = {{"", ""},           {"char", "int8"},     {"short", "int16"},
                                    {"int", "int32"},   {"uchar", "uint8"},   {"ushort", "uint16"},
                                    {"uint", "uint32"}, {"float", "float32"}, {"double", "float64"}};
constexpr int32_t kTypeSizes[9] = {0, 1, 2, 4, 1, 2, 4, 4, 8};

// Guards the index into kTypeSizes, since memory types come from callers and may hold any number.
bool isKnownType(int32_t type) {
    return type >= kPlyChar && type <= kPlyDouble;
}

// Small records, list arrays and strings, carved from blocks that all go in one step. A rewind hands
// the same blocks out again, so a reader that is done with an item's arrays reuses their memory.
class PlyArena {
  public:
    void* allocate(size_t n) {
        // Rounds up to a multiple of 8 (13 becomes 16), so that the next pointer handed out is
        // aligned for doubles and addresses as well.
        n = (n + 7) & ~size_t(7);
        // What is left of the current block is given up when the request does not fit; an
        // allocation never spans two blocks.
        if (n > left_) nextBlock(n);
        void* p = next_;
        next_ += n;
        left_ -= n;
        return p;
    }
    // Later rewinds start after everything handed out so far, which thus stays as it is.
    void keepAllocated() { kept_ = inUse_; }
    void rewind() {
        // With nothing left, the next allocate goes through nextBlock and starts at the first
        // block that is not kept.
        inUse_ = kept_;
        next_ = nullptr;
        left_ = 0;
    }

  private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size;
    };

    // The next kept block when it is large enough; a block too small for n is replaced, so the blocks
    // never outnumber those one item has needed.
    void nextBlock(size_t n) {
        const size_t size = std::max(kArenaBlockSize, n);
        if (inUse_ == blocks_.size()) {
            blocks_.push_back({std::unique_ptr<uint8_t[]>(new uint8_t[size]), size});
        } else if (blocks_[inUse_].size < n) {
            // Reached only after a rewind, so the block freed here held arrays of an earlier item
            // and never one of the kept blocks.
            blocks_[inUse_] = {std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
        }
        Block& block = blocks_[inUse_++];
        next_ = block.bytes.get();
        left_ = block.size;
    }

    // The first kept_ blocks are never handed out again, those up to inUse_ hold the allocations
    // since the last rewind, and the rest are spares awaiting reuse.
    std::vector<Block> blocks_;
    size_t inUse_ = 0;
    size_t kept_ = 0;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
};

// The file read through a buffer of our own, so that values are taken from memory in bulk.
class PlyFileReader {
  public:
    // Measures the bytes from the current position to the end, then seeks back. When the position
    // or the size cannot be had, as with a pipe, the size stays -1 and checks against it are
    // passed over.
    explicit PlyFileReader(std::FILE* file) : file_(file), buffer_(kReadChunk) {
        const long long start = ftello(file);
        if (start >= 0 && fseeko(file, 0, SEEK_END) == 0) {
            const long long end = ftello(file);
            if (fseeko(file, start, SEEK_SET) == 0 && end >= start) remainingInFile_ = end - start;
        }
    }

    // Bytes not yet read, or -1 when the file's size is not known.
    long long remaining() const {
        // Bytes fetched but still in the buffer count as unread. With 100,000 bytes, 65,536
        // fetched and 500 of them taken, this gives 100000 - 65536 + 65036 = 99500.
        return remainingInFile_ < 0 ? -1 : remainingInFile_ - fetched_ + static_cast<long long>(end_ - pos_);
    }

    // n bytes in place, valid until the next read; null at the end of the file.
    const uint8_t* take(size_t n) {
        if (end_ - pos_ < n && !refill(n)) return nullptr;
        const uint8_t* p = buffer_.data() + pos_;
        pos_ += n;
        return p;
    }
    // Passes over the data a buffer at a time, so a long list that nobody wants does not make the
    // buffer grow as take would.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (pos_ == end_ && !refill(1)) return false;
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
            pos_ += step;
            n -= step;
        }
        return true;
    }
    // Also works a buffer at a time. On false, the bytes that were there have already been copied
    // and consumed.
    bool copy(void* to, uint64_t n) {
        auto* out = static_cast<uint8_t*>(to);
        while (n > 0) {
            if (pos_ == end_ && !refill(1)) return false;
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
            std::memcpy(out, buffer_.data() + pos_, step);
            pos_ += step;
            out += step;
            n -= step;
        }
        return true;
    }

    // As fgets with a buffer of `size`: up to size - 1 characters, through the line feed.
    bool readLine(char* line, size_t size) {
        size_t n = 0;
        while (n + 1 < size) {
            // A last line without a line feed still counts; false is returned only when not a
            // single character was left.
            if (pos_ == end_ && !refill(1)) break;
            const uint8_t* start = buffer_.data() + pos_;
            const size_t avail = std::min(end_ - pos_, size - 1 - n);
            const void* lf = std::memchr(start, '\n', avail);
            // The line feed is copied as part of the line, and reading stops after it.
            const size_t step = lf ? static_cast<const uint8_t*>(lf) - start + 1 : avail;
            std::memcpy(line + n, start, step);
            pos_ += step;
            n += step;
            if (lf) break;
        }
        line[n] = '\0';
        return n > 0;
    }

  private:
    // Keeps the unread bytes and adds more; false when fewer than `want` bytes can be had.
    bool refill(size_t want) {
        // Moving the rest to the front, or growing the buffer, invalidates pointers that take gave
        // out earlier. On failure the bytes gathered so far stay in the buffer as unread.
        const size_t rest = end_ - pos_;
        if (pos_ > 0 && rest > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
        pos_ = 0;
        end_ = rest;
        if (buffer_.size() < want) buffer_.resize(want);
        while (end_ < want) {
            // Asks for as much as the buffer has room for, not just what is wanted, so that small
            // takes rarely reach the file.
            const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
            if (got == 0) return false;
            end_ += got;
            fetched_ += static_cast<long long>(got);
        }
        return true;
    }

    std::FILE* file_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    long long fetched_ = 0;
    long long remainingInFile_ = -1;
};

// A line as read, its words, and a copy of it before it was cut into words.
struct PlyLine {
    char text[kLineSize];
    char kept[kLineSize];
    // Pointers into text, valid until the next read.
    std::vector<char*> words;
    // Index of the first word not yet used; the ASCII reader moves it on as it fills properties.
    size_t next = 0;

    // False only at the end of the file. A blank line gives true with no words, which callers have
    // to check for.
    bool read(PlyFileReader& reader) {
        words.clear();
        next = 0;
        if (!reader.readLine(text, kLineSize)) return false;
        // At most 4,094 characters of a line are used.
        text[kLineSize - 2] = ' ';
        text[kLineSize - 1] = '\0';
        // Ends the line at the first line feed or carriage return, so files with CRLF endings read
        // the same.
        char* p = text;
        for (; *p && *p != '\n' && *p != '\r'; ++p) {
            if (*p == '\t') *p = ' ';
        }
        *p = '\0';
        // Must come before split, which writes terminators into text. The length includes the
        // terminator just set.
        std::memcpy(kept, text, static_cast<size_t>(p - text) + 1);
        split();
        return true;
    }
    size_t left() const { return words.size() - next; }

  private:
    // Cuts text in place at spaces. A quote at the start of a word makes it run to the closing
    // quote, so "a b" c gives the two words a b and c; a quote inside a word is an ordinary
    // character.
    void split() {
        char* p = text;
        while (*p) {
            while (*p == ' ') ++p;
            if (!*p) break;
            const char stop = *p == '"' ? '"' : ' ';
            if (stop == '"') ++p;
            words.push_back(p);
            while (*p && *p != stop) ++p;
            if (*p) *p++ = '\0';
        }
    }
};

// Goes through memcpy because a field may sit at any offset of the caller's record, aligned or
// not.
void storeRaw(void* field, const void* value, size_t n) {
    std::memcpy(field, value, n);
}

// Truncated toward zero to 64 bits; values that do not fit (and NaN) give 0.
int64_t truncatedToInt64(double d) {
    // Phrased as a negation because NaN fails both comparisons and so ends up here too. Casting a
    // double that does not fit would be undefined behaviour.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(d);
}

// Goes through 64 bits so that the whole unsigned range survives: 3e9 gives u = 3000000000 while i
// wraps to -1294967296. A value of -1.5 gives i = -1 and u = 4294967295.
void fromDouble(double d, PlyValue& value) {
    const int64_t t = truncatedToInt64(d);
    value.d = d;
    value.i = static_cast<int32_t>(t);
    value.u = static_cast<uint32_t>(t);
}

// Reads the digits at the start of the word, so 12.7 gives 12. What from_chars refuses, such as a
// leading plus sign or a number too large, goes to strtoll, which clamps large values and gives 0
// for a word without a number.
long long leadingInteger(const char* word) {
    long long v = 0;
    const size_t n = std::strlen(word);
    const auto r = std::from_chars(word, word + n, v);
    if (r.ec == std::errc()) return v;
    return std::strtoll(word, nullptr, 10);
}

double leadingNumber(const char* word) {
    double v = 0;
    const size_t n = std::strlen(word);
    const auto r = std::from_chars(word, word + n, v);
    // Leading '+', hexadecimal and the special words are left to the C library.
    if (r.ec == std::errc() && r.ptr != word) return v;
    return std::strtod(word, nullptr);
}

uint16_t swap16(uint16_t v) {
    return __builtin_bswap16(v);
}
uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t swap64(uint64_t v) {
    return __builtin_bswap64(v);
}

}  // namespace

struct PlyInput {
    explicit PlyInput(std::FILE* f) : file(f), reader(f) {}

    std::FILE* file;
    int32_t format = kPlyFormatUnset;
    double version = 0.0;
    std::vector<PlyElementDecl> elements;
    std::vector<std::string> comments;
    std::vector<std::string> objInfo;
    // Points into elements. That is sound because elements grows only while the header is parsed,
    // before anything can be selected.
    PlyElementDecl* current = nullptr;
    PlyFileReader reader;
    PlyLine line;
    PlyArena arena;
    // When set, each ply_get_element rewinds the arena before it reads.
    bool reuseItemMemory = false;
};

int32_t plyTypeFromWord(const char* word) {
    for (int32_t t = kPlyChar; t <= kPlyDouble; ++t) {
        if (std::strcmp(word, kTypeWords[t].a) == 0 || std::strcmp(word, kTypeWords[t].b) == 0) return t;
    }
    return kPlyNoType;
}

int32_t plyTypeSize(int32_t type) {
    return isKnownType(type) ? kTypeSizes[type] : 0;
}

// Fills all three forms, so that store_item can pick the one that suits the memory type. The
// number is not narrowed to the file type here; only the store narrows it.
bool get_ascii_item(const char* word, int32_t fileType, PlyValue& value) {
    switch (fileType) {
        case kPlyChar:
        case kPlyShort:
        case kPlyInt:
        case kPlyUchar:
        case kPlyUshort:
            value.i = static_cast<int32_t>(leadingInteger(word));
            value.u = static_cast<uint32_t>(value.i);
            value.d = value.i;
            return true;
        case kPlyUint: {
            // Unsigned reading wraps a leading minus, as the C library's conversion does.
            const long long v = leadingInteger(word);
            // For -1 this gives u = 4294967295, i = -1 and d = 4294967295.0.
            value.u = static_cast<uint32_t>(v);
            value.i = static_cast<int32_t>(value.u);
            value.d = value.u;
            return true;
        }
        case kPlyFloat:
        case kPlyDouble:
            fromDouble(leadingNumber(word), value);
            return true;
        default:
            std::fprintf(stderr, "get_ascii_item: bad type = %d\n", fileType);
            return false;
    }
}

// The smaller types and int set only i and leave the switch; u and d are derived from it at the
// end. The other types fill all three forms themselves. The bytes are not looked at for an unknown
// type, so callers pass null just to get the message.
bool get_binary_item(const uint8_t* bytes, bool bigEndian, int32_t fileType, PlyValue& value) {
    switch (fileType) {
        case kPlyChar:
        case kPlyUchar: {
            const uint8_t b = bytes[0];
            // The byte 0xFF is -1 as a char and 255 as a uchar.
            value.i = fileType == kPlyChar ? static_cast<int8_t>(b) : b;
            break;
        }
        case kPlyShort:
        case kPlyUshort: {
            uint16_t v;
            std::memcpy(&v, bytes, 2);
            if (bigEndian) v = swap16(v);
            value.i = fileType == kPlyShort ? static_cast<int16_t>(v) : v;
            break;
        }
        case kPlyInt:
        case kPlyUint: {
            uint32_t v;
            std::memcpy(&v, bytes, 4);
            if (bigEndian) v = swap32(v);
            // Cannot share the common ending: d taken from i would turn 4294967295 into -1.
            if (fileType == kPlyUint) {
                value.u = v;
                value.i = static_cast<int32_t>(v);
                value.d = v;
                return true;
            }
            value.i = static_cast<int32_t>(v);
            break;
        }
        case kPlyFloat: {
            uint32_t bits;
            std::memcpy(&bits, bytes, 4);
            if (bigEndian) bits = swap32(bits);
            float f;
            std::memcpy(&f, &bits, 4);
            fromDouble(f, value);
            return true;
        }
        case kPlyDouble: {
            uint64_t bits;
            std::memcpy(&bits, bytes, 8);
            if (bigEndian) bits = swap64(bits);
            double d;
            std::memcpy(&d, &bits, 8);
            fromDouble(d, value);
            return true;
        }
        default:
            std::fprintf(stderr, "get_binary_item: bad type = %d\n", fileType);
            return false;
    }
    value.u = static_cast<uint32_t>(value.i);
    value.d = value.i;
    return true;
}

// Signed fields take i, unsigned ones u and floating ones d, each cut to the width of the field:
// -1 stored as a ushort becomes 65535. The field is not touched for an unknown type, so a null
// field is fine there.
bool store_item(void* field, int32_t memoryType, const PlyValue& value) {
    switch (memoryType) {
        case kPlyChar: {
            const int8_t v = static_cast<int8_t>(value.i);
            storeRaw(field, &v, 1);
            return true;
        }
        case kPlyShort: {
            const int16_t v = static_cast<int16_t>(value.i);
            storeRaw(field, &v, 2);
            return true;
        }
        case kPlyInt:
            storeRaw(field, &value.i, 4);
            return true;
        case kPlyUchar: {
            const uint8_t v = static_cast<uint8_t>(value.u);
            storeRaw(field, &v, 1);
            return true;
        }
        case kPlyUshort: {
            const uint16_t v = static_cast<uint16_t>(value.u);
            storeRaw(field, &v, 2);
            return true;
        }
        case kPlyUint:
            storeRaw(field, &value.u, 4);
            return true;
        case kPlyFloat: {
            const float v = static_cast<float>(value.d);
            storeRaw(field, &v, 4);
            return true;
        }
        case kPlyDouble:
            storeRaw(field, &value.d, 8);
            return true;
        default:
            std::fprintf(stderr, "store_item: bad type = %d\n", memoryType);
            return false;
    }
}

namespace {

// Gives false so that a caller can report and reject in one return statement.
bool rejectHeader(const char* reason, const char* text) {
    std::fprintf(stderr, "ply_parse_header: %s: '%s'\n", reason, text);
    return false;
}

// Goes by the first word of the line. Blank lines and unknown keywords are passed over, and a
// property belongs to the element declared last.
bool parseHeaderLine(PlyInput& in) {
    PlyLine& line = in.line;
    const std::vector<char*>& w = line.words;
    if (w.empty()) return true;
    const char* key = w[0];
    if (std::strcmp(key, "format") == 0) {
        if (w.size() != 3) return rejectHeader("the format line takes three words", line.kept);
        if (std::strcmp(w[1], "ascii") == 0) {
            in.format = kPlyAscii;
        } else if (std::strcmp(w[1], "binary_big_endian") == 0) {
            in.format = kPlyBinaryBigEndian;
        } else if (std::strcmp(w[1], "binary_little_endian") == 0) {
            in.format = kPlyBinaryLittleEndian;
        } else {
            return rejectHeader("unknown format", w[1]);
        }
        in.version = std::strtod(w[2], nullptr);
    } else if (std::strcmp(key, "element") == 0) {
        if (w.size() < 3) return rejectHeader("an element needs a name and a count", line.kept);
        const long long count = leadingInteger(w[2]);
        // The count is kept in 32 bits, so 2147483648 is already rejected.
        if (count < 0 || count > INT32_MAX) return rejectHeader("element count out of range", line.kept);
        PlyElementDecl element;
        element.name = w[1];
        element.count = static_cast<int32_t>(count);
        in.elements.push_back(std::move(element));
    } else if (std::strcmp(key, "property") == 0) {
        if (in.elements.empty()) return rejectHeader("a property before any element", line.kept);
        PlyPropertyDecl p;
        if (w.size() >= 2 && std::strcmp(w[1], "list") == 0) {
            if (w.size() < 5) return rejectHeader("a list property needs two types and a name", line.kept);
            p.listKind = kPlyList;
            p.countFileType = plyTypeFromWord(w[2]);
            p.fileType = plyTypeFromWord(w[3]);
            p.name = w[4];
        } else if (w.size() >= 2 && std::strcmp(w[1], "string") == 0) {
            if (w.size() < 3) return rejectHeader("a string property needs a name", line.kept);
            p.listKind = kPlyString;
            // The readers go by the list kind for strings; in binary files the length is always 4
            // bytes, whatever count type is set here.
            p.countFileType = kPlyChar;
            p.fileType = kPlyChar;
            p.name = w[2];
        } else {
            if (w.size() < 3) return rejectHeader("a property needs a type and a name", line.kept);
            // An unknown type word does not reject the header. It becomes kPlyNoType, and reading
            // a scalar of it fails later with a message.
            p.fileType = plyTypeFromWord(w[1]);
            p.name = w[2];
        }
        in.elements.back().properties.push_back(std::move(p));
    } else if (std::strcmp(key, "comment") == 0 || std::strcmp(key, "obj_info") == 0) {
        // Only two keywords get here, so the first letter tells them apart. The text is taken from
        // the uncut copy, past the 7 or 8 letters of the keyword, which keeps its inner spaces and
        // quotes.
        const bool comment = key[0] == 'c';
        const char* text = line.kept + (comment ? 7 : 8);
        while (*text == ' ') ++text;
        (comment ? in.comments : in.objInfo).push_back(text);
    }
    return true;
}

// The least number of bytes an item takes in the file (at least one, so that every count is bounded).
long long minimumItemBytes(const PlyInput& in, const PlyElementDecl& element) {
    if (in.format == kPlyAscii) return 1;
    // A list or string may be empty, so only its count or its 4-byte length is certain. A float
    // and a list with a uchar count give 4 + 1 = 5 bytes.
    long long bytes = 0;
    for (const PlyPropertyDecl& p : element.properties) {
        if (p.listKind == kPlyList)
            bytes += plyTypeSize(p.countFileType);
        else if (p.listKind == kPlyString)
            bytes += 4;
        else
            bytes += plyTypeSize(p.fileType);
    }
    return std::max(bytes, 1LL);
}

// An item starts on a new line and may continue on later ones when the words run out between
// properties. Words left over at its end are dropped, because the next item reads a new line.
bool readAsciiItem(PlyInput& in, PlyElementDecl& element, uint8_t* item) {
    PlyLine& line = in.line;
    auto nextLine = [&]() {
        do {
            if (!line.read(in.reader)) {
                std::fprintf(stderr, "ply_get_element: unexpected end of file\n");
                return false;
            }
        } while (line.words.empty());
        return true;
    };
    if (!nextLine()) return false;
    PlyValue value;
    for (size_t j = 0; j < element.properties.size(); ++j) {
        const PlyPropertyDecl& p = element.properties[j];
        const bool bound = element.bound[j] != 0;
        if (line.left() == 0 && !nextLine()) return false;
        if (p.listKind == kPlyList) {
            if (!get_ascii_item(line.words[line.next++], p.countFileType, value)) return false;
            if (bound && !store_item(item + p.countOffset, p.countMemoryType, value)) return false;
            const int32_t n = value.i;
            // A list has to stand on the line of its count: for "3 0 1 2", three words are left
            // once the count is taken. This also bounds n before memory is allocated for it.
            if (n < 0 || static_cast<size_t>(n) > line.left()) {
                std::fprintf(stderr, "ply_get_element: list '%s' of %d items has %zu on its line\n",
                             p.name.c_str(), n, line.left());
                return false;
            }
            if (!bound) {
                line.next += static_cast<size_t>(n);
                continue;
            }
            // An empty list stores a null address.
            void* array = nullptr;
            if (n > 0) {
                const int32_t size = plyTypeSize(p.memoryType);
                // The call stores nothing; it prints the message for the unknown memory type and
                // returns false.
                if (size == 0) return store_item(nullptr, p.memoryType, value);
                array = in.arena.allocate(static_cast<size_t>(n) * static_cast<size_t>(size));
                for (int32_t k = 0; k < n; ++k) {
                    if (!get_ascii_item(line.words[line.next++], p.fileType, value)) return false;
                    store_item(static_cast<uint8_t*>(array) + static_cast<size_t>(k) * size, p.memoryType,
                               value);
                }
            }
            storeRaw(item + p.offset, &array, sizeof(array));
        } else if (p.listKind == kPlyString) {
            const char* word = line.words[line.next++];
            if (!bound) continue;
            const size_t n = std::strlen(word) + 1;
            // The copy is needed because the word lies in the line buffer, which the next line
            // overwrites.
            void* copy = in.arena.allocate(n);
            std::memcpy(copy, word, n);
            storeRaw(item + p.offset, &copy, sizeof(copy));
        } else {
            if (!get_ascii_item(line.words[line.next++], p.fileType, value)) return false;
            if (bound && !store_item(item + p.offset, p.memoryType, value)) return false;
        }
    }
    return true;
}

bool readBinaryValue(PlyInput& in, int32_t type, bool bigEndian, PlyValue& value) {
    const int32_t size = plyTypeSize(type);
    if (size == 0) return get_binary_item(nullptr, bigEndian, type, value);
    const uint8_t* bytes = in.reader.take(static_cast<size_t>(size));
    return bytes && get_binary_item(bytes, bigEndian, type, value);
}

// False when the file's size is unknown; a read past the end then fails in the reader instead.
bool runsPastTheEnd(const PlyInput& in, uint64_t bytes) {
    const long long remaining = in.reader.remaining();
    return remaining >= 0 && bytes > static_cast<uint64_t>(remaining);
}

// Values whose file and memory types agree are copied as they are, turned around when the file is
// big-endian.
void copySameType(uint8_t* to, const uint8_t* from, int32_t size, size_t count, bool bigEndian) {
    std::memcpy(to, from, static_cast<size_t>(size) * count);
    if (!bigEndian || size == 1) return;
    // Reverses the bytes of each value: 00 00 01 02 becomes 02 01 00 00, which is 258 in
    // little-endian order.
    for (size_t k = 0; k < count; ++k) std::reverse(to + k * size, to + (k + 1) * size);
}

// Binary data has no separators, so every property must be consumed at its exact size, bound or
// not; one wrong size would shift all that follows.
bool readBinaryItem(PlyInput& in, PlyElementDecl& element, uint8_t* item) {
    const bool bigEndian = in.format == kPlyBinaryBigEndian;
    PlyValue value;
    for (size_t j = 0; j < element.properties.size(); ++j) {
        const PlyPropertyDecl& p = element.properties[j];
        const bool bound = element.bound[j] != 0;
        if (p.listKind == kPlyList) {
            if (!readBinaryValue(in, p.countFileType, bigEndian, value)) return false;
            if (bound && !store_item(item + p.countOffset, p.countMemoryType, value)) return false;
            const int32_t n = value.i;
            const int32_t fileSize = plyTypeSize(p.fileType);
            if (fileSize == 0) return get_binary_item(nullptr, bigEndian, p.fileType, value);
            // The sign is tested first, since a negative count would turn into a huge unsigned
            // number. The product fits easily in 64 bits.
            if (n < 0 || runsPastTheEnd(in, static_cast<uint64_t>(n) * static_cast<uint64_t>(fileSize))) {
                std::fprintf(stderr, "ply_get_element: list '%s' of %d items runs past the end of the file\n",
                             p.name.c_str(), n);
                return false;
            }
            if (!bound) {
                if (!in.reader.skip(static_cast<uint64_t>(n) * static_cast<uint64_t>(fileSize))) return false;
                continue;
            }
            void* array = nullptr;
            if (n > 0) {
                const int32_t size = plyTypeSize(p.memoryType);
                if (size == 0) return store_item(nullptr, p.memoryType, value);
                array = in.arena.allocate(static_cast<size_t>(n) * static_cast<size_t>(size));
                auto* items = static_cast<uint8_t*>(array);
                if (p.memoryType == p.fileType) {
                    // The bytes lie in the reader's buffer and last only until the next read, so
                    // they are copied out at once.
                    const uint8_t* bytes = in.reader.take(static_cast<size_t>(n) * static_cast<size_t>(size));
                    if (!bytes) return false;
                    copySameType(items, bytes, size, static_cast<size_t>(n), bigEndian);
                } else {
                    for (int32_t k = 0; k < n; ++k) {
                        if (!readBinaryValue(in, p.fileType, bigEndian, value)) return false;
                        store_item(items + static_cast<size_t>(k) * size, p.memoryType, value);
                    }
                }
            }
            storeRaw(item + p.offset, &array, sizeof(array));
        } else if (p.listKind == kPlyString) {
            const uint8_t* lengthBytes = in.reader.take(4);
            if (!lengthBytes) return false;
            uint32_t length;
            std::memcpy(&length, lengthBytes, 4);
            if (bigEndian) length = swap32(length);
            // Lengths of 2^31 and more appear negative here and are rejected, before any memory is
            // allocated for them.
            if (static_cast<int32_t>(length) < 0 || runsPastTheEnd(in, length)) {
                std::fprintf(stderr,
                             "ply_get_element: string '%s' of %d bytes runs past the end of the file\n",
                             p.name.c_str(), static_cast<int32_t>(length));
                return false;
            }
            if (!bound) {
                if (!in.reader.skip(length)) return false;
                continue;
            }
            // One byte more than the data, zeroed, so that text without its terminator still ends.
            auto* text = static_cast<uint8_t*>(in.arena.allocate(size_t(length) + 1));
            if (!in.reader.copy(text, length)) return false;
            text[length] = 0;
            storeRaw(item + p.offset, &text, sizeof(text));
        } else {
            const int32_t size = plyTypeSize(p.fileType);
            if (size == 0) return get_binary_item(nullptr, bigEndian, p.fileType, value);
            const uint8_t* bytes = in.reader.take(static_cast<size_t>(size));
            if (!bytes) return false;
            // The bytes were already consumed by take, so an unbound value needs no further step.
            if (!bound) continue;
            if (p.memoryType == p.fileType) {
                copySameType(item + p.offset, bytes, size, 1, bigEndian);
            } else if (!get_binary_item(bytes, bigEndian, p.fileType, value) ||
                       !store_item(item + p.offset, p.memoryType, value)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// The reader fetches ahead, so afterwards the file's own position lies beyond the header; the data
// must be read through the input, not from the file directly.
PlyInput* ply_parse_header(std::FILE* file) {
    if (!file) return nullptr;
    auto in = std::make_unique<PlyInput>(file);
    if (!in->line.read(in->reader) || in->line.words.empty() || std::strcmp(in->line.words[0], "ply") != 0)
        return nullptr;
    while (in->line.read(in->reader)) {
        if (!in->line.words.empty() && std::strcmp(in->line.words[0], "end_header") == 0) break;
        if (!parseHeaderLine(*in)) return nullptr;
    }
    // Done once all properties are known, since the readers use the same index for bound and
    // properties.
    for (PlyElementDecl& element : in->elements) element.bound.assign(element.properties.size(), 0);
    return in.release();
}

// Selecting moves nothing in the file: items are read from where the reader stands. The caller
// therefore selects elements in header order and reads all items of one before the next. On
// failure the earlier selection stays.
const char* ply_select_element(PlyInput* input, int number, int32_t* count) {
    if (number < 0 || static_cast<size_t>(number) >= input->elements.size()) {
        std::fprintf(stderr, "ply_select_element: there is no element number %d\n", number);
        return nullptr;
    }
    PlyElementDecl& element = input->elements[static_cast<size_t>(number)];
    if (runsPastTheEnd(*input, static_cast<uint64_t>(element.count) *
                                   static_cast<uint64_t>(minimumItemBytes(*input, element)))) {
        std::fprintf(stderr, "ply_select_element: element '%s' of %d items runs past the end of the file\n",
                     element.name.c_str(), element.count);
        return nullptr;
    }
    input->current = &element;
    if (count) *count = element.count;
    return element.name.c_str();
}

bool ply_element_has_property(const PlyInput* input, const char* element, const char* property) {
    for (const PlyElementDecl& e : input->elements) {
        // The search goes on after an element of that name lacks the property, so a later one with
        // the same name can still match.
        if (e.name != element) continue;
        for (const PlyPropertyDecl& p : e.properties) {
            if (p.name == property) return true;
        }
    }
    return false;
}

// Does nothing, without a message, when no element is selected. Only the first property of the
// name is bound, and binding it again replaces the earlier fields.
void ply_bind_property(PlyInput* input, const PlyPropertyDecl& decl) {
    PlyElementDecl* element = input->current;
    if (!element) return;
    for (size_t j = 0; j < element->properties.size(); ++j) {
        PlyPropertyDecl& p = element->properties[j];
        if (p.name != decl.name) continue;
        // Only the memory side is taken over; file types and list kind stay as the header declared
        // them.
        p.memoryType = decl.memoryType;
        p.offset = decl.offset;
        p.countMemoryType = decl.countMemoryType;
        p.countOffset = decl.countOffset;
        element->bound[j] = 1;
        return;
    }
    std::fprintf(stderr, "Warning:  Can't find property '%s' in element '%s'\n", decl.name.c_str(),
                 element->name.c_str());
}

// Does not count items, so the caller must stop after the number that ply_select_element gave. On
// false the record may be partly filled.
bool ply_get_element(PlyInput* input, void* item) {
    if (!input->current) return false;
    if (input->reuseItemMemory) input->arena.rewind();
    auto* record = static_cast<uint8_t*>(item);
    // Any format but ASCII takes the binary path, where only the big-endian one turns bytes
    // around; an unset format is thus read as little-endian.
    if (input->format == kPlyAscii) return readAsciiItem(*input, *input->current, record);
    return readBinaryItem(*input, *input->current, record);
}

void ply_reuse_item_memory(PlyInput* input, bool reuse) {
    // Only the change from off to on keeps what was allocated. Doing so on a repeated call would
    // pin the current item's blocks for good.
    if (reuse && !input->reuseItemMemory) input->arena.keepAllocated();
    input->reuseItemMemory = reuse;
}

// The list belongs to the input, so the reference ends with ply_release. The count may be null.
const std::vector<std::string>& ply_comments(const PlyInput* input, int* count) {
    if (count) *count = static_cast<int>(input->comments.size());
    return input->comments;
}

const std::vector<std::string>& ply_obj_info(const PlyInput* input, int* count) {
    if (count) *count = static_cast<int>(input->objInfo.size());
    return input->objInfo;
}

int32_t ply_format(const PlyInput* input) {
    return input->format;
}

double ply_version(const PlyInput* input) {
    return input->version;
}

// Shows the live declarations, including the memory types and offsets set by binding; they too go
// with the input.
const std::vector<PlyElementDecl>& ply_elements(const PlyInput* input) {
    return input->elements;
}

// A null input is fine, as deleting null does nothing. The arena goes as well, and with it every
// array and string stored in the caller's records.
void ply_release(PlyInput* input) {
    delete input;
}

}  // namespace kv
