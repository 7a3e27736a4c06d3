/*
 * Checks the bind helpers, which look up a key in a table of variable pointers and write a JSON
 * value through the match. Their result tells whether the key was found, not whether the value had
 * the right kind: a mismatched value still returns true and stores zero, false or something empty.
 * The same locals serve the whole test, so later expectations build on earlier writes.
 */
#include "core/config/json_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kv {
namespace {

TEST(JsonBinding, ConvertsByFieldType) {
    std::int32_t i = -5;
    float f = -5;
    double d = -5;
    bool b = false;
    std::string s = "x";
    Json::object o = {{"old", Json(1)}};
    const JsonBindingTable<std::int32_t> ints = {{"i", &i}};
    const JsonBindingTable<float> floats = {{"f", &f}};
    const JsonBindingTable<double> doubles = {{"d", &d}};
    const JsonBindingTable<bool> bools = {{"b", &b}};
    const JsonBindingTable<std::string> strings = {{"s", &s}};
    const JsonBindingTable<Json::object> objects = {{"o", &o}};

    EXPECT_FALSE(bindJsonInt(ints, "other", Json(3)));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(bindJsonInt(ints, "i", Json(2.9)));
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(bindJsonInt(ints, "i", Json(-2.9)));
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(bindJsonInt(ints, "i", Json("7")));
    EXPECT_EQ(i, 0);
    // The string before this already left 0, so a non-zero start is needed to show that true is
    // stored as 0.
    i = 5;
    EXPECT_TRUE(bindJsonInt(ints, "i", Json(true)));
    EXPECT_EQ(i, 0) << "only numbers have an integer value";
    EXPECT_TRUE(bindJsonFloat(floats, "f", Json(2)));
    EXPECT_EQ(f, 2.0f);
    EXPECT_TRUE(bindJsonFloat(floats, "f", Json(0.1)));
    EXPECT_EQ(f, 0.1f);
    EXPECT_TRUE(bindJsonFloat(floats, "f", Json("1.5")));
    EXPECT_EQ(f, 0.0f);
    EXPECT_TRUE(bindJsonFloat(floats, "f", Json("NaN")));
    EXPECT_EQ(f, 0.0f);
    EXPECT_TRUE(bindJsonDouble(doubles, "d", Json(0.1)));
    EXPECT_EQ(d, 0.1);

    // Here 0.5 binds as true, whereas bool_value() reads a parsed 2.9 as false.
    struct BoolCase {
        Json value;
        bool expected;
    } boolCases[] = {{Json("yes"), false}, {Json(0.5), true},    {Json(0), false},
                     {Json(true), true},   {Json(false), false}, {Json(Json::array{Json(1)}), false},
                     {Json("NaN"), false}};
    for (const BoolCase& c : boolCases) {
        // Starting from the opposite value makes a helper that leaves the variable alone fail.
        b = !c.expected;
        EXPECT_TRUE(bindJsonBool(bools, "b", c.value));
        EXPECT_EQ(b, c.expected) << c.value.dump();
    }

    EXPECT_TRUE(bindJsonString(strings, "s", Json(3)));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(bindJsonString(strings, "s", Json("text")));
    EXPECT_EQ(s, "text");
    // Binding replaces the object instead of merging into it: "old" is gone, so the size is 1, not
    // 2.
    EXPECT_TRUE(bindJsonObject(objects, "o", Json(Json::object{{"new", Json(2)}})));
    EXPECT_EQ(o.size(), 1u);
    EXPECT_EQ(o.count("new"), 1u);
    EXPECT_TRUE(bindJsonObject(objects, "o", Json(4)));
    EXPECT_TRUE(o.empty());
}

}  // namespace
}  // namespace kv
