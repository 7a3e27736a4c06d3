/*
 * Builds the shader programs on a real context and checks the values their bind calls send. A
 * shader object costs nothing until initialise compiles and links it and sets ready; after that
 * its program must be made current before bind, since uniforms go to the program in use. The
 * library owns its shaders and deletes their programs when it goes. The shared builder is also
 * tested alone: both stages receive an optional header, compile errors go to the log, link errors
 * to standard output, and failure returns 0.
 */
#include "render/shader_family.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../support/log_recorder.h"
#include "gl_test_support.h"
#include "render/shader_program.h"
#include "render/warp_mesh_shader.h"

namespace kv {
namespace {

using ShaderTest = test::GLTest;

TEST_F(ShaderTest, EveryProgramOfTheFamilyCompilesAndLinks) {
    auto library = std::make_unique<ShaderLibrary>();
    WarpMeshShader warp;
    CheckerboardPlaneOverlayShader withoutAntialiasing;
    // Set before initialise, because that call builds the program; a separate object is used so
    // that both settings get compiled.
    withoutAntialiasing.antialiasing = false;
    ShaderLibrary& l = *library;
    // Holds plain pointers into the library and the two local shaders, so the entries are dead
    // once the library is reset further down. A shader added to the library has to be listed here
    // by hand to be covered.
    const std::vector<std::pair<const char*, Shader*>> family = {
        {"ColoredMesh", &l.coloredMesh},
        {"ColorMappedMesh", &l.colorMappedMesh},
        {"ColoredPoints", &l.coloredPoints},
        {"ColorMappedPoints", &l.colorMappedPoints},
        {"ShadedGrayMesh", &l.shadedGrayMesh},
        {"NearWarningMesh", &l.nearWarningMesh},
        {"SilhouetteMesh", &l.silhouetteMesh},
        {"FlatColor", &l.flatColor},
        {"InvertedShadingMesh", &l.invertedShadingMesh},
        {"ColorMappedTexturedMesh", &l.colorMappedTexturedMesh},
        {"IntensityTexturedMesh", &l.intensityTexturedMesh},
        {"TexturedMeshBGR", &l.texturedMeshBGR},
        {"TexturedMesh", &l.texturedMesh},
        {"LitTexturedMesh", &l.litTexturedMesh},
        {"DualProjectionTexturedMesh", &l.dualProjectionTexturedMesh},
        {"DualProjectionTexturedMeshVariant", &l.dualProjectionTexturedMeshVariant},
        {"RadialDistortionResample", &l.radialDistortionResample},
        {"DepthNormalEncode", &l.depthNormalEncode},
        {"MillimeterDepthNormalEncode", &l.millimeterDepthNormalEncode},
        {"MillimeterDepthEncode", &l.millimeterDepthEncode},
        {"DepthImageMesh", &l.depthImageMesh},
        {"DepthImageOcclusionEdge", &l.depthImageOcclusionEdge},
        {"RgbaVertexColor", &l.rgbaVertexColor},
        {"RgbVertexColor", &l.rgbVertexColor},
        {"ViewDepthGray", &l.viewDepthGray},
        {"DepthOnlyOccluder", &l.depthOnlyOccluder},
        {"CheckerboardPlaneOverlay", &l.checkerboardPlaneOverlay},
        {"FadingPoints", &l.fadingPoints},
        {"WarpMesh", &warp},
        {"CheckerboardPlaneOverlay without antialiasing", &withoutAntialiasing},
    };
    // Recording starts before the loop so that messages from any of the compilations are caught.
    test::LogRecorder log;
    for (const auto& [name, shader] : family) {
        EXPECT_FALSE(shader->ready) << name;
        shader->initialise();
        EXPECT_TRUE(shader->ready) << name;
        EXPECT_NE(shader->program, 0u) << name;
        EXPECT_EQ(glIsProgram(shader->program), GL_TRUE) << name;
    }
    // The streamed text is evaluated only if the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_NE(l.fadingPoints.buffer, 0u);
    // Copied out because the shader object no longer exists after the reset, while GL can still be
    // asked about the number.
    const GLuint depthProgram = l.depthNormalEncode.program;
    library.reset();
    EXPECT_EQ(glIsProgram(depthProgram), GL_FALSE);
}

TEST_F(ShaderTest, UnusedLibraryMakesNoGLCall) {
    test::GLCallCounter counter;
    {
        ShaderLibrary library;
        EXPECT_EQ(library.millimeterDepthNormalEncode.metresPerLevel, 0.001f);
        // The general encoder has no scale until bind works one out from the range, and NaN marks
        // that; the millimetre variant is fixed at 0.001 from the start. NaN is unequal to itself,
        // hence isnan.
        EXPECT_TRUE(std::isnan(library.depthNormalEncode.metresPerLevel));
        EXPECT_TRUE(library.checkerboardPlaneOverlay.antialiasing);
        EXPECT_EQ(library.fadingPoints.buffer, 0u);
    }
    EXPECT_EQ(counter.calls(), 0);
}

// VALUE is left undefined in both stages on purpose. Each compiles only if the header text reaches
// it, so one successful link proves both got it.
constexpr const char kVertex[] = R"(
attribute vec4 position;
attribute vec3 extra;
varying vec3 v;
void main() { v = extra * VALUE; gl_Position = position; }
)";
constexpr const char kFragment[] = R"(
varying vec3 v;
void main() { gl_FragColor = vec4(v * VALUE, 1.0); }
)";

