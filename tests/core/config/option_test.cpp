/*
 * Checks options, which tie a key to a typed variable, and option groups, which apply a JSON
 * object to such options by key. An option writes through the caller's pointer, or into a slot of
 * its own when that pointer is null, so tests look at either the variable or the option. Groups
 * add nesting, mandatory entries and presets: a discriminator names a subgroup whose values are
 * merged in before the other members of the JSON are applied. The bound variables must outlive the
 * options and groups that point to them.
 */
#include "core/config/option.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/config/exception.h"

namespace kv {
namespace {

// An unexpected syntax error is reported here, with its text, instead of showing up later as a
// null value.
Json parse(const std::string& text) {
    std::string err;
    Json value = Json::parse(text, err);
    EXPECT_EQ(err, "") << text;
    return value;
}

// The message of the kv::exception the call raises, or "" when it raises nothing.
std::string raised(const std::function<void()>& call) {
    // Only kv::exception is turned into text; an exception of another type passes through to the
    // test.
    try {
        call();
    } catch (const kv::exception& e) {
        return e.what();
    }
    return "";
}

// Copies the bits out, since a NaN cannot be checked with an ordinary comparison.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The gap between 1 and 7 leaves values such as 5 that have no name, which the enum test uses.
enum class Mode : int32_t { Fast = 0, Slow = 1, Exact = 7 };

const EnumValue::NameMap kModeNames = {{"fast", 0}, {"slow", 1}, {"exact", 7}};

// Every scalar kind set from JSON values of its own and of other kinds.
TEST(Option, ScalarKindsReadValuesOfOtherKindsAsFalseZeroOrEmpty) {
    struct Case {
        OptionType type;
        const char* text;
        double expected;  // numbers and booleans
        const char* expectedString;
    };
    const Case cases[] = {
        {OptionType::Bool, "true", 1, nullptr},
        {OptionType::Bool, "1", 0, nullptr},
        {OptionType::Bool, "\"true\"", 0, nullptr},
        {OptionType::Int, "42", 42, nullptr},
        {OptionType::Int, "-2.7", -2, nullptr},
        {OptionType::Int, "true", 0, nullptr},
        {OptionType::Int, "\"3\"", 0, nullptr},
        {OptionType::Float, "0.1", 0.1f, nullptr},
        {OptionType::Float, "true", 0, nullptr},
        {OptionType::Float, "\"nan\"", 0, nullptr},
        {OptionType::Float, "1e300", INFINITY, nullptr},
        {OptionType::Double, "1e300", 1e300, nullptr},
        {OptionType::Double, "[1]", 0, nullptr},
        {OptionType::String, "\"text\"", 0, "text"},
        {OptionType::String, "5", 0, ""},
        {OptionType::String, "null", 0, ""},
    };
    // The variables start as true, -1 and "before", so a reading of false, zero or empty can only
    // come from an actual write.
    for (const Case& c : cases) {
        bool b = true;
        int32_t i = -1;
        float f = -1;
        double d = -1;
        std::string s = "before";
        Option option;
        switch (c.type) {
            case OptionType::Bool:
                option = makeBoolOption("k", &b, "").option;
                break;
            case OptionType::Int:
                option = makeIntOption("k", &i, "").option;
                break;
            case OptionType::Float:
                option = makeFloatOption("k", &f, "").option;
                break;
            case OptionType::Double:
                option = makeDoubleOption("k", &d, "").option;
                break;
            default:
                option = makeStringOption("k", &s, "").option;
                break;
        }
        // The value goes through the general set(), which picks the conversion from the type the
        // maker function gave the option.
        option.set(parse(c.text));
        switch (c.type) {
            case OptionType::Bool:
                EXPECT_EQ(b, c.expected != 0) << c.text;
                break;
            case OptionType::Int:
                EXPECT_EQ(i, c.expected) << c.text;
                break;
            case OptionType::Float:
                // The table holds doubles, so the expected value is narrowed in the same way as
                // the stored one: 0.1 is compared as 0.1f, and infinity stays infinity.
                EXPECT_EQ(f, float(c.expected)) << c.text;
                break;
            case OptionType::Double:
                EXPECT_EQ(d, c.expected) << c.text;
                break;
            default:
                EXPECT_EQ(s, c.expectedString) << c.text;
                break;
        }
    }
}

// A string item must spell nan, in any mix of cases; other strings raise. Items of other kinds,
// and missing ones, read as 0. The raised message names the key `unknown', not "v".
TEST(Option, Vector3ItemsTakeNanInAnyCaseAndRejectOtherTexts) {
    struct Case {
        const char* text;
        float x, y, z;
        const char* error;
    };
    const float nan = NAN;
    const Case cases[] = {
        {"[1, \"NaN\", 3]", 1, nan, 3, ""},
        {"[\"nAn\", 2.5, -1]", nan, 2.5f, -1, ""},
        {"[1, true, null]", 1, 0, 0, ""},
        {"[4]", 4, 0, 0, ""},  // missing items read as 0
        {"7", 0, 0, 0, ""},
        {"[1, \"x\", 3]", 9, 9, 9,
         "OptionInvalidValueException: The value for option key `unknown' is invalid (x)"},
    };
    for (const Case& c : cases) {
        // The 9s show whether anything was written. For [1, "x", 3] they must all survive: the
        // valid 1 in front may not reach the variable when a later item is refused.
        VL::Vector3<float> v{9, 9, 9};
        Option option = makeVector3fOption("v", &v, "").option;
        EXPECT_EQ(raised([&] { option.set(parse(c.text)); }), c.error) << c.text;
        const float got[3] = {v.x, v.y, v.z};
        const float want[3] = {c.x, c.y, c.z};
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(want[k])) {
                // The bits are fixed as well: a quiet NaN with its sign bit set, the float
                // counterpart of the one number_value() gives.
                EXPECT_EQ(bitsOf(got[k]), 0xFFC00000u) << c.text;
            } else {
                EXPECT_EQ(got[k], want[k]) << c.text;
            }
        }
    }
}

