/*
 * Checks a named shared memory block guarded by a mutex and a semaphore, mostly with a creating
 * writer and an opening reader in one process. A release by the writer signals new data, and a
 * reader's acquire needs both a signal and the mutex, so tests pair writes with reads. Objects
 * have to be initialised before use, and an opening end needs the creating end to have gone first.
 * Failures are seen through return values and through the debugger and message box records of
 * SessionTest. Where mutex ownership matters, a second thread takes the other side.
 */
#include "QV/SharedMemoryBuffer.h"

#include "platform/named_mutex.h"
#include "session_test_support.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace {

using QV::SharedMemoryBuffer;
using SharedMemoryBufferTest = SessionTest;

// Builds the creating, writing end. The caller still has to call initialize(), because the result
// of that call is part of what the tests check.
SharedMemoryBuffer serviceBuffer(const char* name, size_t size = 1024) {
    return SharedMemoryBuffer(SharedMemoryBuffer::Create, SharedMemoryBuffer::Writer,
                              SharedMemoryBuffer::MutexAndSemaphore, name, size);
}

TEST_F(SharedMemoryBufferTest, OpeningBeforeTheServiceCreatedItFailsQuietly) {
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Chan", 1024);
    EXPECT_FALSE(client.initialize());
    EXPECT_FALSE(client.isInitialized());
    // The first message ends in a line feed of its own, which remains after debuggerMessages() has
    // removed the one that closes the frame.
    EXPECT_EQ(debuggerMessages(), (std::vector<std::string>{
                                      "System call failure in QV::SharedMemoryBuffer::That::initialize_Open "
                                      "[OpenMutexA]: No such file or directory (context: Local\\Chan_Data)\n",
                                      "OpenMutexA is returning nullptr."}));
    EXPECT_TRUE(messageBoxes().empty());
    // With a failed initialize() these calls return their failure values and print nothing, so the
    // count of messages below stays at two.
    EXPECT_EQ(client.acquireInputBuffer(0), nullptr);
    EXPECT_EQ(client.acquireOutputBuffer(16, 0), nullptr);
    EXPECT_EQ(client.readData(nullptr, 0, 0), SharedMemoryBuffer::InvalidSize);
    EXPECT_EQ(debuggerMessages().size(), 2u) << "an uninitialised buffer reports nothing";
}

TEST_F(SharedMemoryBufferTest, CreatingAnExistingBufferWarnsAndStillInitialises) {
    SharedMemoryBuffer first = serviceBuffer("Twice");
    ASSERT_TRUE(first.initialize());
    // A second initialize() on the same object succeeds without touching the names again;
    // otherwise it would warn as the second object does below.
    EXPECT_TRUE(first.initialize());
    EXPECT_TRUE(debuggerLines().empty());

    SharedMemoryBuffer second = serviceBuffer("Twice");
    EXPECT_TRUE(second.initialize());
    const auto boxes = messageBoxes();
    // One box for each existing object, in the order of creation: mutex, semaphore, file mapping.
    // The existing objects are then used, so initialize() still returns true.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(
        boxes[0],
        "Error: System call failure in QV::SharedMemoryBuffer::That::initialize_Create [CreateMutexA]: File "
        "exists (context: Local\\Twice_Data)\nMake sure all XR/Cindra processes have been killed and try "
        "again.");
    EXPECT_NE(boxes[1].find("[CreateSemaphoreA]"), std::string::npos);
    EXPECT_NE(boxes[2].find("[CreateFileMappingA]"), std::string::npos);
    EXPECT_EQ(debuggerLines().size(), 3u);

    // Releasing twice is allowed and reports success both times.
    EXPECT_TRUE(second.release());
    EXPECT_TRUE(second.release());
    EXPECT_FALSE(second.isInitialized());
}

