/*
 * Declares the programs that draw coloured, colour-mapped, flat and textured meshes, points and
 * packed depth, and gathers one of each in ShaderLibrary. They share a life cycle: initialise
 * builds the program from the two source functions, then, where a class declares them, bind sets
 * the matrices and other uniforms before a draw and unbind follows it. Variants derive from
 * another shader and replace its sources, inheriting bind and the uniform locations. Locations
 * start at -1, which GL silently ignores when a uniform is set, so a bind before initialise
 * reaches no uniform.
 */
#pragma once

#include <cstdint>

#include "VL/Matrix4.h"
#include "render/shader_program.h"

namespace kv {

// The mesh and point shaders. Attribute locations are fixed across the GL layer: 0 position,
// 1 RGB colour, 2 normal, 3 texture coordinate (or first projective coordinate), 4 second
// projective coordinate, 7 RGBA colour, 8 alternative RGB colour. Matrices are column-major and
// uploaded untransposed. Only the two depth encoders are drawn by the library itself.

// Shading by the view normal; bind's alpha below 0.99 blends, and unbind stops that blending.
class ColoredMeshShader : public Shader {
  public:
    void initialise() override;
    // Needs the program built first, as the locations are -1 until then. Pair it with unbind, or
    // the blending begun for an alpha of, say, 0.5 carries over into later draws; 0.99 itself does
    // not blend.
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
    virtual void fetchUniformLocations();

  protected:
    void bindCommon(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha);
    std::int32_t projectionLocation = -1, modelViewLocation = -1, alphaLocation = -1,
                 normalScaleLocation = -1;
    bool blending = false;
};

// Takes a low and high bound, a gamma switch and a gain on top of the matrices and alpha. It
// derives from Shader, not ColoredMeshShader, so its longer bind is no override and its locations
// and blending flag are its own.
class ColorMappedMeshShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha, float low,
                      float high, bool gamma, float gain);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
    virtual void fetchUniformLocations();

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, alphaLocation = -1,
                 normalScaleLocation = -1, lowLocation = -1, highLocation = -1, gammaLocation = -1,
                 gainLocation = -1;
    bool blending = false;
};

class ColoredPointsShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
    virtual void fetchUniformLocations();

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, alphaLocation = -1,
                 normalScaleLocation = -1;
    bool blending = false;
};

// Has the bind signature of ColorMappedMeshShader but separate locations and a separate blending
// flag, so bind and unbind have to be called on the same object.
class ColorMappedPointsShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha, float low,
                      float high, bool gamma, float gain);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
    virtual void fetchUniformLocations();

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, alphaLocation = -1,
                 normalScaleLocation = -1, lowLocation = -1, highLocation = -1, gammaLocation = -1,
                 gainLocation = -1;
    bool blending = false;
};

// Replaces both sources and nothing else. The inherited initialise, bind and locations are used
// unchanged, so new sources must keep the uniform names those look up; a renamed one resolves to
// -1 and its value is silently lost.
class ShadedGrayMeshShader : public ColoredMeshShader {
  public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

class NearWarningMeshShader : public ColoredMeshShader {
  public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // Adds the threshold's location to the inherited set. The inherited locations must still be
    // looked up, or projection and modelView stay at -1 and bind cannot set them.
    void fetchUniformLocations() override;
    // Separate from bind, whose signature is inherited. GL keeps uniform values per program, so a
    // threshold lasts across draws until it is set again; setting one with glUniform needs this
    // program current.
    void setNearThreshold(float metres);

  protected:
    std::int32_t nearThresholdLocation = -1;
};

// Swaps the fragment stage alone: the vertex stage comes from ShadedGrayMeshShader, and bind and
// the locations from ColoredMeshShader. A change to the gray vertex outputs therefore has to suit
// this fragment source too.
class InvertedShadingMeshShader : public ShadedGrayMeshShader {
  public:
    const char* fragmentSource() const override;
};

class SilhouetteMeshShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, normalScaleLocation = -1;
};

class FlatColorShader : public Shader {
  public:
    void initialise() override;
    // The bound of 3 is not checked, as color is passed as a pointer: the caller supplies three
    // readable floats.
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha,
                      const float color[3]);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
    virtual void fetchUniformLocations();

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, alphaLocation = -1,
                 normalScaleLocation = -1, colorLocation = -1;
    bool blending = false;
};

// Textured meshes: bind takes the unit as GL_TEXTUREi.
class TexturedMeshBGRShader : public Shader {
  public:
    void initialise() override;
    // unit is the GL enum, while a sampler uniform holds the index: GL_TEXTURE2 corresponds to 2,
    // the difference from GL_TEXTURE0. WarpMeshShader::drawMesh differs in taking the index
    // itself. No unbind is declared, so there is no matching call after the draw.
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, std::uint32_t unit,
                      float alpha);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, normalScaleLocation = -1,
                 textureLocation = -1, alphaLocation = -1;
};

class TexturedMeshShader : public TexturedMeshBGRShader {
  public:
    const char* fragmentSource() const override;
};

class ColorMappedTexturedMeshShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, std::uint32_t unit,
                      float alpha, float low, float high, bool gamma, float gain);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

  protected:
    // There is no normal scale here, unlike in TexturedMeshBGRShader; each location matches one
    // argument of bind.
    std::int32_t projectionLocation = -1, modelViewLocation = -1, textureLocation = -1, alphaLocation = -1,
                 lowLocation = -1, highLocation = -1, gammaLocation = -1, gainLocation = -1;
};

class IntensityTexturedMeshShader : public ColorMappedTexturedMeshShader {
  public:
    const char* fragmentSource() const override;
};

