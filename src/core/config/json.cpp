/*
 * Parses, holds and writes JSON values as trees of shared read-only nodes. Parsing can first blank
 * trailing commas, then feeds the text to nlohmann's SAX parser, whose events TreeBuilder
 * assembles into a Json; a failure comes back as a message in err together with a null value. A
 * node is filled in before a Json points to it and stays const from then on, so copies can share
 * it. Reading a value as a kind it cannot convert to, or a missing element, gives zero, false or a
 * static empty or null value instead of an error.
 */
#include "core/config/json.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace kv {

// One node of the tree. type says which of the other fields counts; the rest keep their defaults.
// A NUMBER of the integer sort fills both intValue and number.
struct Json::Value {
    Type type = NUL;
    bool integer = false;  // a number of the integer sort; then intValue holds it exactly
    int intValue = 0;
    double number = 0.0;
    bool boolean = false;
    std::string text;
    array items;
    object members;
};

namespace {

using Value = Json::Value;

const std::shared_ptr<const Value>& nullValue() {
    static const std::shared_ptr<const Value> v = std::make_shared<const Value>();
    return v;
}

// Failed lookups return a reference to this object, so it has to outlive the call; the empty
// string, array and object below are static for the same reason.
const Json& nullJson() {
    static const Json j;
    return j;
}

const std::string& emptyString() {
    static const std::string s;
    return s;
}

const Json::array& emptyArray() {
    static const Json::array a;
    return a;
}

const Json::object& emptyObject() {
    static const Json::object o;
    return o;
}

double unknownNumber() {
    // Sign bit set: the project's "unknown" quiet NaN.
    return -std::numeric_limits<double>::quiet_NaN();
}

// The integer sort holds what json11 reads with atoi: at most nine characters, sign included.
bool fitsIntegerSort(std::int64_t v) {
    // Nine characters allow 999999999 but, with the minus sign, only eight digits below zero:
    // -99999999 stays an integer, -100000000 becomes a double.
    return v >= -99999999 && v <= 999999999;
}

int truncatedToInt(double v) {
    // Converting a NaN or an out-of-range double to int is undefined in C++, so NaN gives 0 and
    // large values stick at the limits: 3e9 gives 2147483647, while -3.9 just loses its fraction
    // and gives -3.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Builds the tree from nlohmann's event stream, so that numbers keep the sort their text had
// and nesting is bounded before anything deep is built.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Counts the containers open at once: the 200th nested one is accepted, the 201st stops the
    // parse. This also bounds the recursion when a parsed tree is dumped, compared or destroyed.
    static constexpr std::size_t kMaxDepth = 200;

    Json root;
    std::string error;

    bool null() override { return add(Json()); }
    bool boolean(bool val) override { return add(Json(val)); }
    bool number_integer(number_integer_t val) override { return addInteger(val); }
    bool number_unsigned(number_unsigned_t val) override {
        // Compared while still unsigned, because a value above the int64 range would turn negative
        // in the cast.
        if (val <= 999999999u) return addInteger(static_cast<std::int64_t>(val));
        return add(Json(static_cast<double>(val)));
    }
    // A number written with a fraction or an exponent stays a double even when it is whole: 1.0
    // and 1e3 are not of the integer sort.
    bool number_float(number_float_t val, const string_t&) override { return add(Json(val)); }
    bool string(string_t& val) override { return add(Json(std::move(val))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(true); }
    // Keys arrive only inside an open object, so the stack is not empty here. The key waits in the
    // frame until add() receives its value.
    bool key(string_t& val) override {
        stack_.back().key = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        if (what.find("unexpected end of input") != std::string::npos) {
            error = "unexpected end of input";
        } else {
            // Drop nlohmann's "[json.exception.parse_error.101] " prefix; the rest names the
            // line and column.
            const std::size_t close = what.find("] ");
            error = close == std::string::npos ? what : what.substr(close + 2);
        }
        return false;
    }

  private:
    struct Frame {
        bool isObject = false;
        Json::array items;
        Json::object members;
        std::string key;
    };
    std::vector<Frame> stack_;

    bool addInteger(std::int64_t v) {
        if (fitsIntegerSort(v)) return add(Json(static_cast<int>(v)));
        return add(Json(static_cast<double>(v)));
    }
    bool add(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
        } else if (stack_.back().isObject) {
            // A repeated key keeps its last value.
            stack_.back().members[std::move(stack_.back().key)] = std::move(v);
        } else {
            stack_.back().items.push_back(std::move(v));
        }
        return true;
    }
    bool open(bool isObject) {
        if (stack_.size() >= kMaxDepth) {
            error = "exceeded maximum nesting depth";
            return false;
        }
        stack_.emplace_back();
        stack_.back().isObject = isObject;
        return true;
    }
    bool close() {
        // The frame has to leave the stack before add() runs, because the finished container
        // belongs to the one around it. For [[1]] the inner close adds [1] to the outer frame, and
        // the outer close sets root.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.isObject) return add(Json(std::move(frame.members)));
        return add(Json(std::move(frame.items)));
    }
};

bool isJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Position after a comment starting at i, or i when there is none there.
std::size_t skipComment(const std::string& in, std::size_t i) {
    if (in[i] != '/' || i + 1 >= in.size()) return i;
    if (in[i + 1] == '/') {
        // Ends where nlohmann ends a line comment, past the character that ends it: a NUL is no
        // whitespace, and left in place it would hide the value before a following comma.
        static const char kLineEnds[] = {'\n', '\r', '\0'};
        const std::size_t end = in.find_first_of(kLineEnds, i + 2, sizeof kLineEnds);
        return end == std::string::npos ? in.size() : end + 1;
    }
    if (in[i + 1] == '*') {
        // The search starts past the opening, so its star cannot also serve as the closing one. An
        // unclosed comment takes up the rest of the text.
        const std::size_t end = in.find("*/", i + 2);
        return end == std::string::npos ? in.size() : end + 2;
    }
    return i;
}

// Blanks out every comma that follows a value and comes right before "]" or "}" (with only
// whitespace and comments between), leaving strings and comments alone. Blanking rather
// than removing keeps the line and column of later parse errors.
std::string blankTrailingCommas(std::string in) {
    char previous = 0;  // last significant character outside strings and comments
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '"') {
            // A backslash is stepped over together with the character behind it, so an escaped
            // quote does not end the string. In an unterminated string i can pass the end, which
            // the loop conditions allow for.
            ++i;
            while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
            ++i;
            previous = '"';
            continue;
        }
        const std::size_t afterComment = skipComment(in, i);
        if (afterComment != i) {
            i = afterComment;
            continue;
        }
        // A comma with no value before it stays, for the parser to reject: in "[,]" and "[1,,]"
        // nothing is blanked.
        if (c == ',' && previous != 0 && previous != '[' && previous != '{' && previous != ',' &&
            previous != ':') {
            std::size_t j = i + 1;
            while (j < in.size()) {
                if (isJsonWhitespace(in[j])) {
                    ++j;
                    continue;
                }
                const std::size_t next = skipComment(in, j);
                if (next == j) break;
                j = next;
            }
            if (j < in.size() && (in[j] == ']' || in[j] == '}')) {
                // "[1, ]" becomes "[1  ]". previous keeps the value's last character, as if the
                // comma had not been there.
                in[i] = ' ';
                ++i;
                continue;
            }
        }
        if (!isJsonWhitespace(c)) previous = c;
        ++i;
    }
    return in;
}

