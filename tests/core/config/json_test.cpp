/*
 * Pins down how the Json type parses, reads, compares and prints values. Most tests go through two
 * helpers, one for text that must parse and one for text that must be refused, and then look at
 * the value or the message. Readings of the wrong kind give false, zero, empty or null and do not
 * raise, which lets lookups be chained without checks. The dump tests compare exact text, so a
 * change of digits, spacing or key order shows up here.
 */
#include "core/config/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <clocale>
#include <limits>

namespace kv {
namespace {

// The error text starts as "stale" so that the comparison with "" also proves that a successful
// parse clears what an earlier call left behind.
Json parseOk(const std::string& text, JsonParse mode = JsonParse::STANDARD) {
    std::string err = "stale";
    Json value = Json::parse(text, err, mode);
    EXPECT_EQ(err, "") << text;
    return value;
}

// Refusal means both a null value and a message. Callers that drop the returned message still get
// these two checks.
std::string parseError(const std::string& text, JsonParse mode = JsonParse::STANDARD) {
    std::string err;
    const Json value = Json::parse(text, err, mode);
    EXPECT_TRUE(value.is_null()) << text;
    EXPECT_FALSE(err.empty()) << text;
    return err;
}

// Readings never convert between strings and numbers, so "12" in quotes has the integer value 0. A
// number held as floating point reads as false even when it is not zero. Its integer value is cut
// toward zero, -2.9 giving -2, and clamped to the range of int, 1e300 giving the maximum.
TEST(Json, TypedReadingsFollowTheValueKind) {
    struct Case {
        const char* text;
        bool b;
        int i;
        double d;
        const char* s;
    };
    const Case cases[] = {
        {"true", true, 1, 1.0, ""},
        {"false", false, 0, 0.0, ""},
        {"7", true, 7, 7.0, ""},
        {"0", false, 0, 0.0, ""},
        {"-12345678", true, -12345678, -12345678.0, ""},
        {"2.9", false, 2, 2.9, ""},
        {"-2.9", false, -2, -2.9, ""},
        {"1e3", false, 1000, 1000.0, ""},
        // Ten characters: a floating-point value, as json11 reads it.
        {"1234567890", false, 1234567890, 1234567890.0, ""},
        {"-123456789", false, -123456789, -123456789.0, ""},
        {"1e300", false, std::numeric_limits<int>::max(), 1e300, ""},
        {"-1e300", false, std::numeric_limits<int>::min(), -1e300, ""},
        {"\"yes\"", false, 0, 0.0, "yes"},
        {"\"12\"", false, 0, 0.0, "12"},
        {"null", false, 0, 0.0, ""},
        {"[1]", false, 0, 0.0, ""},
        {"{\"a\": 1}", false, 0, 0.0, ""},
    };
    for (const Case& c : cases) {
        const Json v = parseOk(c.text);
        EXPECT_EQ(v.bool_value(), c.b) << c.text;
        EXPECT_EQ(v.int_value(), c.i) << c.text;
        EXPECT_EQ(v.number_value(), c.d) << c.text;
        EXPECT_EQ(v.string_value(), c.s) << c.text;
    }
}

// NaN is unequal to itself, so the test copies out the bits and compares those: a quiet NaN with
// its sign bit set. Three spellings count; "Nan" is an ordinary string and reads as 0.
TEST(Json, NanStringsReadAsUnknownNumber) {
    for (const char* text : {"\"NAN\"", "\"NaN\"", "\"nan\""}) {
        const double d = parseOk(text).number_value();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        EXPECT_EQ(bits, 0xFFF8000000000000ull) << text;
        EXPECT_EQ(parseOk(text).int_value(), 0);
    }
    EXPECT_EQ(parseOk("\"Nan\"").number_value(), 0.0);
}

// The limit is the length of the text, minus sign included, not the size of the value: 999999999
// and -99999999 have nine characters and stay integers, while -100000000 has ten and becomes
// floating point although it would fit an int.
TEST(Json, IntegerSortOfParsedNumbers) {
    EXPECT_TRUE(parseOk("999999999").is_integer());
    EXPECT_FALSE(parseOk("1000000000").is_integer());
    EXPECT_TRUE(parseOk("-99999999").is_integer());
    EXPECT_FALSE(parseOk("-100000000").is_integer());
    EXPECT_FALSE(parseOk("1.0").is_integer());
    EXPECT_FALSE(parseOk("18446744073709551616").is_integer());
    // For values built in code the C++ type decides, so 5 and 5.0 differ in kind though they are
    // equal in value.
    EXPECT_TRUE(Json(5).is_integer());
    EXPECT_FALSE(Json(5.0).is_integer());
}

// A missing key, an index past the end and a lookup on the wrong container all yield a null Json,
// which can itself be indexed again. That is why v["nothing"]["path"] needs no check in between.
TEST(Json, MissingMembersAndWrongContainersReadAsNull) {
    const Json v = parseOk(R"({"business": {"path": "/x"}, "list": [1, 2]})");
    EXPECT_EQ(v["business"]["path"].string_value(), "/x");
    EXPECT_TRUE(v["nothing"]["path"].is_null());
    EXPECT_TRUE(v["list"][2].is_null());
    EXPECT_TRUE(v["list"]["key"].is_null());
    EXPECT_TRUE(v[0].is_null());
    EXPECT_TRUE(v["list"].object_items().empty());
    EXPECT_TRUE(v.array_items().empty());
}

TEST(Json, RepeatedKeyKeepsLastValue) {
    EXPECT_EQ(parseOk(R"({"a": 1, "a": 2})")["a"].int_value(), 2);
}

// Each mode accepts what the one before it does: comments come on top of standard JSON, and
// trailing commas on top of comments.
TEST(Json, ParseModesWidenStepByStep) {
    struct Case {
        const char* text;
        bool standard, comments, trailing;
    };
    const Case cases[] = {
        {"[1, 2]", true, true, true},
        {"[1, // one\n 2]", false, true, true},
        {"/* head */ {\"a\": /* mid */ 1}", false, true, true},
        {"[1, 2,]", false, false, true},
        {"{\"a\": 1,\n}", false, false, true},
        {"{\"a\": [1,], \"b\": {\"c\": 2,},}", false, false, true},
        {"[1, /* c */ // d\n ]", false, false, true},
        // Only a comma after a value is dropped.
        {"[,]", false, false, false},
        {"{,}", false, false, false},
        {"[1,,]", false, false, false},
        {"{\"a\":,}", false, false, false},
    };
    // Null stands for refusal here, which works because none of the texts is a plain null.
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(!Json::parse(c.text, err, JsonParse::STANDARD).is_null(), c.standard) << c.text;
        EXPECT_EQ(!Json::parse(c.text, err, JsonParse::COMMENTS).is_null(), c.comments) << c.text;
        EXPECT_EQ(!Json::parse(c.text, err, JsonParse::TRAILING_COMMAS).is_null(), c.trailing) << c.text;
    }
}

// Only the comma after the last 1 may go. In "t" the escaped quote does not end the string; a pass
// that took it for the end would see the following ,} as a trailing comma and change the text.
TEST(Json, TrailingCommaPassLeavesStringsAndCommentsAlone) {
    const Json v =
        parseOk(R"({"s": "a,]", "t": "q\",}", "u": "/*,]*/", /* ,] */ "n": 1,})", JsonParse::TRAILING_COMMAS);
    EXPECT_EQ(v["s"].string_value(), "a,]");
    EXPECT_EQ(v["t"].string_value(), "q\",}");
    EXPECT_EQ(v["u"].string_value(), "/*,]*/");
    EXPECT_EQ(v["n"].int_value(), 1);
}