// The first three numbers are angles about X, Y and Z in degrees, the last three the translation.
// X is applied first and Z last, so the matrix is Rz * Ry * Rx; another order gives a different
// rotation for these angles.
TEST(Option, PoseIsEulerDegreesThenTranslation) {
    Affine3x4 pose;
    Option option = makePoseOption("p", &pose, "").option;
    option.set(parse("[10, -20, 30, 1, 2, \"NAN\"]"));

    const double deg = M_PI / 180;
    const Eigen::Matrix3d reference = (Eigen::AngleAxisd(30 * deg, Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(-20 * deg, Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(10 * deg, Eigen::Vector3d::UnitX()))
                                          .toRotationMatrix();
    // The rotation is stored column by column, so row r of column c sits at 3 * c + r, and the
    // translation follows at 9 to 11. The tolerance allows for float storage against a double
    // reference.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(pose.m[3 * c + r], reference(r, c), 1e-6) << r << "," << c;
    EXPECT_EQ(pose.m[9], 1.f);
    EXPECT_EQ(pose.m[10], 2.f);
    EXPECT_TRUE(std::isnan(pose.m[11]));
}

// Objects merge key by key, and an existing object is not overwritten by a scalar or null. Plain
// values are replaced. Arrays of objects merge by position and keep the existing length: one
// element merged with two drops the second, and two merged with one keep their second. An array
// holding a plain value is replaced as a whole, and a non-array on top of an array leaves it
// empty.
TEST(Option, DeepMergeOfJsonValues) {
    struct Case {
        const char* existing;
        const char* incoming;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a": {"b": 1, "c": 2}})", R"({"a": {"c": 3}, "d": 4})", R"({"a": {"b": 1, "c": 3}, "d": 4})"},
        {R"({"a": {"b": 1}})", "5", R"({"a": {"b": 1}})"},
        {R"({"a": {"b": 1}})", R"({"a": 5})", R"({"a": {"b": 1}})"},
        {R"({"a": 1})", "null", R"({"a": 1})"},
        {"3", "5", "5"},
        {"null", R"({"x": 1})", R"({"x": 1})"},
        {"[1, 2]", "5", "[]"},
        {"[]", "[1]", "[1]"},
        {"[1, {\"a\": 1}]", "[7]", "[7]"},
        {R"([{"a": 1}, {"a": 2}])", R"([{"a": 5}])", R"([{"a": 5}, {"a": 2}])"},
        {R"([{"a": 1}])", R"([{"b": 2}, {"c": 3}])", R"([{"a": 1, "b": 2}])"},
        {R"({"a": [1], "n": {"m": [{"k": 1}]}})", R"({"a": [2, 3], "n": {"m": [{"k": 2}]}})",
         R"({"a": [2, 3], "n": {"m": [{"k": 2}]}})"},
    };
    for (const Case& c : cases) {
        // Both sides are dumped, which makes key order and spacing in the table irrelevant.
        EXPECT_EQ(deepMergeJson(parse(c.existing), parse(c.incoming)).dump(), parse(c.expected).dump())
            << c.existing << " + " << c.incoming;
        // A Json option merges the same way into its variable.
        Json variable = parse(c.existing);
        makeJsonOption("j", &variable, "").option.set(parse(c.incoming));
        EXPECT_EQ(variable.dump(), parse(c.expected).dump());
    }
}

// The first value that is not null fixes the kind for good; null leaves the option untyped, so a
// later value can still decide.
TEST(Option, UntypedOptionTakesItsKindFromTheFirstValue) {
    struct Case {
        const char* text;
        OptionType type;
    };
    const Case cases[] = {
        {"1.5", OptionType::Double},      {"true", OptionType::Bool}, {"\"s\"", OptionType::String},
        {"[1]", OptionType::OptionArray}, {"{}", OptionType::Group},  {"null", OptionType::Untyped},
    };
    for (const Case& c : cases) {
        Option option;
        option.set(parse(c.text));
        EXPECT_EQ(option.type, c.type) << c.text;
    }
    Option number;
    number.set(parse("1.5"));
    // The kind stays Double, so the string is read as a number and stores 0.0 over the earlier
    // 1.5.
    number.set(parse("\"kept kind\""));
    EXPECT_EQ(number.type, OptionType::Double);
    EXPECT_EQ(*number.doublePtr, 0.0);

    // An option that became a group owns an empty one, which knows no member.
    Option object;
    EXPECT_EQ(raised([&] { object.set(parse(R"({"m": 1})")); }),
              "OptionNotRecognizedException: Option key `m' is not supported");
}

// The option works on the caller's vector and resizes it to the length of the JSON array. Elements
// that remain keep their kind and binding, so 4.9 lands in the int variable as 4.
TEST(Option, OptionArrayResizesAndKeepsElementKinds) {
    std::vector<Option> elements(3);
    int32_t first = 0;
    elements[0] = makeIntOption("", &first, "").option;
    elements[1] = makeStringOption("", nullptr, "").option;
    elements[2] = makeBoolOption("", nullptr, "").option;
    Option array = makeOptionArrayOption("a", &elements, "").option;

    // Two items for three elements: the Bool at the end is dropped, and the next call has to
    // create a third element anew.
    array.set(parse(R"([4.9, "x"])"));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(elements[1].type, OptionType::String);
    EXPECT_EQ(elements[1].stringValue(), "x");

    array.set(parse(R"([1, "y", true])"));
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[2].type, OptionType::Bool);  // a new element takes the kind of its item
    EXPECT_TRUE(*elements[2].boolPtr);
}

