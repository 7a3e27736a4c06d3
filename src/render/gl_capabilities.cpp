/*
 * Answers version and extension questions from the strings and lists the current GL context
 * reports.
 */
#include "render/gl_capabilities.h"

#include <GL/glew.h>

#include <cstdio>
#include <cstring>

namespace kv {

bool glVersionAtLeast(int major, int minor) {
    // GL_MAJOR_VERSION only exists from 3.0; the string is there in every version.
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int haveMajor = 0, haveMinor = 0;
    // A string starting "4.6.0" gives 4 and 6; one that does not start with two numbers counts as
    // too old.
    if (!text || std::sscanf(text, "%d.%d", &haveMajor, &haveMinor) != 2) return false;
    return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

bool glHasExtension(const std::string& name) {
    if (glGetStringi) {
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            const auto* e =
                reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            if (e && name == e) return true;
        }
        // A non-empty indexed list is complete, so the name is absent; a count of 0 falls back to
        // the single string.
        if (count > 0) return false;
    }
    const auto* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!all) return false;
    // Only whole names match: GL_EXT_texture is not found inside GL_EXT_texture3D, because a 3
    // follows it.
    for (const char* p = std::strstr(all, name.c_str()); p; p = std::strstr(p + 1, name.c_str())) {
        const char after = p[name.size()];
        if ((p == all || p[-1] == ' ') && (after == ' ' || after == '\0')) return true;
    }
    return false;
}

std::string glVersionText() {
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return text ? text : "none";
}

}  // namespace kv
