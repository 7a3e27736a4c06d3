/*
 * Checks that the session settings path is a plain file path in the resolved documents folder,
 * with no bracketed token left in it.
 */
#include "core/files/session_settings_path.h"

#include <gtest/gtest.h>

#include "VL/SmartPath.h"

namespace kv {
namespace {

TEST(SessionSettingsPath, IsTheDocumentsFolderResolvedAtLoad) {
    EXPECT_EQ(sessionSettingsPath(), VL::resolveSmartPath("[AppDocuments]/CaptureSessionSettings.json"));
    EXPECT_NE(sessionSettingsPath().find("/CaptureSessionSettings.json"), std::string::npos);
    EXPECT_EQ(sessionSettingsPath().find('['), std::string::npos);
}

}  // namespace
}  // namespace kv
