#pragma once

#include <string>

#include "platform/named_object.h"

namespace kv::platform {

// A named marker that a process holds while it does something; the system drops it at once
// when the holder ends, crashed or not. Holding it opens it when another process holds it too.
class NamedPresence {
  public:
    bool hold(const std::string& name) {
        bool existed = false;
        return object_.create(name, ObjectKind::Presence, 0, nullptr, existed);
    }
    void drop() { object_.close(); }
    bool isHeldHere() const { return object_.isOpen(); }

    // Whether any handle anywhere holds the marker (the test another process makes).
    static bool isHeldAnywhere(const std::string& name) {
        return NamedObject::isHeld(name, ObjectKind::Presence);
    }

  private:
    NamedObject object_;
};

}  // namespace kv::platform