// A copy of a bound option keeps the caller's pointer, so setting the copy changes the shared
// variable. A copy of an option with its own slot needs a separate slot; sharing it would let
// "changed" show up in the original.
TEST(Option, CopiesShareCallerVariablesButNotOwnSlots) {
    int32_t variable = 0;
    Option bound = makeIntOption("k", &variable, "").option;
    Option boundCopy = bound;
    boundCopy.set(parse("5"));
    EXPECT_EQ(variable, 5);

    // A null variable makes the option keep the value itself.
    Option own = makeStringOption("s", nullptr, "").option;
    own.set(parse("\"original\""));
    Option ownCopy = own;
    ownCopy.set(parse("\"changed\""));
    EXPECT_EQ(own.stringValue(), "original");
    EXPECT_EQ(ownCopy.stringValue(), "changed");

    // After a move the option must point at storage it still holds, which the write and read that
    // follow exercise.
    Option moved = std::move(ownCopy);
    moved.set(parse("\"after move\""));
    EXPECT_EQ(moved.stringValue(), "after move");

    // A group option holds its own copy of the group, bound to the same variables.
    OptionGroup inner("inner", {makeIntOption("n", &variable, "")});
    Option groupOption = makeGroupOption("g", inner, "").option;
    Option groupCopy = groupOption;
    // The copied group sits at another address but its member still points to the same variable,
    // so 9 arrives there.
    groupCopy.set(parse(R"({"n": 9})"));
    EXPECT_EQ(variable, 9);
    EXPECT_NE(&groupCopy.groupValue(), &groupOption.groupValue());
}

