#pragma once

#include "VL/Export.h"

namespace QV {

// A named mark that a process holds while it does something; other processes test whether
// it is held. The mark goes when its holder stops or ends, crashed or not.
class VL_EXPORT SystemWideActivity {
  public:
    struct That;

    explicit SystemWideActivity(const char* name);
    explicit SystemWideActivity(That* record);
    ~SystemWideActivity();
    SystemWideActivity(const SystemWideActivity&) = delete;
    SystemWideActivity& operator=(const SystemWideActivity&) = delete;

    // Holds the activity (also when another process holds it too); true while it is held here.
    bool start();
    void stop();

    bool isRunningInThisProcess() const;
    // False whenever this process holds it, whatever other processes do.
    bool isRunningInAnotherProcess() const;
    bool isRunningInAnyProcess() const;

  private:
    That* that;
};

}  // namespace QV
