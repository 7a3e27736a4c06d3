#include "core/config/exception.h"

namespace kv {

namespace {

// Built by hand rather than through a fixed-size format buffer: keys and reasons come from
// configuration files and must reach the message whole.
[[noreturn]] void throwKind(const char* kind, const std::string& detail) {
    std::string message(kind);
    message += ": ";
    message += detail;
    throw exception(std::move(message));
}

}  // namespace

exception::~exception() = default;

void throwOptionInvalidValue(const std::string& key, const std::string& reason) {
    throwKind("OptionInvalidValueException",
              "The value for option key `" + key + "' is invalid (" + reason + ")");
}

void throwOptionMissingValue(const std::string& key) {
    throwKind("OptionMissingValueException", "Providing a value for option key `" + key + "' is mandatory.");
}

void throwOptionNotRecognized(const std::string& key) {
    throwKind("OptionNotRecognizedException", "Option key `" + key + "' is not supported");
}

void throwBareException() {
    throw exception("Exception");
}

}  // namespace kv
