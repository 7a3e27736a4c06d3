/*
 * Passes blocks of bytes between processes through a named memory block, guarded by a named mutex
 * and, outside MutexOnly mode, a semaphore posted after each write. initialize() must succeed
 * first, or the acquire calls return null. A writer acquires a view, which locks the mutex, fills
 * it and releases it, which unmaps, unlocks and posts. A reader in MutexAndSemaphore mode waits
 * for that post before it locks and maps. The mutex stays held between a successful acquire and
 * its release, so the two must be paired; writeData and readData do this themselves, and the byte
 * and integer calls build on them.
 */
#include "QV/SharedMemoryBuffer.h"

#include "platform/message_box.h"
#include "platform/system_error.h"
#include "session/debugger_print.h"
#include "session/shared_memory_buffer_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QV {

namespace {

constexpr const char* kCreateFunction = "QV::SharedMemoryBuffer::That::initialize_Create";
constexpr const char* kOpenFunction = "QV::SharedMemoryBuffer::That::initialize_Open";
constexpr const char* kAcquireOutputFunction = "QV::SharedMemoryBuffer::acquireOutputBuffer";
constexpr const char* kAcquireInputFunction = "QV::SharedMemoryBuffer::acquireInputBuffer";
constexpr const char* kReleaseOutputFunction = "QV::SharedMemoryBuffer::releaseOutputBuffer";
constexpr const char* kReadDataFunction = "QV::SharedMemoryBuffer::readData";
constexpr const char* kWriteDataFunction = "QV::SharedMemoryBuffer::writeData";
constexpr const char* kAcquireReleaseCall = "acquire/release InputBuffer";

// Timeouts at or above BlockForever become the platform's infinite wait; smaller ones pass through
// as milliseconds.
uint32_t waitMilliseconds(unsigned long timeout) {
    return timeout >= SharedMemoryBuffer::BlockForever ? kv::platform::kInfiniteWait
                                                       : static_cast<uint32_t>(timeout);
}

// An abandoned mutex counts as owned: its previous holder ended without releasing it, and the
// waiter now holds it and must release it as usual.
bool owned(kv::platform::WaitResult result) {
    return result == kv::platform::WaitResult::Acquired || result == kv::platform::WaitResult::Abandoned;
}

}  // namespace

void SharedMemoryBuffer::That::reportSystemCallFailure(const char* function, const char* call,
                                                       bool withMessageBox) const {
    // The error code is read before anything else runs, since later system calls could overwrite
    // it.
    const std::string message = kv::platform::errorMessage(kv::platform::lastError(), 256);
    kv::printToDebugger("System call failure in %s [%s]: %s (context: %s)\n", function, call, message.c_str(),
                        dataName.c_str());
    if (withMessageBox) {
        char text[2048];
        snprintf(text, sizeof text,
                 "System call failure in %s [%s]: %s (context: %s)\nMake sure all XR/Cindra processes have "
                 "been killed and try again.",
                 function, call, message.c_str(), dataName.c_str());
        kv::platform::showMessageBox(text, "Error");
    }
}

bool SharedMemoryBuffer::That::initializeCreate() {
    if (initialized) return true;
    bool existed = false;
    // An object that exists already is opened by its create call; the user is told to end the
    // other processes, and the handle is used all the same.
    if (!mutex.create(mutexName, existed) || existed)
        reportSystemCallFailure(kCreateFunction, "CreateMutexA", true);
    // The count starts at 0, so a reader waits until the first write, and at most 2 signals can be
    // pending.
    if (!semaphore.create(semaphoreName, 0, 2, existed) || existed)
        reportSystemCallFailure(kCreateFunction, "CreateSemaphoreA", true);
    // The block's maximum size is the low 32 bits of the size.
    if (!block.create(dataName, size & 0xFFFFFFFFull, existed) || existed)
        reportSystemCallFailure(kCreateFunction, "CreateFileMappingA", true);
    // Success depends on the three handles being open, not on whether something was reported
    // above.
    if (mutex.isOpen() && semaphore.isOpen() && block.isOpen()) {
        initialized = true;
        return true;
    }
    return false;
}

