#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/config/json.h"

// Settings readers bind key texts to the fields of their settings record, one table per value
// type, and offer each member of a JSON object to the tables in turn. A binding function answers
// true when its table holds the key, after storing the converted value; false leaves every field.
namespace kv {

template <class T>
using JsonBindingTable = std::unordered_map<std::string, T*>;

// A number truncated toward zero; 0 for other values.
bool bindJsonInt(const JsonBindingTable<std::int32_t>& table, const std::string& key, const Json& value);
// The number narrowed to float; 0 for other values.
bool bindJsonFloat(const JsonBindingTable<float>& table, const std::string& key, const Json& value);
bool bindJsonDouble(const JsonBindingTable<double>& table, const std::string& key, const Json& value);
// Empty for other values.
bool bindJsonString(const JsonBindingTable<std::string>& table, const std::string& key, const Json& value);
// The object's items replace the field's; empty for other values.
bool bindJsonObject(const JsonBindingTable<Json::object>& table, const std::string& key, const Json& value);
// A bool gives its value; anything else is true when its number is non-zero or NaN.
bool bindJsonBool(const JsonBindingTable<bool>& table, const std::string& key, const Json& value);

}  // namespace kv