void dumpString(const std::string& value, std::string& out) {
    out += '"';
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = value[i];
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else if (ch == '\b') {
            out += "\\b";
        } else if (ch == '\f') {
            out += "\\f";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (u <= 0x1f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else if (u == 0xe2 && i + 2 < n && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 are valid in JSON but end lines in JavaScript.
            out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            // With the loop's own increment this passes all three bytes of the sequence.
            i += 2;
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

// value must not be null: the accessors dereference m_value without a check.
Json::Json(std::shared_ptr<const Value> value) noexcept : m_value(std::move(value)) {}

Json::Json() noexcept : m_value(nullValue()) {}
Json::Json(std::nullptr_t) noexcept : m_value(nullValue()) {}

Json::Json(double value) {
    auto v = std::make_shared<Value>();
    v->type = NUMBER;
    v->number = value;
    m_value = std::move(v);
}

// Keeps the value in both forms. The comparisons use number, so Json(1) equals Json(1.0).
Json::Json(int value) {
    auto v = std::make_shared<Value>();
    v->type = NUMBER;
    v->integer = true;
    v->intValue = value;
    v->number = value;
    m_value = std::move(v);
}

Json::Json(bool value) {
    auto v = std::make_shared<Value>();
    v->type = BOOL;
    v->boolean = value;
    m_value = std::move(v);
}

Json::Json(const std::string& value) : Json(std::string(value)) {}

Json::Json(std::string&& value) {
    auto v = std::make_shared<Value>();
    v->type = STRING;
    v->text = std::move(value);
    m_value = std::move(v);
}

// A null pointer gives a STRING value, not a null one; building a std::string from it directly
// would be undefined.
Json::Json(const char* value) : Json(std::string(value != nullptr ? value : "")) {}

Json::Json(const array& values) : Json(array(values)) {}

Json::Json(array&& values) {
    auto v = std::make_shared<Value>();
    v->type = ARRAY;
    v->items = std::move(values);
    m_value = std::move(v);
}

Json::Json(const object& values) : Json(object(values)) {}

Json::Json(object&& values) {
    auto v = std::make_shared<Value>();
    v->type = OBJECT;
    v->members = std::move(values);
    m_value = std::move(v);
}

Json::Type Json::type() const {
    return m_value->type;
}

bool Json::is_integer() const {
    return m_value->type == NUMBER && m_value->integer;
}

double Json::number_value() const {
    const Value& v = *m_value;
    switch (v.type) {
        case NUMBER:
            return v.number;
        case BOOL:
            return v.boolean ? 1.0 : 0.0;
        case STRING:
            // Reads back what dump writes for a number that is not finite. Other strings are not
            // converted: "1.5" gives 0.
            if (v.text == "NAN" || v.text == "NaN" || v.text == "nan") return unknownNumber();
            return 0.0;
        default:
            return 0.0;
    }
}

int Json::int_value() const {
    const Value& v = *m_value;
    switch (v.type) {
        case NUMBER:
            // A double is cut towards zero and limited to the int range, so 3000000000 in a file
            // reads as 2147483647.
            return v.integer ? v.intValue : truncatedToInt(v.number);
        case BOOL:
            return v.boolean ? 1 : 0;
        default:
            return 0;
    }
}

// Only a true bool or a nonzero number of the integer sort gives true: 1 does, 1.0 and "true" do
// not.
bool Json::bool_value() const {
    const Value& v = *m_value;
    if (v.type == BOOL) return v.boolean;
    if (v.type == NUMBER && v.integer) return v.intValue != 0;
    return false;
}

// For a STRING the reference points into the shared node, so it must not be used after the last
// Json holding that node is gone.
const std::string& Json::string_value() const {
    return m_value->type == STRING ? m_value->text : emptyString();
}

const Json::array& Json::array_items() const {
    return m_value->type == ARRAY ? m_value->items : emptyArray();
}

const Json::object& Json::object_items() const {
    return m_value->type == OBJECT ? m_value->members : emptyObject();
}

// Any miss, including a value that is not an array, gives the static null Json, so lookups can be
// chained without checks between them.
const Json& Json::operator[](std::size_t i) const {
    const array& items = array_items();
    return i < items.size() ? items[i] : nullJson();
}

const Json& Json::operator[](const std::string& key) const {
    const object& members = object_items();
    const auto it = members.find(key);
    return it != members.end() ? it->second : nullJson();
}

std::string Json::dump() const {
    std::string out;
    dump(out);
    return out;
}

void Json::dump(std::string& out) const {
    dumpIndented(out, std::string());
}

void Json::dumpIndented(std::string& out, const std::string& indent) const {
    const Value& v = *m_value;
    switch (v.type) {
        case NUL:
            out += "null";
            break;
        case BOOL:
            out += v.boolean ? "true" : "false";
            break;
        case NUMBER: {
            char buf[64];
            if (v.integer) {
                std::snprintf(buf, sizeof buf, "%d", v.intValue);
                out += buf;
            } else if (std::isfinite(v.number)) {
                // More than the 17 digits a double needs to be read back exactly. %g drops a zero
                // fraction, so 2.0 is written as 2 and parsed again as a number of the integer
                // sort.
                std::snprintf(buf, sizeof buf, "%.25g", v.number);
                // snprintf follows the C locale, which a GUI toolkit in the same process may
                // have switched to a decimal comma; the text must not depend on it.
                for (char* c = buf; *c != '\0'; ++c) {
                    if (!std::isdigit(static_cast<unsigned char>(*c)) && *c != '-' && *c != '+' && *c != 'e')
                        *c = '.';
                }
                out += buf;
            } else {
                // JSON has no literal for NaN or infinity. number_value() turns this string back
                // into NaN, but the parsed value is a STRING and an infinity is no longer told
                // from a NaN.
                out += "\"NAN\"";
            }
            break;
        }
        case STRING:
            dumpString(v.text, out);
            break;
        case ARRAY: {
            out += "[";
            bool first = true;
            for (const Json& item : v.items) {
                if (!first) out += ", ";
                item.dumpIndented(out, indent);
                first = false;
            }
            out += "]";
            break;
        }
        case OBJECT: {
            // Members sit four spaces deeper than the closing brace, which returns to the caller's
            // indent. An empty object still gets both line breaks, leaving a blank line between
            // its braces.
            const std::string inner = indent + "    ";
            out += "{\n";
            bool first = true;
            for (const auto& member : v.members) {
                if (!first) out += ",\n";
                out += inner;
                dumpString(member.first, out);
                out += ": ";
                member.second.dumpIndented(out, inner);
                first = false;
            }
            out += "\n";
            out += indent;
            out += "}";
            break;
        }
    }
}

Json Json::parse(const char* in, std::string& err, JsonParse strategy) {
    return parse(std::string(in != nullptr ? in : ""), err, strategy);
}

// A null result alone does not mean failure, since the text null parses to it too; err tells them
// apart, as success clears it.
Json Json::parse(const std::string& in, std::string& err, JsonParse strategy) {
    try {
        TreeBuilder builder;
        const bool comments = strategy != JsonParse::STANDARD;
        bool ok;
        // The comma pass steps over comments and leaves them in the text, so the parser must still
        // be told to ignore them. The argument true makes it reject anything after the value.
        if (strategy == JsonParse::TRAILING_COMMAS) {
            ok = nlohmann::json::sax_parse(blankTrailingCommas(in), &builder,
                                           nlohmann::json::input_format_t::json, true, comments);
        } else {
            ok =
                nlohmann::json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, true, comments);
        }
        if (!ok) {
            err = builder.error.empty() ? std::string("invalid JSON") : builder.error;
            return Json();
        }
        err.clear();
        return builder.root;
    } catch (const std::exception& e) {
        err = e.what();
        return Json();
    }
}

bool Json::operator==(const Json& rhs) const {
    const Value& a = *m_value;
    const Value& b = *rhs.m_value;
    // A shared node equals itself without a walk through it. This also makes a NaN equal to its
    // own copies, though two separate NaN nodes differ.
    if (&a == &b) return true;
    if (a.type != b.type) return false;
    switch (a.type) {
        case NUL:
            return true;
        case NUMBER:
            return a.number == b.number;
        case BOOL:
            return a.boolean == b.boolean;
        case STRING:
            return a.text == b.text;
        case ARRAY:
            return a.items == b.items;
        case OBJECT:
            return a.members == b.members;
    }
    return false;
}

bool Json::operator<(const Json& rhs) const {
    const Value& a = *m_value;
    const Value& b = *rhs.m_value;
    if (&a == &b) return false;
    // Values of different types rank by the order of the Type enumerators, whatever they contain.
    if (a.type != b.type) return a.type < b.type;
    switch (a.type) {
        case NUL:
            return false;
        case NUMBER:
            return a.number < b.number;
        case BOOL:
            return a.boolean < b.boolean;
        case STRING:
            return a.text < b.text;
        case ARRAY:
            // The first differing item decides, and an array that begins another comes before it:
            // [1, 2] is less than [1, 2, 0].
            return a.items < b.items;
        case OBJECT:
            return a.members < b.members;
    }
    return false;
}

}  // namespace kv