// Handles that are already open are kept, so a call repeated after a partial failure goes on with
// the object that was missing.
bool SharedMemoryBuffer::That::initializeOpen() {
    if (initialized) return true;
    if (!mutex.isOpen() && !mutex.open(mutexName)) {
        reportSystemCallFailure(kOpenFunction, "OpenMutexA", false);
        kv::printToDebugger("OpenMutexA is returning nullptr.");
        return false;
    }
    if (!semaphore.isOpen() && !semaphore.open(semaphoreName)) {
        reportSystemCallFailure(kOpenFunction, "OpenSemaphoreA", false);
        kv::printToDebugger("OpenSemaphoreA is returning nullptr.");
        return false;
    }
    // Only a Writer asks for write access to the block.
    if (!block.isOpen() && !block.open(dataName, accessType == Writer)) {
        reportSystemCallFailure(kOpenFunction, "OpenFileMappingA", false);
        kv::printToDebugger("OpenFileMappingA is returning nullptr.");
        return false;
    }
    initialized = true;
    return true;
}

void SharedMemoryBuffer::That::closeHandles() {
    initialized = false;
    // A signal taken from the old semaphore must not count for the one opened next.
    pendingSignal = false;
    block.close();
    mutex.close();
    semaphore.close();
}

// The view is unmapped while the mutex is still held, and the signal is posted after the unlock so
// that a woken reader need not wait for this writer. The result covers the unmapping and the
// unlocking; a dropped signal does not make it false.
bool SharedMemoryBuffer::That::releaseOutput(unsigned char* view) {
    const bool unmapped = kv::platform::unmapView(view);
    const bool released = mutex.release();
    if (synchronizationMode != MutexOnly && !semaphore.post()) {
        // At the maximum the reader has two signals pending already; this one is dropped.
        if (kv::platform::lastError() != kv::platform::kErrorTooManyPosts) {
            reportSystemCallFailure(kReleaseOutputFunction, "releaseOutputBuffer", true);
            std::abort();
        }
    }
    return unmapped && released;
}

// Posts nothing, because reading produces no new data for anyone to wait for.
bool SharedMemoryBuffer::That::releaseInput(const unsigned char* view) {
    const bool unmapped = kv::platform::unmapView(view);
    const bool released = mutex.release();
    return unmapped && released;
}

// Only records the settings and derives the object names; initialize() opens the handles. The name
// "A" gives Local\A_Data, Local\A_Mutex and Local\A_NewDataWrittenSemaphore, and a null name is
// treated as empty.
SharedMemoryBuffer::SharedMemoryBuffer(InitializationMode initializationMode, AccessType accessType,
                                       SynchronizationMode synchronizationMode, const char* name, size_t size)
    : that(new That()) {
    const std::string base = std::string("Local\\") + (name ? name : "");
    that->initializationMode = initializationMode;
    that->accessType = accessType;
    that->synchronizationMode = synchronizationMode;
    that->size = size;
    that->dataName = base + "_Data";
    that->mutexName = base + "_Mutex";
    that->semaphoreName = base + "_NewDataWrittenSemaphore";
}

// Takes ownership of the record: the destructor closes its handles and deletes it.
SharedMemoryBuffer::SharedMemoryBuffer(That* record) : that(record) {}

SharedMemoryBuffer::~SharedMemoryBuffer() {
    if (!that) return;
    release();
    delete that;
}

bool SharedMemoryBuffer::initialize() {
    switch (that->initializationMode) {
        case Create:
            return that->initializeCreate();
        case Open:
            return that->initializeOpen();
        case OpenOrCreate:
            if (that->initializeOpen()) return true;
            // What the open got before it failed is closed, not leaked under the new handles.
            that->closeHandles();
            return that->initializeCreate();
    }
    return false;
}

bool SharedMemoryBuffer::isInitialized() const {
    return that->initialized;
}

size_t SharedMemoryBuffer::size() const {
    return static_cast<size_t>(that->size);
}