// Names match exactly, case included. A number has no string value, so 3 is looked up as an empty
// name and the message shows empty parentheses, even though the enum values are numbers. A refused
// name leaves the variable as it was.
TEST(Option, EnumOptionsSetByNameAndRejectOtherNames) {
    Mode mode = Mode::Fast;
    Option option = makeEnumOption("mode", &mode, kModeNames, "").option;
    option.set(parse("\"exact\""));
    EXPECT_EQ(mode, Mode::Exact);
    EXPECT_EQ(option.holder->nameOfValue(), "exact");

    EXPECT_EQ(raised([&] { option.set(parse("\"Exact\"")); }),
              "OptionInvalidValueException: The value for option key `unknown' is invalid (Exact)");
    EXPECT_EQ(raised([&] { option.set(parse("3")); }),
              "OptionInvalidValueException: The value for option key `unknown' is invalid ()");
    EXPECT_EQ(mode, Mode::Exact);

    // The copied option has its own holder, yet that holder is bound to the same variable.
    Option copy = option;
    copy.set(parse("\"slow\""));
    EXPECT_EQ(mode, Mode::Slow);

    // No name maps to 5, so looking up the name gives a fixed placeholder text and does not raise.
    mode = static_cast<Mode>(5);
    EXPECT_EQ(option.holder->nameOfValue(), "ERROR_Invalid__Enum_Value");

    // Without a variable the holder keeps the value itself, and so does its clone.
    EnumValue::Inner<Mode> own(nullptr, kModeNames);
    own.setFromName("slow");
    std::unique_ptr<EnumValue::BaseHolder> clone = own.clone();
    clone->setFromName("exact");
    EXPECT_EQ(own.nameOfValue(), "slow");
    EXPECT_EQ(clone->nameOfValue(), "exact");
}

// The accessors check the kind and raise instead of handing out a reference of the wrong type. A
// discriminator counts as a string here, so its stringValue() works.
TEST(Option, AccessorsOfAnotherKindRaise) {
    Option number = makeIntOption("k", nullptr, "").option;
    EXPECT_EQ(raised([&] { number.stringValue(); }), "Exception");
    EXPECT_EQ(raised([&] { number.jsonValue(); }), "Exception");
    EXPECT_EQ(raised([&] { number.groupValue(); }), "Exception");
    Option text = makeDiscriminatorOption("d", nullptr, "").option;
    EXPECT_EQ(raised([&] { text.stringValue(); }), "");
}

// ---------------------------------------------------------------- groups

struct Settings {
    // The defaults double as markers: a case that expects count 1, nested 0 and scale 1 expects
    // those variables untouched.
    bool flag = false;
    int32_t count = 1;
    std::string label = "default";
    float scale = 1;
    int32_t nested = 0;
};

// The options point into s, so s must outlive the returned group. The local nested group may go
// out of scope, because the group option holds its own copy of it, bound to the same variable.
OptionGroup settingsGroup(Settings& s) {
    OptionGroup nested("nested", {makeIntOption("value", &s.nested, "")});
    return OptionGroup("settings", {
                                       makeBoolOption("flag", &s.flag, "a switch"),
                                       makeIntOption("count", &s.count, "how many"),
                                       makeStringOption("label", &s.label, ""),
                                       makeFloatOption("scale", &s.scale, ""),
                                       makeGroupOption("nested", nested, ""),
                                   });
}

// Null and arrays have no members, so they change nothing and raise nothing. Applying members is
// not atomic: on an unknown key the exception leaves earlier writes in place, so a caller that
// catches it may hold a half-updated set.
TEST(OptionGroup, SetFromJsonFillsBoundVariablesOrRaises) {
    struct Case {
        const char* text;
        bool allowUnknown;
        const char* error;
        int32_t count;
        int32_t nested;
    };
    const Case cases[] = {
        {R"({"count": 3, "nested": {"value": 4}})", false, "", 3, 4},
        {"null", false, "", 1, 0},
        {"[1, 2]", false, "", 1, 0},
        {R"({"foo": 1})", false, "OptionNotRecognizedException: Option key `foo' is not supported", 1, 0},
        {R"({"count": 3, "foo": 1})", true, "", 3, 0},
        // Members are applied in key order; those before the failing one keep their values.
        {R"({"count": 5, "foo": 1, "scale": 2})", false,
         "OptionNotRecognizedException: Option key `foo' is not supported", 5, 0},
        // Nested groups never accept unknown keys.
        {R"({"nested": {"value": 2, "zz": 1}})", true,
         "OptionNotRecognizedException: Option key `zz' is not supported", 1, 2},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case, since a failing case leaves partial writes behind.
        Settings s;
        OptionGroup group = settingsGroup(s);
        EXPECT_EQ(raised([&] { group.setFromJson(parse(c.text), c.allowUnknown); }), c.error) << c.text;
        EXPECT_EQ(s.count, c.count) << c.text;
        EXPECT_EQ(s.nested, c.nested) << c.text;
        // "scale" sorts after "foo", so the 2 given for it is not reached once "foo" has raised.
        EXPECT_EQ(s.scale, 1.f) << c.text;
    }
}