// A line comment ends at a carriage return or a NUL as well as at a line feed; the comma pass
// must see the same end as the parser, or it drops commas that are needed and keeps trailing ones.
TEST(Json, LineCommentsEndAtEveryLineBreakTheParserKnows) {
    using namespace std::string_literals;
    struct Case {
        // A std::string, because some cases hold a NUL that would cut a C string short.
        std::string text;
        const char* comments;  // the value in comments mode, "" when refused
        const char* trailing;
    };
    const Case cases[] = {
        {"[1, //\r 2]", "[1, 2]", "[1, 2]"},
        {"{\"a\": 1, // x\r \"b\": 2\n}", "{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2}"},
        {"[1, //\r]", "", "[1]"},
        {"[1, //\0 2]"s, "[1, 2]", "[1, 2]"},
        {"[1, //\0]"s, "", "[1]"},
        {"[1 //\0, ]"s, "", "[1]"},
    };
    for (const Case& c : cases) {
        for (const auto& [mode, expected] : {std::make_pair(JsonParse::COMMENTS, c.comments),
                                             std::make_pair(JsonParse::TRAILING_COMMAS, c.trailing)}) {
            std::string err;
            const Json value = Json::parse(c.text, err, mode);
            if (*expected == '\0') {
                EXPECT_TRUE(value.is_null()) << c.text;
            } else {
                EXPECT_EQ(err, "") << c.text;
                // Both sides are dumped, so the spacing of the expected text does not matter.
                EXPECT_EQ(value.dump(), parseOk(expected).dump()) << c.text;
            }
        }
    }
}

TEST(Json, ParseErrors) {
    EXPECT_EQ(parseError(""), "unexpected end of input");
    EXPECT_EQ(parseError("   \n"), "unexpected end of input");
    EXPECT_EQ(parseError("// only\n", JsonParse::COMMENTS), "unexpected end of input");
    EXPECT_EQ(parseError("[1, 2"), "unexpected end of input");
    // The message carries the line of the error, counted from 1: the bad word follows one line
    // feed.
    EXPECT_NE(parseError("{\n\"a\": tru}").find("line 2"), std::string::npos);
    parseError("[1] x");
    parseError("{\"a\" 1}");
    parseError("[1, 2,]", JsonParse::COMMENTS);
    // The explicit length 7 carries the NUL into the string; a raw control character there is
    // refused.
    parseError(std::string("[\"a\0b\"]", 7));
    std::string err;
    EXPECT_TRUE(Json::parse(nullptr, err).is_null());
    EXPECT_EQ(err, "unexpected end of input");
}

