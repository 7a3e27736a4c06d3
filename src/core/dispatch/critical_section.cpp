/*
 * Wraps the lifetime and use of a lock, with ownsStorage recording at creation how deletion must
 * later dispose of the memory.
 */
#include "core/dispatch/critical_section.h"

namespace kv {

CriticalSection* createCriticalSection(void* memory) {
    if (memory != nullptr) return new (memory) CriticalSection{};
    CriticalSection* section = new CriticalSection{};
    section->ownsStorage = true;
    return section;
}

void deleteCriticalSection(CriticalSection* section) {
    if (section == nullptr) return;
    if (section->ownsStorage) {
        delete section;
    } else {
        // Built by placement new in the caller's memory, which delete must not free.
        section->~CriticalSection();
    }
}

void enterCriticalSection(CriticalSection* section) {
    section->lock.lock();
}

void leaveCriticalSection(CriticalSection* section) {
    section->lock.unlock();
}

}  // namespace kv
