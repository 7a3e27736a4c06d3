#pragma once

#include "platform/critical_section.h"

#include <new>

namespace kv {

// A re-entrant lock placed in memory the caller provides, or allocated by createCriticalSection.
struct CriticalSection {
    platform::CriticalSection lock;
    bool ownsStorage = false;
};

// Initialises a lock in `memory` (which must have room for a CriticalSection), or in newly
// allocated storage when `memory` is null. Returns the lock.
CriticalSection* createCriticalSection(void* memory = nullptr);

// Destroys the lock and frees its storage when createCriticalSection allocated it.
void deleteCriticalSection(CriticalSection* section);

void enterCriticalSection(CriticalSection* section);
void leaveCriticalSection(CriticalSection* section);

// Scoped guard over a lock its holder has already entered: it adopts that entry and leaves the
// lock when it goes out of scope.
class CriticalSectionLock {
  public:
    explicit CriticalSectionLock(CriticalSection* section) : section_(section) {}
    ~CriticalSectionLock() { leaveCriticalSection(section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  private:
    CriticalSection* section_;
};

}  // namespace kv
