/*
 * Checks, through a table of environments, what selectOffscreenPlatformWithoutDisplay leaves in
 * QT_QPA_PLATFORM. Without a display, an unset, xcb or wayland-egl platform becomes offscreen
 * while minimal is kept; with either display variable filled, the platform stays as it was.
 */
#include "sensor/visual/highgui_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../../support/scoped_environment.h"

namespace kv {
namespace {

TEST(HighGuiBackend, OffscreenPlatformIsChosenOnlyWithoutADisplay) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* platform;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "offscreen"}, {"", "", nullptr, "offscreen"},
        {nullptr, nullptr, "xcb", "offscreen"},   {nullptr, nullptr, "wayland-egl", "offscreen"},
        {nullptr, nullptr, "minimal", "minimal"}, {nullptr, nullptr, "offscreen", "offscreen"},
        {":0", nullptr, nullptr, nullptr},        {nullptr, "wayland-0", "xcb", "xcb"},
    };
    for (const Case& c : cases) {
        test::ScopedEnvironment environment;
        auto put = [&](const char* name, const char* value) {
            // A null value unsets the variable while an empty string sets it to nothing. The table
            // tries both, and both count as having no display.
            if (value) {
                environment.set(name, value);
            } else {
                environment.unset(name);
            }
        };
        // Each case writes or unsets all three variables, so nothing from the machine running the
        // test or from the case before decides the result.
        put("DISPLAY", c.display);
        put("WAYLAND_DISPLAY", c.wayland);
        put("QT_QPA_PLATFORM", c.platform);
        selectOffscreenPlatformWithoutDisplay();
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (c.expected) {
            ASSERT_NE(platform, nullptr);
            EXPECT_STREQ(platform, c.expected);
        } else {
            EXPECT_EQ(platform, nullptr);
        }
    }
}

}  // namespace
}  // namespace kv
