#include "QV/SystemWideActivity.h"

#include "platform/named_presence.h"

#include <mutex>
#include <string>

namespace QV {

struct SystemWideActivity::That {
    std::string name;
    // The client's watchdog stops the activity on its own thread while the session may start it
    // again on another: the handle is changed and read under this lock.
    std::mutex handleLock;
    kv::platform::NamedPresence presence;
};

SystemWideActivity::SystemWideActivity(const char* name) : that(new That) {
    that->name = name ? name : "";
}

SystemWideActivity::SystemWideActivity(That* record) : that(record) {}

SystemWideActivity::~SystemWideActivity() {
    delete that;
}

bool SystemWideActivity::start() {
    std::lock_guard<std::mutex> guard(that->handleLock);
    if (that->presence.isHeldHere()) return true;
    that->presence.hold(that->name);
    return that->presence.isHeldHere();
}

void SystemWideActivity::stop() {
    std::lock_guard<std::mutex> guard(that->handleLock);
    that->presence.drop();
}

bool SystemWideActivity::isRunningInThisProcess() const {
    std::lock_guard<std::mutex> guard(that->handleLock);
    return that->presence.isHeldHere();
}

bool SystemWideActivity::isRunningInAnotherProcess() const {
    std::lock_guard<std::mutex> guard(that->handleLock);
    if (that->presence.isHeldHere()) return false;
    return kv::platform::NamedPresence::isHeldAnywhere(that->name);
}

bool SystemWideActivity::isRunningInAnyProcess() const {
    std::lock_guard<std::mutex> guard(that->handleLock);
    return that->presence.isHeldHere() || kv::platform::NamedPresence::isHeldAnywhere(that->name);
}

}  // namespace QV
