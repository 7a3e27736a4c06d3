#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace kv::platform {

void setCurrentThreadPriority(ThreadPriority priority) {
    static constexpr int kNiceValues[] = {-10, -5, 0, 5, 19};
    const int index = static_cast<int>(priority);
    if (index < 0 || index > 4) return;
    // Linux keeps a nice value per thread; the call fails with EPERM or EACCES when the
    // process may not raise its priority, which leaves the thread as it was.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNiceValues[index]);
}

}  // namespace kv::platform
