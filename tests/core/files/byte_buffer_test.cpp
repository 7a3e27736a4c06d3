#include "core/files/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

std::vector<uint8_t> iota(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{1});
    return v;
}

void fill(ByteBuffer& b, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(b.resize(bytes.size()));
    std::memcpy(b.data, bytes.data(), bytes.size());
}

std::filesystem::path tempDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               ("vantorix-" + std::string(test->name()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(ByteBuffer, PageRounding) {
    struct Case {
        uint64_t n;
        bool always;
        uint64_t expected;
    };
    const Case cases[] = {{0, false, 0},       {100, false, 100},   {4095, false, 4095}, {4096, false, 4096},
                          {4097, false, 8192}, {5000, false, 8192}, {8192, false, 8192}, {100, true, 4096},
                          {4096, true, 8192},  {5000, true, 8192},  {8192, true, 12288}, {0, true, 4096}};
    for (const Case& c : cases) {
        EXPECT_EQ(ByteBuffer::pageRounded(c.n, c.always), c.expected) << c.n << " " << c.always;
        ByteBuffer b;
        if (c.n == 0) continue;
        ASSERT_TRUE(b.resize(c.n, false, false, c.always));
        EXPECT_EQ(b.size, c.n);
        EXPECT_EQ(b.capacity, c.expected);
        EXPECT_TRUE(b.owned);
        EXPECT_NE(b.data, nullptr);
    }
}

TEST(ByteBuffer, ResizeKeepsBlockWithinCapacity) {
    ByteBuffer b;
    const auto bytes = iota(10000);
    fill(b, bytes);
    uint8_t* block = b.data;
    ASSERT_EQ(b.capacity, 12288u);

    // Same size: nothing happens even when a reallocation is forced.
    EXPECT_TRUE(b.resize(10000, true, true, false));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.capacity, 12288u);

    // Shrinking keeps the block and its bytes; growing back within capacity too.
    EXPECT_TRUE(b.resize(10, true));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.size, 10u);
    EXPECT_TRUE(b.resize(12000, false));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(0, std::memcmp(b.data, bytes.data(), 10));

    // A forced reallocation with kept contents gives exactly the rounded new size.
    ASSERT_TRUE(b.resize(10, true));
    EXPECT_TRUE(b.resize(9, true, true, false));
    EXPECT_EQ(b.capacity, 9u);
    EXPECT_EQ(0, std::memcmp(b.data, bytes.data(), 9));

    // Growing past the capacity keeps contents on request.
    EXPECT_TRUE(b.resize(5000, true));
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(0, std::memcmp(b.data, bytes.data(), 9));
}

TEST(ByteBuffer, ReserveKeepsSizeAndContents) {
    ByteBuffer b;
    fill(b, {7, 8, 9});
    EXPECT_TRUE(b.reserve(10000));
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(b.data[0], 7);
    EXPECT_EQ(b.data[2], 9);
    uint8_t* block = b.data;
    EXPECT_TRUE(b.reserve(100));  // never shrinks
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.capacity, 12288u);
}

// Within a page of 2^64 the page-rounded capacity would wrap round to a tiny block while the
// size claimed the whole request; such a request is an allocation failure, the buffer untouched.
TEST(ByteBuffer, SizeWhoseRoundedCapacityWrapsIsRefused) {
    const uint64_t huge[] = {UINT64_MAX, UINT64_MAX - 10, UINT64_MAX - 4094};
    for (const uint64_t n : huge) {
        ByteBuffer empty;
        EXPECT_THROW(empty.resize(n), std::bad_alloc) << n;
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_EQ(empty.size, 0u);
        EXPECT_EQ(empty.capacity, 0u);

        ByteBuffer b;
        fill(b, {7, 8, 9});
        uint8_t* block = b.data;
        EXPECT_THROW(b.reserve(n), std::bad_alloc) << n;
        EXPECT_THROW(b.resize(n, true), std::bad_alloc) << n;
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.size, 3u);
        EXPECT_EQ(b.capacity, 3u);
        EXPECT_EQ(b.data[2], 9);

        // Memory that cannot grow still just says no.
        uint8_t foreign[4] = {};
        ByteBuffer borrowed;
        borrowed.attachExternal(foreign, sizeof foreign, false);
        EXPECT_FALSE(borrowed.reserve(n));
    }
}