TEST_F(SharedMemoryBufferTest, DataTravelsBetweenTwoEnds) {
    SharedMemoryBuffer service = serviceBuffer("Data", 1024);
    ASSERT_TRUE(service.initialize());
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Data", 1024);
    ASSERT_TRUE(client.initialize());
    EXPECT_EQ(client.size(), 1024u);

    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    // A write leaves one signal and a read takes one. The three writes and three reads here
    // alternate, so no signal is left over when the failure checks begin.
    EXPECT_EQ(service.writeData(bytes, 5, 100), 5u);
    unsigned char read[5] = {};
    EXPECT_EQ(client.readData(read, 5, 100), 5u);
    EXPECT_EQ(std::memcmp(read, bytes, 5), 0);

    EXPECT_TRUE(service.writeInteger(-123456, 100));
    int value = 0;
    EXPECT_TRUE(client.readInteger(value, 100));
    EXPECT_EQ(value, -123456);
    EXPECT_TRUE(service.writeByte(9, 100));
    unsigned char byte = 0;
    EXPECT_TRUE(client.readByte(byte, 100));
    EXPECT_EQ(byte, 9);

    // The block was declared with 1024 bytes, so a request for 1025 is one too many.
    EXPECT_EQ(client.readData(read, 1025, 100), SharedMemoryBuffer::InvalidSize) << "larger than the block";
    // The size is fine here; the read fails because no signal arrives within the wait.
    EXPECT_EQ(client.readData(read, 1, 10), SharedMemoryBuffer::InvalidSize) << "no new data";

    // A block declared with fewer bytes still offers a whole page.
    unsigned char* page = service.acquireOutputBuffer(4096, 100);
    ASSERT_NE(page, nullptr);
    // Touching the last of the 4096 bytes shows that the view really reaches the end of the page,
    // beyond the declared 1024.
    page[4095] = 1;
    service.releaseOutputBuffer(page);
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(SharedMemoryBufferTest, SignalsBeyondTwoAreDropped) {
    SharedMemoryBuffer service = serviceBuffer("Three");
    ASSERT_TRUE(service.initialize());
    const unsigned char byte = 1;
    // The third write succeeds like the others although its signal is dropped: the semaphore is
    // full at two, and that is no error for the writer. The signals stay in the named semaphore,
    // so the client can open it later and still find them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(service.writeData(&byte, 1, 100), 1u);
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Three", 1024);
    ASSERT_TRUE(client.initialize());
    for (int i = 0; i < 2; ++i) {
        const unsigned char* view = client.acquireInputBuffer(10);
        ASSERT_NE(view, nullptr);
        client.releaseInputBuffer(view);
    }
    // Two signals were kept out of three, so the third acquire times out. The block holds just the
    // latest data and the signals don't form a queue of messages.
    EXPECT_EQ(client.acquireInputBuffer(10), nullptr);
    EXPECT_TRUE(messageBoxes().empty());
}

TEST_F(SharedMemoryBufferTest, ASignalIsKeptWhenTheMutexWaitTimesOut) {
    SharedMemoryBuffer service = serviceBuffer("Pending");
    ASSERT_TRUE(service.initialize());
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Pending", 1024);
    ASSERT_TRUE(client.initialize());
    const unsigned char byte = 1;
    ASSERT_EQ(service.writeData(&byte, 1, 100), 1u);

    // Another thread holds the mutex through a handle that signals nothing on release.
    std::promise<void> holding, done;
    std::thread holder([&] {
        SharedMemoryBuffer other(SharedMemoryBuffer::Open, SharedMemoryBuffer::Writer,
                                 SharedMemoryBuffer::MutexOnly, "Pending", 1024);
        ASSERT_TRUE(other.initialize());
        unsigned char* view = other.acquireOutputBuffer(16, 100);
        holding.set_value();
        done.get_future().wait();
        other.releaseOutputBuffer(view);
    });
    holding.get_future().wait();
    // The signal is there but the mutex isn't, so the attempt has to hand the signal back when it
    // gives up.
    EXPECT_EQ(client.acquireInputBuffer(20), nullptr);
    done.set_value();
    holder.join();

    const unsigned char* view = client.acquireInputBuffer(20);
    ASSERT_NE(view, nullptr) << "the signal consumed by the timed-out attempt was lost";
    client.releaseInputBuffer(view);
    // The signal was put back once, not twice: after one successful acquire nothing is pending.
    EXPECT_EQ(client.acquireInputBuffer(10), nullptr);
}

TEST_F(SharedMemoryBufferTest, AFailedMapReportsAndReleasesTheMutex) {
    SharedMemoryBuffer service = serviceBuffer("Small", 1024);
    ASSERT_TRUE(service.initialize());
    // 1024 declared bytes take up one page of 4096, so a view of 4097 goes one byte beyond it and
    // the mapping fails after the mutex was taken.
    EXPECT_EQ(service.acquireOutputBuffer(4097, 100), nullptr);
    ASSERT_EQ(messageBoxes().size(), 1u);
    EXPECT_NE(messageBoxes()[0].find("System call failure in QV::SharedMemoryBuffer::acquireOutputBuffer "
                                     "[MapViewOfFile]"),
              std::string::npos);
    bool free = false;
    // The check needs another thread, since a Win32 mutex can be taken again by the thread that
    // already owns it and would look free from here. The join comes before free is read, so the
    // plain bool is not shared between running threads.
    std::thread([&] {
        SharedMemoryBuffer other(SharedMemoryBuffer::Open, SharedMemoryBuffer::Writer,
                                 SharedMemoryBuffer::MutexOnly, "Small", 1024);
        ASSERT_TRUE(other.initialize());
        unsigned char* view = other.acquireOutputBuffer(16, 50);
        free = view != nullptr;
        if (view) other.releaseOutputBuffer(view);
    }).join();
    EXPECT_TRUE(free);

    // A reader's handle grants no write view.
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Small", 1024);
    ASSERT_TRUE(client.initialize());
    EXPECT_EQ(client.acquireOutputBuffer(16, 50), nullptr);
}

TEST_F(SharedMemoryBufferTest, ABlockThePeerShrankIsNotRead) {
    // Two pages, so that shrinking the file can leave the second one without backing.
    SharedMemoryBuffer service = serviceBuffer("Shrunk", 8192);
    ASSERT_TRUE(service.initialize());
    SharedMemoryBuffer client(SharedMemoryBuffer::Open, SharedMemoryBuffer::Reader,
                              SharedMemoryBuffer::MutexAndSemaphore, "Shrunk", 8192);
    ASSERT_TRUE(client.initialize());
    std::vector<unsigned char> bytes(8192);
    // Signals the reader, whose wait of 0 would fail otherwise. The full read that follows shows
    // that the block is readable before it shrinks.
    ASSERT_TRUE(service.writeByte(1, 0));
    ASSERT_EQ(client.readData(bytes.data(), bytes.size(), 0), bytes.size());

    std::string file;
    ASSERT_TRUE(
        kv::platform::objectFileName("Local\\Shrunk_Data", kv::platform::ObjectKind::SharedMemory, file));
    // With 100 bytes left, a view of 8192 could still be mapped by the system, but touching its
    // second page would raise SIGBUS. The reader therefore has to refuse before it copies.
    ASSERT_EQ(truncate(file.c_str(), 100), 0);
    // The single byte still lies within the 100 that remain, so the writer succeeds and the reader
    // gets past its wait to the size check.
    ASSERT_TRUE(service.writeByte(2, 0));
    EXPECT_EQ(client.readData(bytes.data(), bytes.size(), 0), SharedMemoryBuffer::InvalidSize);
    int value = 0;
    EXPECT_FALSE(client.readInteger(value, 0)) << "every read maps the whole block";
    ASSERT_FALSE(messageBoxes().empty());
    EXPECT_NE(
        messageBoxes()[0].find("[acquireInputBuffer]: Cannot allocate memory (context: Local\\Shrunk_Data)"),
        std::string::npos);
}

TEST_F(SharedMemoryBufferTest, OpenOrCreateStartsAfreshAfterAPartialOpen) {
    kv::platform::NamedMutex stray;
    bool existed = false;
    // With the mutex alone in existence, the open step gets through its first object and fails at
    // the semaphore. Creation then starts over and warns about one existing name.
    ASSERT_TRUE(stray.create("Local\\Partial_Mutex", existed));
    {
        // The inner block ends the buffer's life before the handles are checked.
        SharedMemoryBuffer buffer(SharedMemoryBuffer::OpenOrCreate, SharedMemoryBuffer::Writer,
                                  SharedMemoryBuffer::MutexAndSemaphore, "Partial", 1024);
        EXPECT_TRUE(buffer.initialize());
        EXPECT_TRUE(printed("OpenSemaphoreA is returning nullptr."));
        ASSERT_EQ(messageBoxes().size(), 1u) << "only the mutex existed";
        EXPECT_NE(messageBoxes()[0].find("[CreateMutexA]"), std::string::npos);
    }
    // This test's own handle has to go too, or the mutex would still count as held.
    stray.close();
    // Nothing of the buffer is held any more: the open's handles were closed, not leaked.
    EXPECT_FALSE(kv::platform::NamedObject::isHeld("Local\\Partial_Mutex", kv::platform::ObjectKind::Mutex));
    EXPECT_FALSE(kv::platform::NamedObject::isHeld("Local\\Partial_NewDataWrittenSemaphore",
                                                   kv::platform::ObjectKind::Semaphore));
    EXPECT_FALSE(
        kv::platform::NamedObject::isHeld("Local\\Partial_Data", kv::platform::ObjectKind::SharedMemory));
}

}  // namespace
