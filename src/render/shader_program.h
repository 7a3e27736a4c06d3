#pragma once

#include <cstdint>

namespace kv {

// Builds a program from two GLSL sources behind the "#version 330" prefix (and the header, when
// given, between the prefix and each source), binding each attribute name to its location before
// linking. 0 when a stage does not compile or the program does not link; both logs are printed.
std::uint32_t buildShaderProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                                 const std::int32_t* attributeLocations, const char* const* attributeNames,
                                 const char* header);

// A GLSL program built on first use on the owning context. A failed build leaves program 0 and
// ready set: the shader is not built again and draws nothing useful.
class Shader {
  public:
    Shader() = default;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    // Deletes the program when ready: runs with the owning context current.
    virtual ~Shader();
    virtual void initialise() = 0;

    std::uint32_t program = 0;
    bool ready = false;

  protected:
    // -1 when the program is 0 or the name is not active.
    std::int32_t uniform(const char* name) const;
};

}  // namespace kv