// Offers sources but no bind or locations. Since uniform is protected, outside code finds the
// uniforms through the public program member, after initialise.
class LitTexturedMeshShader : public Shader {
  public:
    void initialise() override;
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
};

class DualProjectionTexturedMeshShader : public Shader {
  public:
    void initialise() override;
    virtual void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, std::uint32_t unit,
                      float alpha);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, normalScaleLocation = -1,
                 textureLocation = -1, alphaLocation = -1;
};

class DualProjectionTexturedMeshVariantShader : public Shader {
  public:
    void initialise() override;
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
};

class RadialDistortionModel {};

class RadialDistortionResampleShader : public RadialDistortionModel, public Shader {
  public:
    void initialise() override;
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;
};

// Packs the view depth into a 16-bit level (red high byte, green low byte; 0 for nothing drawn or
// at range and beyond) and the view normal into blue and alpha.
class DepthNormalEncodeShader : public Shader {
  public:
    void initialise() override;
    // range in metres: 65536 levels over it.
    void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float range);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    // Metres in one step of the level, the range over 65536: a range of 65.536 gives 0.001. Level
    // 1000 is then 1 m, stored as red 3 and green 232, because 3 * 256 + 232 = 1000.
    float metresPerLevel;

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1, scaleLocation = -1;
};

// One level per millimetre, not cleared at 65536.
class MillimeterDepthNormalEncodeShader : public Shader {
  public:
    void initialise() override;
    void bind(const VL::Matrix4& projection, const VL::Matrix4& modelView);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    // Turns a level back into metres: 1500 gives 1.5.
    float metresPerLevel = 0.001f;

  protected:
    std::int32_t projectionLocation = -1, modelViewLocation = -1;
};

// Shaders whose uniforms are set by their users directly.
#define KV_PLAIN_SHADER(Name)                       \
    class Name : public Shader {                    \
      public:                                       \
        void initialise() override;                 \
        virtual const char* vertexSource() const;   \
        virtual const char* fragmentSource() const; \
    }

// Each use defines a complete class, closed by the semicolon here. None has a bind, so the user
// makes the program current and looks the uniform names up in it.
KV_PLAIN_SHADER(MillimeterDepthEncodeShader);
KV_PLAIN_SHADER(DepthImageMeshShader);
KV_PLAIN_SHADER(DepthImageOcclusionEdgeShader);
KV_PLAIN_SHADER(RgbaVertexColorShader);
KV_PLAIN_SHADER(RgbVertexColorShader);
KV_PLAIN_SHADER(ViewDepthGrayShader);
KV_PLAIN_SHADER(DepthOnlyOccluderShader);

#undef KV_PLAIN_SHADER

class CheckerboardPlaneOverlayShader : public Shader {
  public:
    void initialise() override;
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    bool antialiasing = true;
};

// Points that shrink with distance and vanish beyond the fade.
class FadingPointsShader : public Shader {
  public:
    // Overridden on account of the extra GL buffer this class holds. The base destructor still
    // runs afterwards and deletes a built program, so the context must stay current through both.
    ~FadingPointsShader() override;
    void initialise() override;
    virtual void bind(const float color[3], const VL::Matrix4& projection, const VL::Matrix4& modelView,
                      float fadeStart, float fadeEnd);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    // 0 means no buffer yet, which lets an unused object be destroyed without a GL call.
    std::uint32_t buffer = 0;

  protected:
    std::int32_t colorLocation = -1, projectionLocation = -1, modelViewLocation = -1, fadeStartLocation = -1,
                 fadeEndLocation = -1;
};

// One of each, built by the first draw that uses it. Constructing and destroying one whose members
// were never used makes no GL call; otherwise it is destroyed with the owning context current.
struct ShaderLibrary {
    // Needs no context: members start with program 0 and ready false, and ~Shader skips
    // glDeleteProgram while ready is false. The library cannot be copied, because Shader deletes
    // its copy operations.
    ShaderLibrary();
    ~ShaderLibrary();

    // Declared in reverse destruction order; fadingPoints goes first.
    ColoredMeshShader coloredMesh;
    ColorMappedMeshShader colorMappedMesh;
    ColoredPointsShader coloredPoints;
    ColorMappedPointsShader colorMappedPoints;
    ShadedGrayMeshShader shadedGrayMesh;
    NearWarningMeshShader nearWarningMesh;
    SilhouetteMeshShader silhouetteMesh;
    FlatColorShader flatColor;
    InvertedShadingMeshShader invertedShadingMesh;
    ColorMappedTexturedMeshShader colorMappedTexturedMesh;
    IntensityTexturedMeshShader intensityTexturedMesh;
    TexturedMeshBGRShader texturedMeshBGR;
    TexturedMeshShader texturedMesh;
    LitTexturedMeshShader litTexturedMesh;
    DualProjectionTexturedMeshShader dualProjectionTexturedMesh;
    DualProjectionTexturedMeshVariantShader dualProjectionTexturedMeshVariant;
    RadialDistortionResampleShader radialDistortionResample;
    DepthNormalEncodeShader depthNormalEncode;
    MillimeterDepthNormalEncodeShader millimeterDepthNormalEncode;
    MillimeterDepthEncodeShader millimeterDepthEncode;
    DepthImageMeshShader depthImageMesh;
    DepthImageOcclusionEdgeShader depthImageOcclusionEdge;
    RgbaVertexColorShader rgbaVertexColor;
    RgbVertexColorShader rgbVertexColor;
    ViewDepthGrayShader viewDepthGray;
    DepthOnlyOccluderShader depthOnlyOccluder;
    CheckerboardPlaneOverlayShader checkerboardPlaneOverlay;
    FadingPointsShader fadingPoints;
};

}  // namespace kv
