#pragma once

#include "VL/Export.h"

namespace VL {

// Keeps the library's process-wide background queue alive while any object derived from it
// exists; the queue is shut down when the last one goes.
class VL_EXPORT KVDispatchDependentObject {
  public:
    KVDispatchDependentObject();
    KVDispatchDependentObject(const KVDispatchDependentObject&);
    KVDispatchDependentObject& operator=(const KVDispatchDependentObject&) = default;
    virtual ~KVDispatchDependentObject();
};

}  // namespace VL
