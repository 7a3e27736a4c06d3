/*
 * Checks how bindDepthFromStereoOptions copies a parsed JSON object into DepthFromStereoOptions.
 * Most tests parse a short text, bind it to fresh options and then look at single fields or at the
 * text of the exception. Together they fix how mistyped values are read, that binding writes as it
 * goes and keeps what it wrote before an error, and that matcher keys count only inside their own
 * group.
 */
#include "passthrough/frontend/depth_from_stereo_option_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/config/exception.h"

namespace norvik {
namespace {

// COMMENTS lets the texts contain comments, which one of the cases uses. A syntax error is
// recorded as a test failure, but the value is still returned and the test goes on.
kv::Json parse(const std::string& text) {
    std::string err;
    kv::Json value = kv::Json::parse(text, err, kv::JsonParse::COMMENTS);
    EXPECT_EQ(err, "") << text;
    return value;
}

// Turns a thrown kv::exception into its message and gives an empty string when nothing was thrown,
// so one comparison covers both the throw and its text.
std::string raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const kv::exception& e) {
        return e.what();
    }
    return "";
}

// Each configuration text applied to default options, and the field it must change.
TEST(DepthFromStereoOptionTree, MembersAreStoredByTheTypedReadingOfTheirOptionsKind) {
    // The field is read as a double so that boolean, integer, enumeration and floating-point
    // options fit into one table.
    struct Case {
        const char* text;
        std::function<double(const DepthFromStereoOptions&)> field;
        double expected;
    };
    const auto rightDepth = [](const DepthFromStereoOptions& o) { return double(o.computeRightDepth); };
    const auto background = [](const DepthFromStereoOptions& o) { return double(o.backgroundProcessing); };
    const auto width = [](const DepthFromStereoOptions& o) { return double(o.maxImageWidth); };
    const auto sigma = [](const DepthFromStereoOptions& o) { return double(o.solverOptions.sigmaSpatial); };
    // A mistyped value is stored as zero, not refused or skipped: the width "112" gives 0 instead
    // of keeping its default. Fractions are cut towards zero, so 112.9 becomes 112 and -3.7
    // becomes -3. For a boolean option the integers 1 and 123456789 count as true, while 1.0,
    // "true" and a negative number give false. computeRightDepth keeps its number, so 2 stays 2.
    const Case cases[] = {
        {R"({"computeRightDepth": true})", rightDepth, 1},
        {R"({"computeRightDepth": 2})", rightDepth, 2},
        {R"({"backgroundProcessing": 1})", background, 1},
        {R"({"backgroundProcessing": 1.0})", background, 0},
        {R"({"backgroundProcessing": "true"})", background, 0},
        {R"({"backgroundProcessing": 123456789})", background, 1},
        {R"({"backgroundProcessing": -123456789})", background, 0},
        {R"({"maxImageWidth": 112.9})", width, 112},
        {R"({"maxImageWidth": -3.7})", width, -3},
        {R"({"maxImageWidth": "112"})", width, 0},
        {R"({"maxImageWidth": false})", width, 0},
        {R"({"maxImageWidth": null})", width, 0},
        {R"({"solver": {"sigmaSpatial": 8}})", sigma, 8},
        {R"({"solver": {"sigmaSpatial": "8"}})", sigma, 0},
        {R"({"solver": {"sigmaSpatial": true}})", sigma, 1},
        {R"({"solver": {"iterations": 7}})",
         [](const DepthFromStereoOptions& o) { return double(o.solverOptions.iterations); }, 7},
        {R"({"sgbm": {"numDisparities": 64}})",
         [](const DepthFromStereoOptions& o) { return double(o.sgbmNumDisparities); }, 64},
        {R"({"bm": {"numDisparities": 48}})",
         [](const DepthFromStereoOptions& o) { return double(o.bmNumDisparities); }, 48},
        {R"({"bm": {"bmBlockSize": 21}})",
         [](const DepthFromStereoOptions& o) { return double(o.bmBlockSize); }, 21},
        {R"({"initialDepthAlgo": "None" /* comment */})",
         [](const DepthFromStereoOptions& o) { return double(o.initialDepthAlgo); }, 0},
        {R"({"postprocessingFilter": "None"})",
         [](const DepthFromStereoOptions& o) { return double(o.postprocessingFilter); }, 0},
        {R"({"sparseDepthCleaningAlgo": "WLSSecondBM"})",
         [](const DepthFromStereoOptions& o) { return double(o.sparseDepthCleaningAlgo); }, 6},
        {R"({"solver": {"temporalConsistentStrategy": "None"}})",
         [](const DepthFromStereoOptions& o) { return double(o.solverOptions.temporalConsistentStrategy); },
         0},
    };
    for (const Case& c : cases) {
        DepthFromStereoOptions o;
        bindDepthFromStereoOptions(o, parse(c.text));
        EXPECT_EQ(c.field(o), c.expected) << c.text;
    }
    // NaN is unequal to itself and cannot go through the table's comparison. It is also the text
    // that a floating-point option does read, where "8" gives 0.
    DepthFromStereoOptions o;
    bindDepthFromStereoOptions(o, parse(R"({"solver": {"sigmaSpatial": "nan"}})"));
    EXPECT_TRUE(std::isnan(o.solverOptions.sigmaSpatial));
}

