#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

// How much beyond standard JSON the parser accepts. Each mode includes the one before it.
enum class JsonParse {
    STANDARD = 0,         // RFC 8259 only
    COMMENTS = 1,         // also "// ..." to the end of the line and "/* ... */"
    TRAILING_COMMAS = 2,  // also a comma right before "]" or "}"
};

// An immutable JSON value with json11's reading rules: asking a value for a kind it is not
// gives 0, false or empty instead of failing, so configuration code can read optional and
// mistyped members without checks. Copies share the underlying value.
//
// Numbers come in two sorts, as json11 parses them: an integer value (written without
// fraction or exponent in at most nine characters, a minus sign included, or built from an
// int) and a floating-point value (everything else, or built from a double).
class Json final {
  public:
    enum Type { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };

    using array = std::vector<Json>;
    using object = std::map<std::string, Json>;

    Json() noexcept;
    Json(std::nullptr_t) noexcept;
    Json(double value);
    Json(int value);
    Json(bool value);
    Json(const std::string& value);
    Json(std::string&& value);
    Json(const char* value);
    Json(const array& values);
    Json(array&& values);
    Json(const object& values);
    Json(object&& values);

    // Any map with string-like keys, and any sequence of convertible values.
    template <class M,
              typename std::enable_if<
                  std::is_constructible<std::string, decltype(std::declval<M>().begin()->first)>::value &&
                      std::is_constructible<Json, decltype(std::declval<M>().begin()->second)>::value,
                  int>::type = 0>
    Json(const M& m) : Json(object(m.begin(), m.end())) {}
    template <class V, typename std::enable_if<
                           std::is_constructible<Json, decltype(*std::declval<V>().begin())>::value &&
                               !std::is_constructible<std::string, V>::value,
                           int>::type = 0>
    Json(const V& v) : Json(array(v.begin(), v.end())) {}

    // A pointer would otherwise silently become a bool.
    Json(void*) = delete;

    Type type() const;
    bool is_null() const { return type() == NUL; }
    bool is_number() const { return type() == NUMBER; }
    bool is_bool() const { return type() == BOOL; }
    bool is_string() const { return type() == STRING; }
    bool is_array() const { return type() == ARRAY; }
    bool is_object() const { return type() == OBJECT; }
    // A number of the integer sort (see above).
    bool is_integer() const;

    // The typed readings:
    //   value            bool          int                    number             string
    //   true / false     true / false  1 / 0                  1.0 / 0.0          empty
    //   integer          != 0          the value              the value          empty
    //   floating point   false         truncated toward zero  the value          empty
    //   string           false         0                      NaN for "NAN",     the text
    //                                                         "NaN", "nan"; 0.0
    //   null, array,     false         0                      0.0                empty
    //   object
    // A floating-point value outside the int range reads as the nearest int; NaN as 0.
    double number_value() const;
    int int_value() const;
    bool bool_value() const;
    const std::string& string_value() const;
    const array& array_items() const;
    const object& object_items() const;

    // Element or member; a null value when out of range, missing or not a container.
    const Json& operator[](std::size_t i) const;
    const Json& operator[](const std::string& key) const;

    // The text in the layout that stored files and cache names depend on: objects one item
    // per line, indented by four spaces per level, keys in ascending byte order; arrays on
    // one line separated by ", "; integers in plain decimal; other finite numbers with
    // "%.25g"; NaN and infinities as the string "NAN". Equal values give equal texts.
    std::string dump() const;
    void dump(std::string& out) const;

    // Parses a whole text. On failure returns null and sets err (the empty text gives
    // "unexpected end of input"); on success err is cleared. Never throws for bad input.
    static Json parse(const std::string& in, std::string& err, JsonParse strategy = JsonParse::STANDARD);
    static Json parse(const char* in, std::string& err, JsonParse strategy = JsonParse::STANDARD);

    // Numbers compare by value whatever their sort; values of different types by type.
    bool operator==(const Json& rhs) const;
    bool operator<(const Json& rhs) const;
    bool operator!=(const Json& rhs) const { return !(*this == rhs); }
    bool operator<=(const Json& rhs) const { return !(rhs < *this); }
    bool operator>(const Json& rhs) const { return rhs < *this; }
    bool operator>=(const Json& rhs) const { return !(*this < rhs); }

    struct Value;

  private:
    explicit Json(std::shared_ptr<const Value> value) noexcept;
    void dumpIndented(std::string& out, const std::string& indent) const;

    std::shared_ptr<const Value> m_value;
};

}  // namespace kv
