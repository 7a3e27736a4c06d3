/*
 * Converts JSON values and stores them through field pointers kept in per-type tables. Each public
 * function passes its own conversion to one shared lookup, which runs it only when the key is in
 * the table. The conversions then decide what a value of another kind leaves in the field.
 */
#include "core/config/json_binding.h"

#include <cmath>

namespace kv {

namespace {

// The pointer found is written without a null check, so a table must map its keys to live fields.
template <class T, class Convert>
bool bind(const JsonBindingTable<T>& table, const std::string& key, const Json& value, Convert convert) {
    auto found = table.find(key);
    if (found == table.end()) return false;
    *found->second = convert(value);
    return true;
}

// The facade reads bools and some strings as numbers; these bindings take numbers only.
double numberOnly(const Json& v) {
    return v.is_number() ? v.number_value() : 0.0;
}

}  // namespace

bool bindJsonInt(const JsonBindingTable<std::int32_t>& table, const std::string& key, const Json& value) {
    // The kind is tested first because int_value would read true as 1, while this binding stores 0
    // for it.
    return bind(table, key, value,
                [](const Json& v) { return static_cast<std::int32_t>(v.is_number() ? v.int_value() : 0); });
}

bool bindJsonFloat(const JsonBindingTable<float>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return static_cast<float>(numberOnly(v)); });
}

bool bindJsonDouble(const JsonBindingTable<double>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return numberOnly(v); });
}

bool bindJsonString(const JsonBindingTable<std::string>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return v.string_value(); });
}

bool bindJsonObject(const JsonBindingTable<Json::object>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) { return v.object_items(); });
}

bool bindJsonBool(const JsonBindingTable<bool>& table, const std::string& key, const Json& value) {
    return bind(table, key, value, [](const Json& v) {
        // Bools need their own branch: numberOnly gives 0.0 for them, so true would be stored as
        // false.
        if (v.is_bool()) return v.bool_value();
        const double number = numberOnly(v);
        return number != 0.0 || std::isnan(number);
    });
}

}  // namespace kv