// An option still untyped after the JSON has been applied counts as missing and raises, whatever
// else was set. Giving it 2.5 makes it a Double that holds the value in its own slot.
TEST(OptionGroup, UntypedOptionsAreMandatory) {
    OptionGroup group("g", {makeUntypedOption("k", "no default"), makeIntOption("other", nullptr, "")});
    EXPECT_EQ(raised([&] { group.setFromJson(parse(R"({"other": 1})")); }),
              "OptionMissingValueException: Providing a value for option key `k' is mandatory.");
    EXPECT_EQ(raised([&] { group.setFromJson(parse(R"({"k": 2.5})")); }), "");
    EXPECT_EQ(group.options.at("k").option.type, OptionType::Double);
    EXPECT_EQ(*group.options.at("k").option.doublePtr, 2.5);
}

struct Tuning {
    // This default already names a preset, so "fast" applies even when the JSON does not mention
    // one.
    std::string preset = "fast";
    int32_t iterations = 0;
    Json extra;  // null by default
    float gain = 0;
};

// A component group with presets "fast" and "slow" of its own values.
OptionGroup tuningGroup(Tuning& t) {
    // These options are bound to t, which must therefore outlive the returned group.
    OptionGroup group("tuning", {
                                    makeDiscriminatorOption("preset", &t.preset, ""),
                                    makeIntOption("iterations", &t.iterations, ""),
                                    makeJsonOption("extra", &t.extra, ""),
                                    makeFloatOption("gain", &t.gain, ""),
                                });
    // The null pointers give the preset options slots of their own, and the values written there
    // are what a merge later copies into the component. "fast" has no "extra", so choosing it
    // leaves that variable alone.
    group.subGroups["fast"] = OptionGroup("fast", {makeIntOption("iterations", nullptr, "")});
    *group.subGroups["fast"].options.at("iterations").option.intPtr = 5;
    OptionGroup slow("slow",
                     {makeIntOption("iterations", nullptr, ""), makeJsonOption("extra", nullptr, "")});
    *slow.options.at("iterations").option.intPtr = 50;
    *slow.options.at("extra").option.jsonPtr = parse(R"({"depth": 2})");
    group.subGroups["slow"] = slow;
    return group;
}

// Null brings no members, yet the default preset is still merged, so iterations becomes 5. Naming
// "slow" then gives 50, and the member beside it is applied as usual.
TEST(OptionGroup, DiscriminatorMergesThePresetBeforeOtherMembers) {
    Tuning t;
    OptionGroup group = tuningGroup(t);
    // The group learns the key from its discriminator option; nothing in the helper sets it by
    // hand.
    ASSERT_EQ(group.discriminatorKey, "preset");

    group.setFromJson(parse("null"));
    EXPECT_EQ(t.iterations, 5);

    group.setFromJson(parse(R"({"preset": "slow", "gain": 2})"));
    EXPECT_EQ(t.iterations, 50);
    EXPECT_EQ(t.gain, 2.f);

    // Explicit members win over the preset.
    group.setFromJson(parse(R"({"iterations": 7})"));
    EXPECT_EQ(t.iterations, 7);

    Tuning u;
    OptionGroup other = tuningGroup(u);
    // In key order "gain" would come before "preset". That gain stays 0 shows the discriminator is
    // resolved first, so an unknown preset raises before the other members are applied.
    EXPECT_EQ(raised([&] { other.setFromJson(parse(R"({"gain": 3, "preset": "medium"})")); }),
              "OptionInvalidValueException: The value for option key `preset' is invalid (medium)");
    EXPECT_EQ(u.gain, 0.f);
}