TEST(ByteBuffer, CopyFrom) {
    ByteBuffer src, dst;
    const auto bytes = iota(5000);
    fill(src, bytes);
    ASSERT_TRUE(dst.copyFrom(src));
    EXPECT_EQ(dst.size, 5000u);
    EXPECT_NE(dst.data, src.data);
    EXPECT_EQ(0, std::memcmp(dst.data, bytes.data(), bytes.size()));

    // A smaller source reuses the block.
    uint8_t* block = dst.data;
    ByteBuffer small;
    fill(small, {1, 2});
    ASSERT_TRUE(dst.copyFrom(small));
    EXPECT_EQ(dst.data, block);
    EXPECT_EQ(dst.size, 2u);

    // An empty source empties the destination completely.
    ByteBuffer empty;
    ASSERT_TRUE(dst.copyFrom(empty));
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_EQ(dst.size, 0u);
    EXPECT_EQ(dst.capacity, 0u);
    EXPECT_FALSE(dst.owned);

    ASSERT_TRUE(src.copyFrom(src));
    EXPECT_EQ(0, std::memcmp(src.data, bytes.data(), bytes.size()));
}

TEST(ByteBuffer, MoveAndSwapNeverCopy) {
    ByteBuffer a;
    fill(a, iota(100));
    uint8_t* block = a.data;
    int released = 0;
    uint8_t foreign[16] = {};
    ByteBuffer b;
    b.attachExternal(foreign, sizeof foreign, false, [&] { ++released; });

    a.swap(b);
    EXPECT_EQ(a.data, foreign);
    EXPECT_FALSE(a.owned);
    EXPECT_TRUE(static_cast<bool>(a.release));
    EXPECT_EQ(b.data, block);
    EXPECT_TRUE(b.owned);
    EXPECT_FALSE(static_cast<bool>(b.release));

    ByteBuffer c(std::move(a));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_FALSE(static_cast<bool>(a.release));
    EXPECT_EQ(c.data, foreign);

    // Move assignment clears the target first: the foreign memory is handed back once.
    c = std::move(b);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(c.data, block);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

// Every way of letting go of attached memory runs its callback exactly once.
TEST(ByteBuffer, ReleaseRunsOnceOnEveryExit) {
    uint8_t foreign[64];
    std::memset(foreign, 0x5a, sizeof foreign);
    int released = 0;
    auto attach = [&](ByteBuffer& b) {
        b.attachExternal(foreign, sizeof foreign, false, [&] { ++released; });
    };

    {
        ByteBuffer b;
        attach(b);
    }
    EXPECT_EQ(released, 1);

    {
        ByteBuffer b;
        attach(b);
        b.clear();
        EXPECT_EQ(released, 2);
    }
    EXPECT_EQ(released, 2);

    {
        ByteBuffer b;
        attach(b);
        ASSERT_TRUE(b.resize(32));  // within the attached memory: still attached
        EXPECT_EQ(released, 2);
        ASSERT_TRUE(b.resize(100, true));
        EXPECT_EQ(released, 3);
        EXPECT_TRUE(b.owned);
        EXPECT_NE(b.data, foreign);
        EXPECT_EQ(b.capacity, 100u);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(b.data[i], 0x5a);
    }
    EXPECT_EQ(released, 3);

    {
        ByteBuffer b;
        attach(b);
        ByteBuffer big;
        fill(big, iota(200));
        ASSERT_TRUE(b.copyFrom(big));
        EXPECT_EQ(released, 4);
        EXPECT_TRUE(b.owned);
        EXPECT_EQ(b.data[199], 200);
    }
    EXPECT_EQ(released, 4);

    {
        ByteBuffer b;
        attach(b);
        b.attachExternal(foreign, 8, false);  // re-attaching lets go of the previous memory
        EXPECT_EQ(released, 5);
    }
    EXPECT_EQ(released, 5);
}

TEST(ByteBuffer, AttachedHeapBlockIsFreedOrDisowned) {
    {
        ByteBuffer b;
        void* block = std::malloc(64);
        b.attachExternal(block, 64, true);
        EXPECT_TRUE(b.owned);
        ASSERT_TRUE(b.resize(1000, true));  // an owned block grows with realloc
        EXPECT_EQ(b.capacity, 1000u);
    }  // freed here (a leak would show under LeakSanitizer)

    void* block = std::malloc(64);
    {
        ByteBuffer b;
        b.attachExternal(block, 64, true);
        b.disown();
    }
    std::free(block);  // still ours: a double free would show under AddressSanitizer

    ByteBuffer b;
    fill(b, iota(10));
    b.releaseStorage();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_FALSE(b.owned);
    EXPECT_EQ(b.capacity, 0u);
}

// Memory that is neither owned nor handed back cannot grow; writing past it would corrupt the owner.
TEST(ByteBuffer, BorrowedMemoryWithoutCallbackNeverGrows) {
    uint8_t foreign[32];
    std::memset(foreign, 0, sizeof foreign);
    ByteBuffer b;
    b.attachExternal(foreign, 16, false);

    ByteBuffer big;
    fill(big, iota(17));
    EXPECT_FALSE(b.copyFrom(big));
    EXPECT_EQ(b.data, foreign);
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(foreign[0], 0);

    EXPECT_FALSE(b.resize(17));
    EXPECT_FALSE(b.reserve(17));
    EXPECT_EQ(b.data, foreign);
    EXPECT_EQ(b.capacity, 16u);

    ByteBuffer small;
    fill(small, iota(4));
    EXPECT_TRUE(b.copyFrom(small));
    EXPECT_EQ(b.data, foreign);
    EXPECT_EQ(b.size, 4u);
    EXPECT_EQ(foreign[3], 4);
    EXPECT_EQ(foreign[4], 0);

    ByteBuffer view = byteBufferView(foreign, 8);
    EXPECT_EQ(view.size, 8u);
    EXPECT_FALSE(view.owned);
    EXPECT_FALSE(view.resize(9));
}

TEST(ByteBufferFile, RoundTripAndEmptyFiles) {
    const auto dir = tempDir();
    const std::string path = (dir / "bytes.bin").string();
    ByteBuffer out;
    const auto bytes = iota(9000);
    fill(out, bytes);
    ASSERT_TRUE(writeByteBufferToFile(path, out));

    ByteBuffer in;
    ASSERT_TRUE(readFileToByteBuffer(path, in));
    ASSERT_EQ(in.size, bytes.size());
    EXPECT_EQ(0, std::memcmp(in.data, bytes.data(), bytes.size()));

    // An empty buffer truncates the file; reading it gives an empty buffer.
    ByteBuffer empty;
    ASSERT_TRUE(writeByteBufferToFile(path, empty));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    ASSERT_TRUE(readFileToByteBuffer(path, in));
    EXPECT_EQ(in.size, 0u);
    std::filesystem::remove_all(dir);
}

TEST(ByteBufferFile, FailuresLeaveTheBufferAsItWas) {
    const auto dir = tempDir();
    ByteBuffer b;
    fill(b, {1, 2, 3});
    EXPECT_FALSE(readFileToByteBuffer((dir / "missing.bin").string(), b));
    EXPECT_FALSE(readFileToByteBuffer(dir.string(), b));
    ASSERT_EQ(b.size, 3u);
    EXPECT_EQ(b.data[2], 3);

    EXPECT_FALSE(writeByteBufferToFile((dir / "no-such-dir" / "x.bin").string(), b));

    // A file larger than borrowed memory without a callback is refused before anything is read.
    const std::string path = (dir / "big.bin").string();
    ByteBuffer big;
    fill(big, iota(100));
    ASSERT_TRUE(writeByteBufferToFile(path, big));
    uint8_t foreign[50] = {};
    ByteBuffer borrowed;
    borrowed.attachExternal(foreign, sizeof foreign, false);
    EXPECT_FALSE(readFileToByteBuffer(path, borrowed));
    EXPECT_EQ(borrowed.data, foreign);
    EXPECT_EQ(borrowed.size, 50u);
    EXPECT_EQ(foreign[0], 0);
    std::filesystem::remove_all(dir);
}

// sysfs attributes claim a whole page but hold a few bytes: the read comes up short.
TEST(ByteBufferFile, ShortReadIsReported) {
    const char* path = "/sys/devices/system/cpu/online";
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != 4096) GTEST_SKIP() << "no sysfs attribute of page size";
    ByteBuffer b;
    EXPECT_FALSE(readFileToByteBuffer(path, b));
    EXPECT_LT(b.size, 4096u);
}

// /dev/full accepts the open but every flushed write fails with ENOSPC.
TEST(ByteBufferFile, WriteFailureIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ByteBuffer b;
    fill(b, iota(100));
    EXPECT_FALSE(writeByteBufferToFile("/dev/full", b));
}

}  // namespace
}  // namespace kv
