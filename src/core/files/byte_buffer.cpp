#include "core/files/byte_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

namespace kv {

namespace {

uint8_t* allocateBlock(uint64_t n) {
    // malloc(0) may return null; a one-byte block keeps "allocated" and "null" apart.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept {
    swap(other);
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    if (owned) std::free(data);
    if (release) release();
}

uint64_t ByteBuffer::pageRounded(uint64_t n, bool alwaysRoundToPage) {
    if (alwaysRoundToPage || (n >= kPageSize && (n % kPageSize) != 0)) {
        return (n & ~(kPageSize - 1)) + kPageSize;
    }
    return n;
}

void ByteBuffer::clear() {
    releaseStorage();
}

void ByteBuffer::releaseStorage() {
    if (owned) std::free(data);
    releaseExternal();
    data = nullptr;
    size = 0;
    capacity = 0;
    owned = false;
}

void ByteBuffer::releaseExternal() {
    if (release) {
        // Dropped before it runs, so a callback that touches this buffer cannot run twice.
        std::function<void()> callback = std::move(release);
        release = nullptr;
        callback();
    }
}

bool ByteBuffer::resize(uint64_t newSize, bool keepContents, bool forceReallocate, bool alwaysRoundToPage) {
    if (newSize == size) return true;
    if (capacity >= newSize && !forceReallocate) {
        size = newSize;
        return true;
    }
    return reallocate(newSize, keepContents, alwaysRoundToPage);
}

bool ByteBuffer::reallocate(uint64_t newSize, bool keepContents, bool alwaysRoundToPage) {
    const bool empty = !data && capacity == 0;
    // Memory that belongs to someone else and cannot be handed back: growing it would write past it.
    if (!empty && !owned && !release) return false;
    const uint64_t rounded = pageRounded(newSize, alwaysRoundToPage);
    // Within a page of 2^64 the rounded capacity wraps round to a block smaller than the size.
    if (rounded < newSize) throw std::bad_alloc();
    if (empty) {
        uint8_t* block = allocateBlock(rounded);
        releaseStorage();
        data = block;
        capacity = rounded;
        size = newSize;
        owned = true;
        return true;
    }
    if (owned) {
        if (keepContents) {
            void* block = std::realloc(data, rounded ? rounded : 1);
            if (!block) throw std::bad_alloc();
            data = static_cast<uint8_t*>(block);
        } else {
            // Freed first, so that the old and the new block are never held at once; should the
            // new allocation fail, the buffer is left empty rather than dangling.
            releaseStorage();
            data = allocateBlock(rounded);
            owned = true;
        }
        capacity = rounded;
        size = newSize;
        return true;
    }
    // Attached memory with a callback: replaced by an owned block, then handed back.
    uint8_t* block = allocateBlock(rounded);
    if (keepContents && data) std::memcpy(block, data, size < newSize ? size : newSize);
    releaseExternal();
    data = block;
    capacity = rounded;
    size = newSize;
    owned = true;
    return true;
}

bool ByteBuffer::reserve(uint64_t n) {
    if (capacity >= n) return true;
    const uint64_t keptSize = size;
    if (!resize(n, true, false, false)) return false;
    size = keptSize;
    return true;
}

bool ByteBuffer::copyFrom(const ByteBuffer& source) {
    if (&source == this) return true;
    if (source.size == 0) {
        clear();
        return true;
    }
    if (size != source.size) {
        if (capacity >= source.size) {
            size = source.size;
        } else if (!reallocate(source.size, false, false)) {
            return false;
        }
    }
    if (data && source.data) std::memmove(data, source.data, source.size);
    return true;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
    std::swap(owned, other.owned);
    std::swap(release, other.release);
}

void ByteBuffer::attachExternal(void* pointer, uint64_t byteCount, bool takeOwnership,
                                std::function<void()> releaseCallback) {
    releaseStorage();
    data = static_cast<uint8_t*>(pointer);
    size = byteCount;
    capacity = byteCount;
    owned = takeOwnership;
    release = std::move(releaseCallback);
}

ByteBuffer byteBufferView(const void* bytes, uint64_t size) {
    ByteBuffer view;
    // The view is only read through; the const is restored by every reader taking const ByteBuffer&.
    view.attachExternal(const_cast<void*>(bytes), bytes ? size : 0, false);
    return view;
}

bool readFileToByteBuffer(const std::string& path, ByteBuffer& buffer) {
    std::error_code ec;
    // A directory opens for reading on Linux but reports no meaningful length.
    if (std::filesystem::is_directory(path, ec)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    bool ok = false;
    try {
        if (std::fseek(file, 0, SEEK_END) == 0) {
            const long end = std::ftell(file);
            if (end >= 0 && buffer.resize(static_cast<uint64_t>(end), false, false, false) &&
                std::fseek(file, 0, SEEK_SET) == 0) {
                const uint64_t n = static_cast<uint64_t>(end);
                const uint64_t got = n ? std::fread(buffer.data, 1, n, file) : 0;
                // A file cut short while reading keeps only the bytes that arrived.
                buffer.size = got;
                ok = got == n;
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::fclose(file);
    return ok;
}

bool writeByteBufferToFile(const std::string& path, const ByteBuffer& buffer) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    if (buffer.size != 0 && buffer.data) {
        ok = std::fwrite(buffer.data, 1, buffer.size, file) == buffer.size;
    }
    // Data still sitting in the stream's buffer fails only here (a full disk, for example).
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

}  // namespace kv