TEST_F(ShaderTest, HeaderReachesBothStagesAndAttributesTakeTheirLocations) {
    // Location 5 skips the numbers between, so a linker numbering attributes by itself is unlikely
    // to match it by chance.
    const std::int32_t locations[] = {0, 5};
    const char* const names[] = {"position", "extra"};
    const GLuint program =
        buildShaderProgram(kVertex, kFragment, 2, locations, names, "\n#define VALUE 2.0\n");
    ASSERT_NE(program, 0u);
    EXPECT_EQ(glGetAttribLocation(program, "extra"), 5);
    glDeleteProgram(program);

    // Without the header neither stage compiles; the compiler's log is reported.
    test::LogRecorder log;
    EXPECT_EQ(buildShaderProgram(kVertex, kFragment, 2, locations, names, nullptr), 0u);
    ASSERT_FALSE(log.lines().empty());
    // The first log entry has to carry both the fixed prefix and the compiler's own text,
    // recognised by its mention of the undefined name.
    EXPECT_NE(log.lines().front().find("ERROR: Error compiling shader:"), std::string::npos);
    EXPECT_NE(log.lines().front().find("VALUE"), std::string::npos);
}

TEST_F(ShaderTest, LinkFailurePrintsTheLogAndReturnsZero) {
    // A vertex stage without main compiles but does not link.
    constexpr const char noMain[] = "attribute vec4 position;\nvec4 f() { return position; }\n";
    constexpr const char fragment[] = "void main() { gl_FragColor = vec4(1.0); }\n";
    // Link errors are printed to standard output and not logged, so a log recorder would miss
    // them.
    testing::internal::CaptureStdout();
    EXPECT_EQ(buildShaderProgram(noMain, fragment, 0, nullptr, nullptr, nullptr), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can only match at the start, which makes this a prefix test; the
    // linker's own text after it may vary.
    EXPECT_EQ(out.rfind("Error linking program:\n", 0), 0u) << out;
}

TEST_F(ShaderTest, DepthEncoderBindSetsLevelsOverTheRange) {
    DepthNormalEncodeShader shader;
    shader.initialise();
    glUseProgram(shader.program);
    shader.bind(VL::Matrix4::identity(), VL::Matrix4::identity(), 2.0f);
    // A range of 2 is divided over 65536 levels, the span of a 16-bit code. The uniform holds the
    // reciprocal, 65536 / 2 = 32768 levels per unit, so encoding and decoding agree.
    EXPECT_EQ(shader.metresPerLevel, 2.0f / 65536.0f);
    float scale = 0;
    glGetUniformfv(shader.program, glGetUniformLocation(shader.program, "depthScale"), &scale);
    EXPECT_EQ(scale, 32768.0f);
    glUseProgram(0);
}

// The mesh shaders draw an alpha of 0.99 or more as opaque; the point shaders send it as given.
TEST_F(ShaderTest, MeshShadersSendAlphaNearOneAsOpaque) {
    auto library = std::make_unique<ShaderLibrary>();
    const VL::Matrix4 identity = VL::Matrix4::identity();
    // Reads the uniform back from GL, so it shows what bind really sent. If the program has no
    // such uniform the query fails and -1 remains, which matches none of the cases.
    auto sentAlpha = [](const Shader& shader) {
        float alpha = -1;
        glGetUniformfv(shader.program, glGetUniformLocation(shader.program, "alpha"), &alpha);
        return alpha;
    };
    struct Case {
        float given, mesh, points;
        // 0.99 itself counts as opaque, so the limit is inclusive: the mesh shaders send 1 and
        // leave blending off. At 0.5 the value passes unchanged and blending goes on. The points
        // column equals the given value in all three cases.
        bool blends;
    } cases[] = {{0.995f, 1.0f, 0.995f, false}, {0.99f, 1.0f, 0.99f, false}, {0.5f, 0.5f, 0.5f, true}};
    for (const Case& c : cases) {
        ColoredMeshShader& mesh = library->coloredMesh;
        // The programs are built in the first round and reused in the next two, so each later bind
        // must overwrite the alpha of the one before.
        if (!mesh.ready) mesh.initialise();
        glUseProgram(mesh.program);
        mesh.bind(identity, identity, c.given);
        EXPECT_EQ(sentAlpha(mesh), c.mesh) << c.given;
        EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, c.blends) << c.given;
        mesh.unbind();

        ColorMappedMeshShader& mapped = library->colorMappedMesh;
        if (!mapped.ready) mapped.initialise();
        glUseProgram(mapped.program);
        mapped.bind(identity, identity, c.given, 0.0f, 1.0f, false, 1.0f);
        EXPECT_EQ(sentAlpha(mapped), c.mesh) << c.given;
        mapped.unbind();

        ColoredPointsShader& points = library->coloredPoints;
        if (!points.ready) points.initialise();
        glUseProgram(points.program);
        points.bind(identity, identity, c.given);
        EXPECT_EQ(sentAlpha(points), c.points) << c.given;
        points.unbind();
        // Blending has to be off after unbind, or the next round's check for an opaque mesh would
        // see a leftover state.
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
    }
}

}  // namespace
}  // namespace kv
