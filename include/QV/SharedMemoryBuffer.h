#pragma once

#include <cstddef>

#include "VL/Export.h"

namespace QV {

// One direction of a channel between two processes of one user: a named block of shared
// memory, a named mutex guarding it and a named "new data" semaphore. Every access takes a
// view and gives it back on release. One thread uses a buffer at a time.
class VL_EXPORT SharedMemoryBuffer {
  public:
    enum InitializationMode : int { Create = 0, Open = 1, OpenOrCreate = 2 };
    enum AccessType : int { Writer = 0, Reader = 1 };
    enum SynchronizationMode : int { MutexOnly = 0, MutexAndSemaphore = 1 };

    // A time-out in milliseconds that never expires.
    static constexpr unsigned long BlockForever = 0xFFFFFFFFul;
    // What readData and writeData return on failure.
    static constexpr size_t InvalidSize = ~static_cast<size_t>(0);

    struct That;

    // Stores the settings and builds the object names; opens and creates nothing.
    SharedMemoryBuffer(InitializationMode initializationMode, AccessType accessType,
                       SynchronizationMode synchronizationMode, const char* name, size_t size);
    explicit SharedMemoryBuffer(That* record);
    ~SharedMemoryBuffer();
    SharedMemoryBuffer(const SharedMemoryBuffer&) = delete;
    SharedMemoryBuffer& operator=(const SharedMemoryBuffer&) = delete;

    bool initialize();
    bool isInitialized() const;
    size_t size() const;

    // Takes the mutex and maps numBytes (0: the whole block) for writing; null on failure.
    unsigned char* acquireOutputBuffer(size_t numBytes, unsigned long timeout);
    // Unmaps, releases the mutex and signals new data.
    void releaseOutputBuffer(unsigned char* view);
    // Waits for new data and the mutex and maps the whole block read-only; null on failure.
    const unsigned char* acquireInputBuffer(unsigned long timeout);
    // Unmaps and releases the mutex.
    void releaseInputBuffer(const unsigned char* view);

    size_t writeData(const unsigned char* data, size_t count, unsigned long timeout);
    size_t readData(unsigned char* destination, size_t count, unsigned long timeout);
    bool writeByte(unsigned char value, unsigned long timeout);
    bool writeInteger(int value, unsigned long timeout);
    bool readByte(unsigned char& value, unsigned long timeout);
    bool readInteger(int& value, unsigned long timeout);

    // Closes the three objects; the buffer can be initialised again afterwards. Always true.
    bool release();

  private:
    That* that;
};

}  // namespace QV