TEST(DepthFromStereoOptionTree, ValuesThatAreNotObjectsWriteNothing) {
    const char* texts[] = {"{}",     "null",     "5",
                           "[1, 2]", "\"text\"", R"({"sgbm": 4, "bm": "x", "solver": [1]})"};
    for (const char* text : texts) {
        DepthFromStereoOptions o;
        // A value other than the default, so that a reset of the options would be noticed as well
        // as a write. The 112 and 300 below are defaults. The last text shows the same rule for
        // groups whose value is not an object.
        o.sgbmBlockSize = 9;
        bindDepthFromStereoOptions(o, parse(text));
        EXPECT_EQ(o.sgbmBlockSize, 9) << text;
        EXPECT_EQ(o.bmNumDisparities, 112) << text;
        EXPECT_EQ(o.solverOptions.iterations, 300) << text;
    }
}

TEST(DepthFromStereoOptionTree, KeysBeforeAnUnknownKeyAreWrittenAndLaterOnesAreNot) {
    DepthFromStereoOptions o;
    const std::string message = raised([&] {
        // Visited in key order: a, b, c.
        bindDepthFromStereoOptions(
            o, parse(R"({"computeRightDepth": 1, "bogus": 2, "backgroundProcessing": true})"));
    });
    EXPECT_EQ(message, "OptionNotRecognizedException: Option key `bogus' is not supported");
    // Binding does not roll back. backgroundProcessing sorts before bogus and is already stored,
    // while computeRightDepth sorts after it and keeps its default, although it comes first in the
    // text.
    EXPECT_TRUE(o.backgroundProcessing);
    EXPECT_EQ(o.computeRightDepth, 0);

    // The same holds inside a group: bmBlockSize sorts before sgbmP1, so the 5 is stored before
    // the exception leaves.
    DepthFromStereoOptions nested;
    EXPECT_EQ(raised([&] {
                  bindDepthFromStereoOptions(nested, parse(R"({"bm": {"bmBlockSize": 5, "sgbmP1": 3}})"));
              }),
              "OptionNotRecognizedException: Option key `sgbmP1' is not supported");
    EXPECT_EQ(nested.bmBlockSize, 5);
}

TEST(DepthFromStereoOptionTree, SharedMatcherKeysBelongToTheirGroupOnly) {
    using O = DepthFromStereoOptions;
    // Pairs each key with the two fields it can reach, as pointers to members, so one loop can
    // check both directions.
    struct Shared {
        const char* key;
        int32_t O::*sgbm;
        int32_t O::*bm;
    };
    const Shared shared[] = {{"numDisparities", &O::sgbmNumDisparities, &O::bmNumDisparities},
                             {"disp12MaxDiff", &O::sgbmDisp12MaxDiff, &O::bmDisp12MaxDiff},
                             {"speckleWindowSize", &O::sgbmSpeckleWindowSize, &O::bmSpeckleWindowSize},
                             {"speckleRange", &O::sgbmSpeckleRange, &O::bmSpeckleRange},
                             {"uniquenessRatio", &O::sgbmUniquenessRatio, &O::bmUniquenessRatio}};
    const O defaults;
    for (const Shared& s : shared) {
        O inSgbm;
        bindDepthFromStereoOptions(inSgbm,
                                   kv::Json(kv::Json::object{{"sgbm", kv::Json::object{{s.key, 77}}}}));
        EXPECT_EQ(inSgbm.*s.sgbm, 77) << s.key;
        // Comparing with untouched defaults shows that the other group's field of the same key was
        // not written.
        EXPECT_EQ(inSgbm.*s.bm, defaults.*s.bm) << s.key;
        O inBm;
        bindDepthFromStereoOptions(inBm, kv::Json(kv::Json::object{{"bm", kv::Json::object{{s.key, 77}}}}));
        EXPECT_EQ(inBm.*s.bm, 77) << s.key;
        EXPECT_EQ(inBm.*s.sgbm, defaults.*s.sgbm) << s.key;
        // Outside both groups the key would be ambiguous, so it has to raise an error.
        O top;
        EXPECT_NE(raised([&] {
                      bindDepthFromStereoOptions(top, kv::Json(kv::Json::object{{s.key, 77}}));
                  }),
                  "")
            << s.key;
    }
}

TEST(DepthFromStereoOptionTree, AnUnknownEnumerationNameIsAnInvalidValue) {
    DepthFromStereoOptions o;
    // The message names the key as `unknown' and not as postprocessingFilter; only the value in
    // brackets tells which entry was wrong.
    EXPECT_EQ(raised([&] { bindDepthFromStereoOptions(o, parse(R"({"postprocessingFilter": "bm"})")); }),
              "OptionInvalidValueException: The value for option key `unknown' is invalid (bm)");
    EXPECT_EQ(o.postprocessingFilter, 2);
    // An enumeration is given by name only: the number 1 is refused, and the field stays at 0.
    EXPECT_NE(raised([&] { bindDepthFromStereoOptions(o, parse(R"({"renderingType": 1})")); }), "");
    EXPECT_EQ(o.renderingType, 0);
}

TEST(DepthFromStereoOptionTree, DeepDepthParametersMergeIntoAnEarlierObject) {
    DepthFromStereoOptions o;
    bindDepthFromStereoOptions(o, parse(R"({"deepDepthParameters": {"a": {"b": 1, "c": 2}, "keep": 1}})"));
    // Objects are merged at every level here: a.c changes from 2 to 3, a.b and keep survive, and d
    // is added. Replacing the whole of a would lose b.
    bindDepthFromStereoOptions(o, parse(R"({"deepDepthParameters": {"a": {"c": 3}, "d": 4}})"));
    EXPECT_EQ(o.deepDepthParameters, parse(R"({"a": {"b": 1, "c": 3}, "keep": 1, "d": 4})"));
    bindDepthFromStereoOptions(o, parse(R"({"serverAddress": "tcp://127.0.0.1:5555"})"));
    EXPECT_EQ(o.serverAddress, "tcp://127.0.0.1:5555");
}

}  // namespace
}  // namespace norvik
