/*
 * Copies a JSON value into the variable that a table lists under a key, converting it to the
 * variable's type on the way. The typed functions differ only in the conversion they hand to bind.
 */
#include "roomlayout/json_binding.h"

#include <cmath>

namespace kv {

namespace {

template <class T, class Convert>
bool bind(const JsonBindingTable<T>& table, const std::string& key, const Json& value, Convert convert) {
    auto found = table.find(key);
    // An unknown key writes nothing. A result of true means that the key was found, not that the
    // value had the expected type.
    if (found == table.end()) return false;
    *found->second = convert(value);
    return true;
}

}  // namespace

bool bindJsonInt(const JsonBindingTable<std::int32_t>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return static_cast<std::int32_t>(v.int_value()); });
}

bool bindJsonFloat(const JsonBindingTable<float>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return static_cast<float>(v.number_value()); });
}

bool bindJsonDouble(const JsonBindingTable<double>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return v.number_value(); });
}

bool bindJsonString(const JsonBindingTable<std::string>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return v.string_value(); });
}

bool bindJsonObject(const JsonBindingTable<Json::object>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return v.object_items(); });
}

bool bindJsonBool(const JsonBindingTable<bool>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) {
        // A value that is not a boolean is judged by its number: 2 gives true, 0 gives false and
        // NaN gives true.
        if (v.is_bool()) return v.bool_value();
        const double number = v.number_value();
        return number != 0.0 || std::isnan(number);
    });
}

}  // namespace kv
