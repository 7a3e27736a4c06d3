#pragma once

#include <cstdint>
#include <string>

#include "QV/SharedMemoryBuffer.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/named_shared_memory.h"

namespace QV {

struct SharedMemoryBuffer::That {
    InitializationMode initializationMode;
    AccessType accessType;
    SynchronizationMode synchronizationMode;
    uint64_t size;
    bool initialized = false;
    std::string dataName;
    kv::platform::NamedSharedMemory block;
    std::string mutexName;
    kv::platform::NamedMutex mutex;
    std::string semaphoreName;
    kv::platform::NamedSemaphore semaphore;
    // A new-data signal taken from the semaphore whose view could not be handed out yet (the
    // mutex wait timed out or the mapping failed): the next acquire uses it instead of waiting.
    bool pendingSignal = false;

    bool initializeCreate();
    bool initializeOpen();
    void closeHandles();
    bool releaseOutput(unsigned char* view);
    bool releaseInput(const unsigned char* view);
    void reportSystemCallFailure(const char* function, const char* call, bool withMessageBox) const;
};

}  // namespace QV
