/*
 * Defines the out-of-line parts shared by enum holders: the invalid-value placeholder, the
 * destructor and the unknown-name error.
 */
#include "core/config/enum_value.h"

#include "core/config/exception.h"

namespace kv {
namespace EnumValue {

const char* const kInvalidEnumValueName = "ERROR_Invalid__Enum_Value";

BaseHolder::~BaseHolder() = default;

void throwUnknownEnumName(const std::string& name) {
    throwOptionInvalidValue("unknown", name);
}

}  // namespace EnumValue
}  // namespace kv
