#include "QV/SystemWideActivity.h"

#include "platform/named_presence.h"

#include <string>

namespace QV {

struct SystemWideActivity::That {
    std::string name;
    kv::platform::NamedPresence presence;
};

SystemWideActivity::SystemWideActivity(const char* name) : that(new That{name ? name : "", {}}) {}

SystemWideActivity::SystemWideActivity(That* record) : that(record) {}

SystemWideActivity::~SystemWideActivity() {
    delete that;
}

bool SystemWideActivity::start() {
    if (that->presence.isHeldHere()) return true;
    that->presence.hold(that->name);
    return that->presence.isHeldHere();
}

void SystemWideActivity::stop() {
    that->presence.drop();
}

bool SystemWideActivity::isRunningInThisProcess() const {
    return that->presence.isHeldHere();
}

bool SystemWideActivity::isRunningInAnotherProcess() const {
    if (that->presence.isHeldHere()) return false;
    return kv::platform::NamedPresence::isHeldAnywhere(that->name);
}

bool SystemWideActivity::isRunningInAnyProcess() const {
    return that->presence.isHeldHere() || kv::platform::NamedPresence::isHeldAnywhere(that->name);
}

}  // namespace QV
