/*
 * Compiles two GLSL stages, links them into a program and gives Shader its clean-up and uniform
 * lookup. buildShaderProgram runs compileStage for each stage, binds the attribute locations,
 * links, and drops the stage objects whatever the link result. Each failure path deletes what was
 * created so far and returns 0, the value that Shader::uniform and the destructor test for.
 */
#include "render/shader_program.h"

#include <GL/glew.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/files/logging.h"

namespace kv {

namespace {

// GLSL requires #version ahead of everything but blanks and comments, so this goes before the
// optional header.
constexpr const char kPrefix[] = "#version 330\n\n#define WINDOWS\n";

std::string infoLog(GLuint object, bool isProgram) {
    GLint length = 0;
    if (isProgram)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the terminating null, so 1 also means an empty log.
    if (length <= 1) return {};
    std::vector<char> log(static_cast<std::size_t>(length));
    if (isProgram)
        glGetProgramInfoLog(object, length, nullptr, log.data());
    else
        glGetShaderInfoLog(object, length, nullptr, log.data());
    return std::string(log.data());
}

GLuint compileStage(GLenum kind, const char* source, const char* header) {
    const GLuint shader = glCreateShader(kind);
    if (shader == 0) return 0;
    std::string text = kPrefix;
    if (header != nullptr) text += header;
    text += source;
    const char* pointer = text.c_str();
    // Null lengths mark the string as null-terminated. GL copies the text, so the local may go
    // afterwards.
    glShaderSource(shader, 1, &pointer, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) return shader;
    // A stage that does not compile would otherwise fail silently and draw with program 0.
    const std::string log = infoLog(shader, false);
    if (!log.empty()) logMessage(kLogError, "Error compiling shader:\n%s", log.c_str());
    glDeleteShader(shader);
    return 0;
}

}  // namespace

std::uint32_t buildShaderProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                                 const std::int32_t* attributeLocations, const char* const* attributeNames,
                                 const char* header) {
    const GLuint vertex = compileStage(GL_VERTEX_SHADER, vertexSource, header);
    if (vertex == 0) return 0;
    const GLuint fragment = compileStage(GL_FRAGMENT_SHADER, fragmentSource, header);
    if (fragment == 0) {
        glDeleteShader(vertex);
        return 0;
    }
    const GLuint program = glCreateProgram();
    if (program == 0) {
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return 0;
    }
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Locations take effect at the next link, so this has to precede glLinkProgram.
    for (int i = 0; i < attributeCount; ++i)
        glBindAttribLocation(program, static_cast<GLuint>(attributeLocations[i]), attributeNames[i]);
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    // An attached shader is merely flagged by glDeleteShader; detaching first lets it be freed at
    // once. The linked program no longer needs it.
    glDetachShader(program, vertex);
    glDetachShader(program, fragment);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (status == GL_TRUE) return program;
    const std::string log = infoLog(program, true);
    if (!log.empty()) {
        std::printf("Error linking program:\n%s\n", log.c_str());
        std::fflush(stdout);
    }
    glDeleteProgram(program);
    return 0;
}

Shader::~Shader() {
    if (ready && program != 0) glDeleteProgram(program);
}

std::int32_t Shader::uniform(const char* name) const {
    // Querying program 0 would raise a GL error.
    if (program == 0) return -1;
    return glGetUniformLocation(program, name);
}

}  // namespace kv
