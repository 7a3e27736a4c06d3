#include "VL/KVDispatchDependentObject.h"

#include "core/dispatch/dispatch_queue.h"

namespace VL {

KVDispatchDependentObject::KVDispatchDependentObject() {
    kv::retainGlobalDispatchQueue();
}

// A copy is one more user of the queue, released by its own destructor.
KVDispatchDependentObject::KVDispatchDependentObject(const KVDispatchDependentObject&) {
    kv::retainGlobalDispatchQueue();
}

KVDispatchDependentObject::~KVDispatchDependentObject() {
    kv::releaseGlobalDispatchQueue();
}

}  // namespace VL
