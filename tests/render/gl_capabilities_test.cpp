#include "render/gl_capabilities.h"

#include <gtest/gtest.h>

#include "gl_test_support.h"

namespace kv {
namespace {

using GLCapabilities = test::GLTest;

// Mesa's llvmpipe serves a 4.5 compatibility context with both extensions.
TEST_F(GLCapabilities, ReadsTheVersionAndWholeExtensionNames) {
    EXPECT_TRUE(glVersionAtLeast(4, 5));
    EXPECT_TRUE(glVersionAtLeast(2, 1));
    EXPECT_FALSE(glVersionAtLeast(4, 99));
    EXPECT_FALSE(glVersionAtLeast(99, 0));
    EXPECT_NE(glVersionText(), "none");

    EXPECT_TRUE(glHasExtension("GL_ARB_copy_image"));
    EXPECT_TRUE(glHasExtension("GL_ARB_direct_state_access"));
    // Only a whole name counts.
    EXPECT_FALSE(glHasExtension("GL_ARB_copy"));
    EXPECT_FALSE(glHasExtension("ARB_copy_image"));
    EXPECT_FALSE(glHasExtension(""));
}

}  // namespace
}  // namespace kv