// Depth must be checked on the way down: the unclosed brackets report the nesting limit and not
// the end of input, and the balanced ones show that a complete document is refused too. The limit
// has to lie between 150 and 5000 levels.
TEST(Json, DeepNestingIsRefusedNotRecursed) {
    EXPECT_EQ(parseError(std::string(100000, '[')), "exceeded maximum nesting depth");
    EXPECT_EQ(parseError(std::string(5000, '[') + std::string(5000, ']')), "exceeded maximum nesting depth");
    EXPECT_TRUE(parseOk(std::string(150, '[') + std::string(150, ']')).is_array());
}

// Keys come out sorted, objects take a line per member with four spaces a level, and arrays stay
// on one line. An empty object still prints a blank line between its braces. Numbers carry up to
// 25 significant digits, hence the long tail of 0.1. JSON has no NaN or infinity, so both become
// the string "NAN" and the sign of the infinity is lost.
TEST(Json, DumpLayout) {
    const Json v = Json::object{
        {"zeta", Json::array{1, 2.5, "x"}},
        {"alpha", Json::object{{"inner", true}, {"list", Json::array{Json::object{{"k", nullptr}}}}}},
        {"num", 0.1},
        {"big", 1e20},
        {"nan", std::nan("")},
        {"inf", -std::numeric_limits<double>::infinity()},
        {"empty", Json::object{}},
    };
    const char* expected =
        "{\n"
        "    \"alpha\": {\n"
        "        \"inner\": true,\n"
        "        \"list\": [{\n"
        "            \"k\": null\n"
        "        }]\n"
        "    },\n"
        "    \"big\": 100000000000000000000,\n"
        "    \"empty\": {\n"
        "\n"
        "    },\n"
        "    \"inf\": \"NAN\",\n"
        "    \"nan\": \"NAN\",\n"
        "    \"num\": 0.1000000000000000055511151,\n"
        "    \"zeta\": [1, 2.5, \"x\"]\n"
        "}";
    EXPECT_EQ(v.dump(), expected);
    EXPECT_EQ(Json(nullptr).dump(), "null");
    EXPECT_EQ(Json(-42).dump(), "-42");
    EXPECT_EQ(Json(3.0).dump(), "3");
    EXPECT_EQ(Json(Json::array{}).dump(), "[]");
}

TEST(Json, DumpIgnoresTheDecimalSeparatorOfTheLocale) {
    // Copied into a string because a later setlocale call may overwrite the buffer it returned.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma";
    const std::string text = Json(Json::array{2.5, -1e-7}).dump();
    std::string err;
    const Json back = Json::parse("[0.5]", err);
    // The locale belongs to the whole process, so it is put back before the results are checked.
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(text, "[2.5, -9.999999999999999547481118e-08]");
    EXPECT_EQ(back[0].number_value(), 0.5);
}

// U+2028 and U+2029 are escaped, while other UTF-8 such as \xc3\xa9 passes through unchanged. The
// final two bytes are the start of such a separator without its third byte; they must be copied as
// they are, without reading past the end.
TEST(Json, DumpEscapesStrings) {
    const std::string raw =
        std::string("q\"b\\\b\f\n\r\t\x01\x1f") + "\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9" + "\xe2\x80";
    EXPECT_EQ(Json(raw).dump(), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u2028\\u2029\xc3\xa9\xe2\x80\"");
}

// The printed digits suffice to restore a double exactly, so 1e-7 survives the trip, and dumping
// the result again yields identical text.
TEST(Json, DumpedTextReadsBackTheSameValue) {
    const char* text = R"({"a": [1, -2, 3.25, "s\n", true, null, {"b": {}}], "c": 1e-7, "d": "\u00e9"})";
    const Json v = parseOk(text);
    const std::string dumped = v.dump();
    EXPECT_EQ(parseOk(dumped), v);
    EXPECT_EQ(parseOk(dumped).dump(), dumped);
    // An independent reader sees the same document.
    EXPECT_EQ(nlohmann::json::parse(dumped), nlohmann::json::parse(text));
}

// Numbers compare by value across integer and floating point. Values of different kinds are never
// equal in these cases, not even 1 and true, and null sorts before a number.
TEST(Json, ComparisonsAndBuilders) {
    EXPECT_EQ(Json(1), Json(1.0));
    EXPECT_NE(Json(1), Json(true));
    EXPECT_LT(Json(nullptr), Json(0));
    EXPECT_LT(Json("a"), Json("b"));
    const std::map<std::string, int> m{{"x", 1}};
    const std::vector<double> vec{1.5, 2.5};
    EXPECT_EQ(Json(m)["x"].int_value(), 1);
    EXPECT_EQ(Json(vec)[1].number_value(), 2.5);
    EXPECT_EQ(Json(static_cast<const char*>(nullptr)).string_value(), "");
}

}  // namespace
}  // namespace kv