// On success the mutex stays locked until releaseOutputBuffer. An abandoned mutex is accepted like
// an acquired one, so a writer that died does not block later ones.
unsigned char* SharedMemoryBuffer::acquireOutputBuffer(size_t numBytes, unsigned long timeout) {
    if (!that->initialized) return nullptr;
    const kv::platform::WaitResult wait = that->mutex.wait(waitMilliseconds(timeout));
    if (wait == kv::platform::WaitResult::TimedOut) return nullptr;
    if (wait == kv::platform::WaitResult::Failed) {
        that->reportSystemCallFailure(kAcquireOutputFunction, "WaitForSingleObject", true);
        return nullptr;
    }
    void* view = that->block.mapView(numBytes, true);
    if (!view) {
        that->reportSystemCallFailure(kAcquireOutputFunction, "MapViewOfFile", true);
        // Unlocks without posting, since nothing was written that a reader should be woken for.
        that->mutex.release();
        return nullptr;
    }
    return static_cast<unsigned char*>(view);
}

void SharedMemoryBuffer::releaseOutputBuffer(unsigned char* view) {
    that->releaseOutput(view);
}

// The timeout applies to each wait separately: with 100 ms, up to 100 ms may go to the semaphore
// and another 100 ms to the mutex. On success the mutex stays locked until releaseInputBuffer.
const unsigned char* SharedMemoryBuffer::acquireInputBuffer(unsigned long timeout) {
    if (!that->initialized) return nullptr;
    if (that->synchronizationMode == MutexAndSemaphore && !that->pendingSignal) {
        if (that->semaphore.wait(waitMilliseconds(timeout)) != kv::platform::WaitResult::Acquired)
            return nullptr;
        that->pendingSignal = true;
    }
    if (!owned(that->mutex.wait(waitMilliseconds(timeout)))) return nullptr;
    const void* view = that->block.mapView(static_cast<size_t>(that->size), false);
    if (!view) {
        that->reportSystemCallFailure(kAcquireInputFunction, "acquireInputBuffer", true);
        that->mutex.release();
        return nullptr;
    }
    // The signal is used up only here, once a view is certain; the failure returns above leave it
    // pending for the next call.
    that->pendingSignal = false;
    return static_cast<const unsigned char*>(view);
}

void SharedMemoryBuffer::releaseInputBuffer(const unsigned char* view) {
    that->releaseInput(view);
}

// Returns count once the bytes are copied, even if the release then fails, which is only reported.
// InvalidSize means no view was obtained and nothing was written.
size_t SharedMemoryBuffer::writeData(const unsigned char* data, size_t count, unsigned long timeout) {
    if (!that->initialized) return InvalidSize;
    unsigned char* view = acquireOutputBuffer(count, timeout);
    if (!view) return InvalidSize;
    if (count) std::memcpy(view, data, count);
    if (!that->releaseOutput(view))
        that->reportSystemCallFailure(kWriteDataFunction, kAcquireReleaseCall, true);
    return count;
}

size_t SharedMemoryBuffer::readData(unsigned char* destination, size_t count, unsigned long timeout) {
    // An oversized request is refused before any wait, so it uses up no signal and the copy stays
    // within the mapped size.
    if (!that->initialized || count > that->size) return InvalidSize;
    const unsigned char* view = acquireInputBuffer(timeout);
    if (!view) return InvalidSize;
    if (count) std::memcpy(destination, view, count);
    if (!that->releaseInput(view))
        that->reportSystemCallFailure(kReadDataFunction, kAcquireReleaseCall, true);
    return count;
}

bool SharedMemoryBuffer::writeByte(unsigned char value, unsigned long timeout) {
    return writeData(&value, 1, timeout) == 1;
}

// The four bytes go over in the machine's own byte order, which readInteger reverses with the same
// plain copy.
bool SharedMemoryBuffer::writeInteger(int value, unsigned long timeout) {
    unsigned char bytes[4];
    std::memcpy(bytes, &value, 4);
    return writeData(bytes, 4, timeout) == 4;
}

bool SharedMemoryBuffer::readByte(unsigned char& value, unsigned long timeout) {
    return readData(&value, 1, timeout) == 1;
}

bool SharedMemoryBuffer::readInteger(int& value, unsigned long timeout) {
    unsigned char bytes[4];
    // On failure the caller's value is left as it was.
    if (readData(bytes, 4, timeout) != 4) return false;
    std::memcpy(&value, bytes, 4);
    return true;
}

// Names, size and modes stay in the record, so initialize() can be called again afterwards.
bool SharedMemoryBuffer::release() {
    that->closeHandles();
    return true;
}

}  // namespace QV
