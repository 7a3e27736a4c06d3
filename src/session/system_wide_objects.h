#pragma once

#include <cstdint>

#include "QV/SystemWideActivity.h"
#include "QV/SystemWideMutex.h"

namespace kv {

// The presence a client process holds while it is connected to the tracking service.
QV::SystemWideActivity& mutableClientActivity();
// The presence the tracking service holds while it runs.
QV::SystemWideActivity& serviceActivity();
// The machine-wide mutex of a channel priority (2 to 5); null for any other code.
QV::SystemWideMutex* systemWideMutexForPriority(uint32_t priority);

}  // namespace kv
