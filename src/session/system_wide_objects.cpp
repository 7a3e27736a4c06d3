#include "session/system_wide_objects.h"

#include "session/ipc_wire.h"

namespace kv {

QV::SystemWideActivity& mutableClientActivity() {
    static QV::SystemWideActivity activity("Global\\Kelvarine_XRClient_Unique_Lock");
    return activity;
}

QV::SystemWideActivity& serviceActivity() {
    static QV::SystemWideActivity activity("Global\\Kelvarine_XRService_Unique_Lock");
    return activity;
}

QV::SystemWideMutex* systemWideMutexForPriority(uint32_t priority) {
    switch (priority) {
        case XRIPCPriorityVeryLow: {
            static QV::SystemWideMutex mutex("Global\\Kelvarine_XRClient_VeryLow_Lock");
            return &mutex;
        }
        case XRIPCPriorityLow: {
            static QV::SystemWideMutex mutex("Global\\Kelvarine_XRClient_Low_Lock");
            return &mutex;
        }
        case XRIPCPriorityMid: {
            static QV::SystemWideMutex mutex("Global\\Kelvarine_XRClient_Mid_Lock");
            return &mutex;
        }
        case XRIPCPriorityHigh: {
            static QV::SystemWideMutex mutex("Global\\Kelvarine_XRClient_High_Lock");
            return &mutex;
        }
        default:
            return nullptr;
    }
}

}  // namespace kv
