#pragma once

#include "VL/Export.h"

namespace VL {

// A sensor connected to the headset: three texts (NUL-terminated) and two flags. A new record has
// empty texts and both flags clear.
class VL_EXPORT ConnectedSensorInfo {
  public:
    static constexpr int kTextSize = 256;

    ConnectedSensorInfo();

    char name[kTextSize];
    char serialNumber[kTextSize];
    char firmwareVersion[kTextSize];
    bool connected;
    bool streaming;
};

}  // namespace VL
