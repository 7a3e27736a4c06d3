#include "VL/ConnectedSensorInfo.h"

#include <cstring>

namespace VL {

// The texts are cleared too, so a record that is never filled reads as empty, not as stack bytes.
ConnectedSensorInfo::ConnectedSensorInfo() : connected(false), streaming(false) {
    std::memset(name, 0, sizeof name);
    std::memset(serialNumber, 0, sizeof serialNumber);
    std::memset(firmwareVersion, 0, sizeof firmwareVersion);
}

}  // namespace VL
