#pragma once

#include "VL/Export.h"

namespace QV {

// The service end of the channel. The tracking service is a separate program; the library
// only carries this class so that both ends share one interface.
class VL_EXPORT XRIPCServer {
  public:
    struct That;

    explicit XRIPCServer(That* record);

  private:
    void* reserved;
    That* that;
};

}  // namespace QV