// The preset's JSON value must land in the component's variable, and settings after the merge
// must still reach it, whether the variable held an object or nothing before.
TEST(OptionGroup, MergingAPresetKeepsJsonOptionsBoundToTheComponent) {
    struct Case {
        const char* initial;
        const char* expected;
    };
    const Case cases[] = {
        {"null", R"({"depth": 2, "late": 1})"},
        {R"({"own": 0})", R"({"own": 0, "depth": 2, "late": 1})"},
    };
    // Trace for null: "slow" merges in depth 2, then the second call chooses "fast", which has no
    // "extra", and deep-merges late 1. That gives depth and late; with an initial object, own
    // stays as well.
    for (const Case& c : cases) {
        Tuning t;
        t.extra = parse(c.initial);
        OptionGroup group = tuningGroup(t);
        group.setFromJson(parse(R"({"preset": "slow"})"));
        group.setFromJson(parse(R"({"preset": "fast", "extra": {"late": 1}})"));
        EXPECT_EQ(t.extra.dump(), parse(c.expected).dump()) << c.initial;
        // The address matters as well as the content: an option pointing at another Json could
        // hold the right value while the component never saw it.
        EXPECT_EQ(group.options.at("extra").option.jsonPtr, &t.extra);
    }
}

// Covers what merging does with each kind of entry. The second argument allows unknown keys:
// without it they raise, with it the entry is added to the group. A key present on both sides must
// have the same type unless the existing option is untyped.
TEST(OptionGroup, MergeRules) {
    Settings s;
    OptionGroup group = settingsGroup(s);

    OptionGroup unknown("u", {makeIntOption("missing", nullptr, "")});
    EXPECT_EQ(raised([&] { group.merge(unknown, false); }),
              "OptionNotRecognizedException: Option key `missing' is not supported");
    EXPECT_EQ(raised([&] { group.merge(unknown, true); }), "");
    EXPECT_EQ(group.options.count("missing"), 1u);

    // "count" is an int in the group and a string here, so the merge raises and converts nothing.
    OptionGroup conflicting("c", {makeStringOption("count", nullptr, "")});
    EXPECT_EQ(raised([&] { group.merge(conflicting, false); }), "Exception");

    // Bound options receive the value; nested groups merge member by member.
    OptionGroup values(
        "v", {makeIntOption("count", nullptr, ""),
              makeGroupOption("nested", OptionGroup("n", {makeIntOption("value", nullptr, "")}), "")});
    *values.options.at("count").option.intPtr = 12;
    *values.options.at("nested").option.groupValue().options.at("value").option.intPtr = 13;
    // The values sit in the slots of the incoming options. Merging copies them through the
    // pointers of the existing ones, so 12 and 13 arrive in s and the bindings stay.
    group.merge(values, false);
    EXPECT_EQ(s.count, 12);
    EXPECT_EQ(s.nested, 13);

    // An untyped option is replaced by the incoming entry.
    OptionGroup mandatory("m", {makeUntypedOption("k", "")});
    OptionGroup typed("t", {makeBoolOption("k", nullptr, "described")});
    mandatory.merge(typed, false);
    EXPECT_EQ(mandatory.options.at("k").option.type, OptionType::Bool);
    EXPECT_EQ(mandatory.options.at("k").description, "described");

    // Enums merge by name.
    Mode mine = Mode::Fast;
    Mode theirs = Mode::Exact;
    OptionGroup a("a", {makeEnumOption("mode", &mine, kModeNames, "")});
    OptionGroup b("b", {makeEnumOption("mode", &theirs, kModeNames, "")});
    a.merge(b, false);
    EXPECT_EQ(mine, Mode::Exact);
}

// Two entries with the same key leave one option, the later one, with its binding and description.
// The variable of the earlier entry is no longer reachable through the group, so it stays 0.
TEST(OptionGroup, LaterEntriesReplaceEarlierOnesAndDescriptionsAreKept) {
    int32_t first = 0, second = 0;
    OptionGroup group("g", {makeIntOption("k", &first, "first"), makeIntOption("k", &second, "second")});
    group.setFromJson(parse(R"({"k": 3})"));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 3);
    EXPECT_EQ(group.options.at("k").description, "second");
    EXPECT_EQ(group.name, "g");
}

}  // namespace
}  // namespace kv
