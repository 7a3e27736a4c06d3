/*
 * Pins formatString to printf conversions and to a silent cut of results that exceed its limit.
 */
#include "core/files/format_string.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(FormatString, FormatsLikePrintf) {
    EXPECT_EQ(formatString("%s-%03d-%.2f", "a", 7, 1.5), "a-007-1.50");
    EXPECT_EQ(formatString("%s", ""), "");
}

TEST(FormatString, OutputIsCutAtTheBufferLimit) {
    const std::string exact(kFormatStringMaxLength, 'x');
    EXPECT_EQ(formatString("%s", exact.c_str()), exact);
    // Of these 40000 characters the last 7233 are dropped, and the caller gets no error.
    const std::string longer(40000, 'y');
    const std::string cut = formatString("%s", longer.c_str());
    EXPECT_EQ(cut.size(), 32767u);
    EXPECT_EQ(cut, longer.substr(0, 32767));
}

}  // namespace
}  // namespace kv
