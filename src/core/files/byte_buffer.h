#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// A growable block of raw bytes. It either owns heap memory (malloc/realloc/free) or refers to
// memory attached from outside, optionally with a callback that hands that memory back once the
// buffer stops using it. Callers read and write `data` and `size` directly.
//
// A buffer that neither owns its memory nor carries a `release` callback cannot grow: operations
// that would need more than its capacity leave it unchanged and report false.
struct ByteBuffer {
    static constexpr uint64_t kPageSize = 4096;

    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;
    bool owned = false;
    std::function<void()> release;

    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // Capacity for a block of n bytes: whole pages once n reaches a page (or always, on request;
    // an exact multiple then gets one page more).
    static uint64_t pageRounded(uint64_t n, bool alwaysRoundToPage);

    // Frees owned memory, runs and drops `release`, and leaves the buffer empty.
    void clear();
    // Lets go of the memory (frees it when owned, runs `release`). The buffer is left empty: the
    // pointer it held is no longer valid.
    void releaseStorage();
    // Runs and drops `release`, if set.
    void releaseExternal();

    // Sets the size to newSize. Within the capacity this never allocates (also when shrinking)
    // unless forceReallocate is set. Returns false, leaving the buffer unchanged, when the buffer
    // would have to grow but cannot. Throws std::bad_alloc when the heap cannot supply the block.
    bool resize(uint64_t newSize, bool keepContents = false, bool forceReallocate = false,
                bool alwaysRoundToPage = false);
    // Makes the capacity at least n, keeping contents and size.
    bool reserve(uint64_t n);
    // Deep copy of the source's bytes. Returns false, leaving this buffer unchanged, when the
    // source does not fit and this buffer cannot grow.
    bool copyFrom(const ByteBuffer& source);
    void swap(ByteBuffer& other) noexcept;
    // Lets go of the previous memory, then refers to `pointer` (size and capacity byteCount)
    // without copying. With takeOwnership the block must come from malloc/realloc.
    void attachExternal(void* pointer, uint64_t byteCount, bool takeOwnership,
                        std::function<void()> releaseCallback = nullptr);
    // The caller has taken over the memory: the buffer will neither free it nor run anything.
    void disown() { owned = false; }

  private:
    // Grows or reallocates to hold newSize bytes, ignoring the current capacity.
    bool reallocate(uint64_t newSize, bool keepContents, bool alwaysRoundToPage);
};

// A read-only view of someone else's bytes: not owned, no release callback, so it never grows.
ByteBuffer byteBufferView(const void* bytes, uint64_t size);

// Reads a whole file into the buffer. False when the file cannot be opened or read completely,
// or when it does not fit a buffer that cannot grow; never throws.
bool readFileToByteBuffer(const std::string& path, ByteBuffer& buffer);
// Writes the buffer's bytes to a file, replacing its content. False when the file cannot be
// opened, written or closed; never throws.
bool writeByteBufferToFile(const std::string& path, const ByteBuffer& buffer);

}  // namespace kv
