#include "session/system_wide_objects.h"

#include "session/ipc_wire.h"

namespace kv {

// The named objects are made on first use and never destroyed: a session that an application
// keeps in a static or a global is destroyed at exit after any static made later than it, and
// its destructor still releases them. The kernel drops what they hold when the process ends.

QV::SystemWideActivity& mutableClientActivity() {
    static QV::SystemWideActivity* activity =
        new QV::SystemWideActivity("Global\\Kelvarine_XRClient_Unique_Lock");
    return *activity;
}

QV::SystemWideActivity& serviceActivity() {
    static QV::SystemWideActivity* activity =
        new QV::SystemWideActivity("Global\\Kelvarine_XRService_Unique_Lock");
    return *activity;
}

QV::SystemWideMutex* systemWideMutexForPriority(uint32_t priority) {
    switch (priority) {
        case XRIPCPriorityVeryLow: {
            static QV::SystemWideMutex* mutex =
                new QV::SystemWideMutex("Global\\Kelvarine_XRClient_VeryLow_Lock");
            return mutex;
        }
        case XRIPCPriorityLow: {
            static QV::SystemWideMutex* mutex =
                new QV::SystemWideMutex("Global\\Kelvarine_XRClient_Low_Lock");
            return mutex;
        }
        case XRIPCPriorityMid: {
            static QV::SystemWideMutex* mutex =
                new QV::SystemWideMutex("Global\\Kelvarine_XRClient_Mid_Lock");
            return mutex;
        }
        case XRIPCPriorityHigh: {
            static QV::SystemWideMutex* mutex =
                new QV::SystemWideMutex("Global\\Kelvarine_XRClient_High_Lock");
            return mutex;
        }
        default:
            return nullptr;
    }
}

}  // namespace kv
