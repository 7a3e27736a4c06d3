/*
 * Holds the GLSL sources for drawing meshes, points and depth images, and the classes that build
 * programs from them and feed their uniforms. An initialise compiles the class's two sources with
 * an attribute table, looks up the uniforms that its bind writes, and sets ready. The bind methods
 * write to whatever program is current and do not select one, so the caller makes the shader's
 * program current first. Several also turn blending on, which the matching unbind turns off before
 * selecting program 0. The depth encoders split a 16-bit level over red and green, the layout that
 * RenderTarget::readDepth decodes.
 */
#include "render/shader_family.h"

#include <GL/glew.h>

#include <cmath>

#include "core/math/nan.h"

namespace kv {

namespace {

// ------------------------------------------------------------------ shared source pieces

constexpr const char kMeshColorVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
attribute vec3 color;
uniform mat4 projection;
uniform mat4 modelView;
uniform float normalScale;
varying vec3 viewNormal;
varying vec3 vertexColor;
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    viewNormal = mat3(modelView) * normal * normalScale;
    vertexColor = color;
    viewDepth = viewPosition.z;
}
)";

// Same transform as kMeshColorVertex without the colour input. The normal is rotated into view
// space and multiplied by normalScale to undo the matrix's scale, so the fragment shaders can take
// viewNormal.z as the cosine to the viewing axis. viewDepth is the view-space z before projection.
constexpr const char kMeshNormalVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
uniform mat4 projection;
uniform mat4 modelView;
uniform float normalScale;
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    viewNormal = mat3(modelView) * normal * normalScale;
    viewDepth = viewPosition.z;
}
)";

// Has no normal and no normalScale, so points keep their plain colours whatever the view
// direction.
constexpr const char kPointsVertex[] = R"(
attribute vec4 position;
attribute vec3 color;
uniform mat4 projection;
uniform mat4 modelView;
varying vec3 vertexColor;
void main() {
    gl_Position = projection * (modelView * position);
    vertexColor = color;
}
)";

// Needs nothing but positions, which lets it serve the flat colour, the depth-only occluder and
// the millimetre depth encoder. A fragment shader that has no use for viewDepth simply does not
// declare it.
constexpr const char kPositionVertex[] = R"(
attribute vec4 position;
uniform mat4 projection;
uniform mat4 modelView;
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    viewDepth = viewPosition.z;
}
)";

// Hands on the view-space position as well as the normal, because kLitTexturedFragment works out
// light and eye directions per pixel. The unlit textured shaders read just uv from it.
constexpr const char kTexturedVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
attribute vec2 textureCoordinate;
uniform mat4 projection;
uniform mat4 modelView;
uniform float normalScale;
varying vec3 viewNormal;
varying vec3 viewPosition;
varying vec2 uv;
void main() {
    vec4 p = modelView * position;
    gl_Position = projection * p;
    viewNormal = mat3(modelView) * normal * normalScale;
    viewPosition = p.xyz;
    uv = textureCoordinate;
}
)";

// The colour mapping: gain and levels, then optionally the Rec. 709 transfer.
#define KV_COLOR_MAPPING                                                                   \
    "uniform float low;\n"                                                                 \
    "uniform float high;\n"                                                                \
    "uniform float gammaFlag;\n"                                                           \
    "uniform float gain;\n"                                                                \
    "vec3 mapColor(vec3 c) {\n"                                                            \
    "    c = (gain * c - vec3(low)) / (high - low);\n"                                     \
    "    if (gammaFlag > 0.5) {\n"                                                         \
    "        vec3 linearPart = 4.5 * c;\n"                                                 \
    "        vec3 powerPart = 1.099 * pow(max(c, vec3(0.0)), vec3(0.45)) - vec3(0.099);\n" \
    "        c = mix(powerPart, linearPart, vec3(lessThan(c, vec3(0.018))));\n"            \
    "    }\n"                                                                              \
    "    return clamp(c, 0.0, 1.0);\n"                                                     \
    "}\n"

// The light sits at the camera: a surface facing the viewer keeps its full colour and one seen
// edge-on keeps a quarter of it. The abs makes both sides of a face equally bright, so the winding
// of the triangles does not matter.
constexpr const char kColoredMeshFragment[] = R"(
uniform float alpha;
varying vec3 viewNormal;
varying vec3 vertexColor;
void main() {
    gl_FragColor = vec4(vertexColor * (0.75 * abs(viewNormal.z) + 0.25), alpha);
}
)";

constexpr const char kColorMappedMeshFragment[] =
    "uniform float alpha;\n"
    "varying vec3 viewNormal;\n"
    "varying vec3 vertexColor;\n" KV_COLOR_MAPPING
    "void main() {\n"
    "    vec3 c = vertexColor * (0.5 * abs(viewNormal.z) + 0.5);\n"
    "    gl_FragColor = vec4(mapColor(c), alpha);\n"
    "}\n";

constexpr const char kColoredPointsFragment[] = R"(
uniform float alpha;
varying vec3 vertexColor;
void main() {
    gl_FragColor = vec4(vertexColor, alpha);
}
)";

// Same mapping as for meshes but without a shading factor. The result is clamped to 0..1, while
// alpha bypasses the mapping.
constexpr const char kColorMappedPointsFragment[] =
    "uniform float alpha;\n"
    "varying vec3 vertexColor;\n" KV_COLOR_MAPPING
    "void main() {\n"
    "    gl_FragColor = vec4(mapColor(vertexColor), alpha);\n"
    "}\n";

// Grey runs from 0.5 edge-on to 1 facing the viewer, so no part of the mesh turns black.
constexpr const char kShadedGrayFragment[] = R"(
uniform float alpha;
varying vec3 viewNormal;
void main() {
    float grey = 0.5 * abs(viewNormal.z) + 0.5;
    gl_FragColor = vec4(vec3(grey), alpha);
}
)";

// Fragments nearer than nearThreshold lose green and blue and half of their alpha: grey 0.8 at
// alpha 1 becomes (0.8, 0, 0, 0.5). The halved alpha shows through only if blending is enabled,
// and applyAlphaRule does not enable it for an alpha of 0.99 or more.
constexpr const char kNearWarningFragment[] = R"(
uniform float alpha;
uniform float nearThreshold;
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    float grey = 0.5 * abs(viewNormal.z) + 0.5;
    vec4 c = vec4(vec3(grey), alpha);
    if (viewDepth < nearThreshold) {
        c.g = 0.0;
        c.b = 0.0;
        c.a = 0.5 * alpha;
    }
    gl_FragColor = c;
}
)";

// The reverse of the headlight shading: faces towards the viewer are black and edge-on ones reach
// 0.5, so the outline stands out. Alpha is fixed at 1.
constexpr const char kSilhouetteFragment[] = R"(
varying vec3 viewNormal;
void main() {
    gl_FragColor = vec4(vec3(0.5 * (1.0 - abs(viewNormal.z))), 1.0);
}
)";

constexpr const char kFlatColorFragment[] = R"(
uniform float alpha;
uniform vec3 color;
void main() {
    gl_FragColor = vec4(color, alpha);
}
)";

// Like the silhouette but over the full range, from 0 facing the viewer to 1 edge-on, and with a
// caller-set alpha.
constexpr const char kInvertedShadingFragment[] = R"(
uniform float alpha;
varying vec3 viewNormal;
void main() {
    gl_FragColor = vec4(vec3(1.0 - abs(viewNormal.z)), alpha);
}
)";

constexpr const char kColorMappedTexturedFragment[] =
    "uniform sampler2D meshTexture;\n"
    "uniform float alpha;\n"
    "varying vec2 uv;\n" KV_COLOR_MAPPING
    "void main() {\n"
    "    vec3 c = mapColor(texture2D(meshTexture, uv).rgb);\n"
    "    gl_FragColor = vec4(c, alpha);\n"
    "}\n";

constexpr const char kIntensityTexturedFragment[] =
    "uniform sampler2D meshTexture;\n"
    "uniform float alpha;\n"
    "varying vec2 uv;\n" KV_COLOR_MAPPING
    "void main() {\n"
    "    vec3 c = mapColor(texture2D(meshTexture, uv).rgb);\n"
    "    gl_FragColor = vec4((c.r + c.g + c.b) / 3.0, 0.0, 0.0, alpha);\n"
    "}\n";

// Swaps red and blue while sampling, for textures whose first channel holds blue.
constexpr const char kTexturedBGRFragment[] = R"(
uniform sampler2D meshTexture;
uniform float alpha;
varying vec2 uv;
void main() {
    gl_FragColor = vec4(texture2D(meshTexture, uv).bgr, alpha);
}
)";

constexpr const char kTexturedFragment[] = R"(
uniform sampler2D meshTexture;
uniform float alpha;
varying vec2 uv;
void main() {
    gl_FragColor = vec4(texture2D(meshTexture, uv).rgb, alpha);
}
)";

// Lights per pixel in view space, where the eye is at the origin; lightPosition therefore has to
// be given in view coordinates. The diffuse factor has a floor of 0.1, so sides turned away from
// the light keep some texture. The highlight uses the half vector between light and eye directions
// and is added after the texture, so it keeps the light's colour.
constexpr const char kLitTexturedFragment[] = R"(
uniform sampler2D meshTexture;
uniform vec3 lightPosition;
uniform vec3 ambientColor;
uniform vec3 diffuseColor;
uniform vec3 specularColor;
uniform float materialAmbient;
uniform float materialDiffuse;
uniform float materialSpecular;
uniform float shininess;
uniform float alpha;
varying vec3 viewNormal;
varying vec3 viewPosition;
varying vec2 uv;
void main() {
    vec3 n = normalize(viewNormal);
    vec3 l = normalize(lightPosition - viewPosition);
    float d = max(dot(l, n), 0.1);
    vec3 h = normalize(l + normalize(-viewPosition));
    vec3 specular = pow(max(dot(h, n), 0.0), shininess) * specularColor * materialSpecular;
    vec3 t = texture2D(meshTexture, uv).rgb;
    vec3 c = t * (ambientColor * materialAmbient + d * diffuseColor * materialDiffuse) + specular;
    gl_FragColor = vec4(c, alpha);
}
)";

// The third component of each projective attribute is not a coordinate but a blend weight, which
// the fragment shader reads as uvw0.z and uvw1.z.
constexpr const char kDualProjectionVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
attribute vec3 projective0;
attribute vec3 projective1;
uniform mat4 projection;
uniform mat4 modelView;
uniform float normalScale;
varying vec3 viewNormal;
varying vec3 uvw0;
varying vec3 uvw1;
void main() {
    gl_Position = projection * (modelView * position);
    viewNormal = mat3(modelView) * normal * normalScale;
    uvw0 = projective0;
    uvw1 = projective1;
}
)";

// Blends two samples of one texture by weight and divides by the weight sum, so the weights need
// not add up to 1: 0.5 and 1.5 count as a quarter and three quarters. A sum below 0.00001 would
// make the division meaningless, so such places are painted red. The final swizzle exchanges red
// and blue.
constexpr const char kDualProjectionFragment[] = R"(
uniform sampler2D meshTexture;
uniform float alpha;
varying vec3 uvw0;
varying vec3 uvw1;
void main() {
    float w = uvw0.z + uvw1.z;
    if (w < 0.00001) {
        gl_FragColor = vec4(1.0, 0.0, 0.0, alpha);
        return;
    }
    vec4 c = (texture2D(meshTexture, uvw0.xy) * uvw0.z + texture2D(meshTexture, uvw1.xy) * uvw1.z) / w;
    gl_FragColor = vec4(c.bgr, alpha);
}
)";

// Positions are taken as clip coordinates already, so the geometry, such as a quad from -1 to 1,
// covers the target without a matrix.
constexpr const char kResampleVertex[] = R"(
attribute vec4 position;
attribute vec2 textureCoordinate;
varying vec2 uv;
void main() {
    gl_Position = position;
    uv = textureCoordinate;
}
)";

// For an output pixel of camera A it finds the matching pixel of camera B's image. The loop solves
// x * (1 + k1 * r2 + k2 * r2 * r2) = x0 by repeated division. With k1 = 0.1, k2 = 0 and x0 = (1,
// 0), the first step gives 0.909, the second 0.924, and it settles near 0.922. With both
// coefficients 0, x stays x0. Both cameras share imageSize, and places outside the source image
// become transparent black.
constexpr const char kResampleFragment[] = R"(
uniform sampler2D image;
uniform vec2 imageSize;
uniform vec2 focalA;
uniform vec2 principalA;
uniform vec2 focalB;
uniform vec2 principalB;
uniform float k1;
uniform float k2;
varying vec2 uv;
void main() {
    vec2 x0 = (uv * imageSize - principalA) / focalA;
    vec2 x = x0;
    for (int i = 0; i < 10; ++i) {
        float r2 = dot(x, x);
        x = x0 / (1.0 + k1 * r2 + k2 * r2 * r2);
    }
    vec2 p = (x * focalB + principalB) / imageSize;
    if (p.x < 0.0 || p.y < 0.0 || p.x > 1.0 || p.y > 1.0) {
        gl_FragColor = vec4(0.0);
        return;
    }
    gl_FragColor = vec4(texture2D(image, p).rgb, 1.0);
}
)";

// Has no normalScale uniform. Where WINDOWS is defined the normal is normalised here; elsewhere it
// keeps the scale of the model-view matrix, so that matrix should be free of scale for the encoded
// x and y to stay within -1..1.
constexpr const char kDepthNormalEncodeVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
uniform mat4 projection;
uniform mat4 modelView;
#ifdef GLES
varying highp vec3 viewNormal;
#else
varying vec3 viewNormal;
#endif
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    vec3 n = mat3(modelView) * normal;
#ifdef WINDOWS
    n = normalize(n);
#endif
    viewNormal = n;
    viewDepth = viewPosition.z;
}
)";

// Level 1000 is stored as red 3 and green 232, since 1000 = 3 * 256 + 232; dividing by 255 makes
// an 8-bit target hold exactly those bytes. Levels from 65536 up do not fit in two bytes and
// become 0, which reads back as no depth. Blue and alpha carry the normal's x and y moved from
// -1..1 to 0..1. Because alpha is data here, blending must be off during this draw.
constexpr const char kDepthNormalEncodeFragment[] = R"(
uniform float depthScale;
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    float level = viewDepth * depthScale;
    if (level >= 65536.0) level = 0.0;
    gl_FragColor = vec4(floor(level / 256.0) / 255.0, mod(level, 256.0) / 255.0,
                        0.5 * (viewNormal.x + 1.0), 0.5 * (viewNormal.y + 1.0));
}
)";

// Passes the normal on without normalising or scaling it, so a model-view matrix that scales also
// scales the encoded normal.
constexpr const char kMillimeterVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
uniform mat4 projection;
uniform mat4 modelView;
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    viewNormal = mat3(modelView) * normal;
    viewDepth = viewPosition.z;
}
)";

// A level is a thousandth of a depth unit: depth 1.5 gives 1500, stored as red 5 and green 220.
// Unlike kDepthNormalEncodeFragment it has no upper cut, so the code is meaningful only for depths
// below 65.536.
constexpr const char kMillimeterDepthNormalFragment[] = R"(
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    float level = viewDepth * 1000.0;
    gl_FragColor = vec4(floor(level / 256.0) / 255.0, mod(level, 256.0) / 255.0,
                        0.5 * (viewNormal.x + 1.0), 0.5 * (viewNormal.y + 1.0));
}
)";

// The same depth code without a normal. Blue and alpha are written as 0, so blending by source
// alpha would erase the depth.
constexpr const char kMillimeterDepthFragment[] = R"(
varying float viewDepth;
void main() {
    float level = viewDepth * 1000.0;
    gl_FragColor = vec4(floor(level / 256.0) / 255.0, mod(level, 256.0) / 255.0, 0.0, 0.0);
}
)";

// A mesh over a depth image: each vertex is its pixel's ray scaled by the pixel's depth.
constexpr const char kDepthImageVertex[] = R"(
attribute vec4 position;
attribute vec2 textureCoordinate;
uniform sampler2D depthTexture;
uniform mat4 projection;
uniform mat4 modelView;
uniform vec2 rayStep;
uniform vec2 texelStep;
varying vec3 viewNormal;
varying float viewDepth;
varying float valid;
float depthAt(vec2 offset) {
    return texture2DLod(depthTexture, textureCoordinate + offset * texelStep, 0.0).r * 0.001;
}
vec3 pointAt(vec2 offset) {
    return (position.xyz + vec3(offset * rayStep, 0.0)) * depthAt(offset);
}
void main() {
    float depth = depthAt(vec2(0.0));
    vec3 centre = position.xyz * depth;
    vec4 viewPosition = modelView * vec4(centre, 1.0);
    gl_Position = projection * viewPosition;
    vec2 offsets[4] = vec2[4](vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(-1.0, 0.0), vec2(0.0, -1.0));
    vec3 sum = vec3(0.0);
    float ok = 1.0;
    for (int i = 0; i < 4; ++i) {
        float da = depthAt(offsets[i]);
        float db = depthAt(offsets[(i + 1) % 4]);
        if (da > 0.0 && db > 0.0) sum += normalize(cross(pointAt(offsets[i]) - centre, pointAt(offsets[(i + 1) % 4]) - centre));
        if (da > 0.0 && depth - da > 0.05 * depth) ok = 0.0;
    }
    if (depth <= 0.0 || gl_Position.w <= 0.0 || length(sum) < 0.5) ok = 0.0;
    viewNormal = normalize(mat3(modelView) * sum);
    viewDepth = viewPosition.z;
    valid = ok;
}
)";

// The vertex shader sums the normals of the four triangles around a pixel, skipping those with an
// unknown neighbour. It marks the vertex invalid when a neighbour is more than 5 percent nearer:
// at depth 2.0 a neighbour at 1.85 does so, one at 2.5 does not. valid is interpolated over the
// triangle, so the 0.999 limit drops practically all of a triangle with one bad corner. That keeps
// surfaces from being stretched across depth jumps.
constexpr const char kDepthImageFragment[] = R"(
uniform float depthScale;
varying vec3 viewNormal;
varying float viewDepth;
varying float valid;
void main() {
    if (valid < 0.999) discard;
    float level = viewDepth * depthScale;
    if (level >= 65536.0) level = 0.0;
    gl_FragColor = vec4(floor(level / 256.0) / 255.0, mod(level, 256.0) / 255.0,
                        0.5 * (viewNormal.x + 1.0), 0.5 * (viewNormal.y + 1.0));
}
)";

// Looks at six neighbours, ordered so that entry i + 3 lies opposite entry i. A neighbour counts
// as a jump if it has no depth or differs by more than 6 percent in either direction, which is
// 0.12 at depth 2. The first three neighbours form one side and the last three the other; the
// product of both is 1 only when there is a jump on each side. As in the depth-image shader, depth
// 0 means unknown, and the stored value is multiplied by 0.001.
constexpr const char kOcclusionEdgeVertex[] = R"(
attribute vec4 position;
attribute vec2 textureCoordinate;
uniform sampler2D depthTexture;
uniform mat4 projection;
uniform mat4 modelView;
uniform vec2 rayStep;
uniform vec2 texelStep;
varying vec3 viewNormal;
varying float valid;
varying float jumpsBothSides;
float depthAt(vec2 offset) {
    return texture2DLod(depthTexture, textureCoordinate + offset * texelStep, 0.0).r * 0.001;
}
vec3 pointAt(vec2 offset) {
    return (position.xyz + vec3(offset * rayStep, 0.0)) * depthAt(offset);
}
void main() {
    float depth = depthAt(vec2(0.0));
    vec3 centre = position.xyz * depth;
    vec4 viewPosition = modelView * vec4(centre, 1.0);
    gl_Position = projection * viewPosition;
    vec2 offsets[6] = vec2[6](vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0), vec2(-1.0, 0.0),
                              vec2(-1.0, -1.0), vec2(0.0, -1.0));
    vec3 sum = vec3(0.0);
    float jump[6];
    for (int i = 0; i < 6; ++i) {
        float da = depthAt(offsets[i]);
        float db = depthAt(offsets[(i + 1) % 6]);
        jump[i] = (da <= 0.0 || abs(depth - da) > 0.06 * depth) ? 1.0 : 0.0;
        if (da > 0.0 && db > 0.0) sum += normalize(cross(pointAt(offsets[i]) - centre, pointAt(offsets[(i + 1) % 6]) - centre));
    }
    float sideA = max(max(jump[0], jump[1]), jump[2]);
    float sideB = max(max(jump[3], jump[4]), jump[5]);
    valid = (depth <= 0.0 || gl_Position.w <= 0.0 || length(sum) < 0.5) ? 0.0 : 1.0;
    jumpsBothSides = sideA * sideB;
    viewNormal = normalize(mat3(modelView) * sum);
}
)";

// Keeps surface that has a jump on one side at most, such as the border of an object, and drops
// spots with jumps on both sides, such as a strip one pixel wide. Both tests use interpolated
// values, so one bad corner affects nearly its whole triangle.
constexpr const char kOcclusionEdgeFragment[] = R"(
varying vec3 viewNormal;
varying float valid;
varying float jumpsBothSides;
void main() {
    if (valid < 0.999 || jumpsBothSides > 0.001) discard;
    gl_FragColor = vec4(vec3(0.5 * abs(viewNormal.z) + 0.5), 1.0);
}
)";

// Takes alpha per vertex from the attribute, so there is no alpha uniform; whether that alpha has
// an effect depends on the caller's blend state.
constexpr const char kRgbaVertex[] = R"(
attribute vec4 position;
attribute vec4 rgbaColor;
uniform mat4 projection;
uniform mat4 modelView;
varying vec4 vertexColor;
void main() {
    gl_Position = projection * (modelView * position);
    vertexColor = rgbaColor;
}
)";

constexpr const char kRgbaFragment[] = R"(
varying vec4 vertexColor;
void main() {
    gl_FragColor = vertexColor;
}
)";

constexpr const char kRgbVertex[] = R"(
attribute vec4 position;
attribute vec3 rgbColor;
uniform mat4 projection;
uniform mat4 modelView;
varying vec3 vertexColor;
void main() {
    gl_Position = projection * (modelView * position);
    vertexColor = rgbColor;
}
)";

constexpr const char kRgbFragment[] = R"(
varying vec3 vertexColor;
void main() {
    gl_FragColor = vec4(vertexColor, 1.0);
}
)";

// Writes the raw view depth as grey. A normalised colour target clamps it to 0..1, while a float
// target keeps depths beyond 1.
constexpr const char kViewDepthGrayFragment[] = R"(
varying vec3 viewNormal;
varying float viewDepth;
void main() {
    gl_FragColor = vec4(vec3(viewDepth), 1.0);
}
)";

// Needed for its depth, not its colour: with depth writes on, it hides what is drawn behind it
// later. It still writes transparent black unless the caller masks colour.
constexpr const char kOccluderFragment[] = R"(
void main() {
    gl_FragColor = vec4(0.0);
}
)";

// Position and normal stay in object space, so the pattern sticks to the object when the view
// moves.
constexpr const char kCheckerboardVertex[] = R"(
attribute vec4 position;
attribute vec3 normal;
uniform mat4 projection;
uniform mat4 modelView;
varying vec3 objectPosition;
varying vec3 objectNormal;
varying float viewDepth;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    objectPosition = position.xyz;
    objectNormal = normal;
    viewDepth = viewPosition.z;
}
)";

// The object-space normal picks the plane: (0, 1, 0) selects x and z. Cells are 0.2 wide;
// coordinates 0.3 and 0.5 fall in cells 1 and 2, give 1 and 0, and so a white square. With
// antialiasing, values within 0.05 of a cell border are blended towards 0.5. The pattern appears
// only where the depth texture agrees with the fragment's own depth to 0.01, so that texture must
// hold view depth in the same unit. Elsewhere the output is transparent black.
constexpr const char kCheckerboardFragment[] = R"(
uniform sampler2D depthTexture;
uniform vec2 viewportSize;
varying vec3 objectPosition;
varying vec3 objectNormal;
varying float viewDepth;
float squareOf(float v) {
    float cell = v / 0.2;
#if ENABLE_ANTIALIASING
    float f = fract(cell);
    float edge = smoothstep(0.0, 0.05 / 0.2, f) * (1.0 - smoothstep(1.0 - 0.05 / 0.2, 1.0, f));
    return mix(0.5, mod(floor(cell), 2.0), edge);
#else
    return mod(floor(cell), 2.0);
#endif
}
void main() {
    vec3 n = abs(objectNormal);
    vec2 plane = objectPosition.xy;
    if (n.x > 0.6) plane = objectPosition.yz;
    if (n.y > 0.6) plane = objectPosition.xz;
    if (n.z > 0.6) plane = objectPosition.xy;
    float a = squareOf(plane.x);
    float b = squareOf(plane.y);
    float checker = abs(a - b);
    float sceneDepth = texture2D(depthTexture, fract(gl_FragCoord.xy / viewportSize)).r;
    if (abs(sceneDepth - viewDepth) > 0.01) {
        gl_FragColor = vec4(0.0);
        return;
    }
    gl_FragColor = vec4(vec3(checker), 0.5);
}
)";

// Points keep size 5 up to a view depth of fadeStart and shrink linearly to 0 at fadeEnd. With 2
// and 6, a point at depth 4 gets 5 * (1 - 2 / 4) = 2.5. fadeEnd must be greater than fadeStart,
// because their difference is the divisor. On desktop GL the size set here counts only while
// GL_PROGRAM_POINT_SIZE is enabled.
constexpr const char kFadingPointsVertex[] = R"(
attribute vec4 position;
uniform mat4 projection;
uniform mat4 modelView;
uniform float fadeStart;
uniform float fadeEnd;
void main() {
    vec4 viewPosition = modelView * position;
    gl_Position = projection * viewPosition;
    float distance = length(viewPosition.xyz);
    float size = 5.0;
    if (distance > fadeStart + fadeEnd) {
        size = 0.0;
    } else if (viewPosition.z > fadeStart) {
        size = 5.0 * (1.0 - min(1.0, (viewPosition.z - fadeStart) / (fadeEnd - fadeStart)));
    }
    gl_PointSize = size;
}
)";

constexpr const char kFadingPointsFragment[] = R"(
uniform vec3 color;
void main() {
    gl_FragColor = vec4(color, 1.0);
}
)";

// ------------------------------------------------------------------ helpers

constexpr const char* kPosition = "position";
constexpr const char* kNormal = "normal";

float normalScaleOf(const VL::Matrix4& modelView) {
    const float* m = modelView.data();
    // Elements 0 to 2 are the first column, whose length is the scale along x. For a uniform scale
    // of 2 the result is 0.5, which brings transformed unit normals back to length 1. A scale that
    // differs between axes is not undone fully, and a zero column would divide by zero.
    return 1.0f / std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
}

void setMatrix(std::int32_t location, const VL::Matrix4& matrix) {
    // The data goes to GL untransposed, so the matrix has to be stored column by column.
    // normalScaleOf relies on the same order.
    glUniformMatrix4fv(location, 1, GL_FALSE, matrix.data());
}

// An alpha this close to 1 draws opaque: it is sent as 1 by the mesh shaders and blends nothing.
float opaqueNearOne(float alpha) {
    // An alpha of 0.995 is sent as 1, while 0.98 passes unchanged. The limit must match the one in
    // applyAlphaRule, or a draw without blending would carry a translucent alpha.
    return alpha >= 0.99f ? 1.0f : alpha;
}

// Below 0.99 the draw blends over what is there; the caller's unbind turns blending off again.
bool applyAlphaRule(float alpha) {
    // Returning false leaves the blend state as it is: blending that the caller had already
    // enabled stays on even for an opaque draw.
    if (alpha >= 0.99f) return false;
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    return true;
}

void endBlending(bool& blending) {
    // Disables blending only if this shader's bind enabled it. Clearing the flag afterwards keeps
    // a second unbind from disabling blending that someone else has turned on since.
    if (blending) glDisable(GL_BLEND);
    blending = false;
    glUseProgram(0);
}

std::int32_t textureUnitIndex(std::uint32_t unit) {
    // A sampler uniform takes the index of a unit, not its enum value: GL_TEXTURE0 + 3 becomes 3.
    return static_cast<std::int32_t>(unit) - GL_TEXTURE0;
}

}  // namespace

// Attribute tables, shared by the classes with the same inputs.
namespace {
// Entry i of a location table belongs to entry i of the name table below it. The numbers are
// shared between shaders, with position at 0, color at 1 and normal at 2, so one vertex array
// layout fits several programs. Code that sets up vertex arrays has to use the same numbers.
const std::int32_t kMeshColorLocations[] = {0, 2, 1};
const char* const kMeshColorNames[] = {kPosition, kNormal, "color"};
const std::int32_t kMeshNormalLocations[] = {0, 2};
const char* const kMeshNormalNames[] = {kPosition, kNormal};
const std::int32_t kPointsLocations[] = {0, 1};
const char* const kPointsNames[] = {kPosition, "color"};
const std::int32_t kPositionLocations[] = {0};
const char* const kPositionNames[] = {kPosition};
const std::int32_t kTexturedLocations[] = {0, 2, 3};
const char* const kTexturedNames[] = {kPosition, kNormal, "textureCoordinate"};
// Location 3 carries projective0 here but textureCoordinate in the textured and resampling tables,
// so vertex arrays set up for one do not suit the other.
const std::int32_t kDualLocations[] = {0, 2, 3, 4};
const char* const kDualNames[] = {kPosition, kNormal, "projective0", "projective1"};
const std::int32_t kResampleLocations[] = {0, 3};
const char* const kResampleNames[] = {kPosition, "textureCoordinate"};
// The four-component colour has location 7 and the three-component one below has 8, both apart
// from location 1 of the float-lit meshes' color, so arrays for one colour input are not picked up
// by another.
const std::int32_t kRgbaLocations[] = {0, 7};
const char* const kRgbaNames[] = {kPosition, "rgbaColor"};
const std::int32_t kRgbLocations[] = {0, 8};
const char* const kRgbNames[] = {kPosition, "rgbColor"};

// N is deduced from both tables, so a location list and a name list of different lengths do not
// compile.
template <std::size_t N>
std::uint32_t build(const char* vs, const char* fs, const std::int32_t (&locations)[N],
                    const char* const (&names)[N], const char* header = nullptr) {
    return buildShaderProgram(vs, fs, static_cast<int>(N), locations, names, header);
}
}  // namespace

// ------------------------------------------------------------------ ColoredMeshShader family

void ColoredMeshShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kMeshColorLocations, kMeshColorNames);
    // The program must be current while the locations are fetched, because some versions of
    // fetchUniformLocations also write starting values, and glUniform calls go to the current
    // program. Program 0 is selected afterwards, not the one the caller had.
    glUseProgram(program);
    fetchUniformLocations();
    glUseProgram(0);
    ready = true;
}

const char* ColoredMeshShader::vertexSource() const {
    return kMeshColorVertex;
}
const char* ColoredMeshShader::fragmentSource() const {
    return kColoredMeshFragment;
}

void ColoredMeshShader::fetchUniformLocations() {
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    alphaLocation = uniform("alpha");
    normalScaleLocation = uniform("normalScale");
}

// The caller must already have this program current. The result of applyAlphaRule is kept in
// blending, the one piece of state that passes from bind to unbind.
void ColoredMeshShader::bindCommon(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    glUniform1f(alphaLocation, opaqueNearOne(alpha));
    blending = applyAlphaRule(alpha);
}

void ColoredMeshShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha) {
    bindCommon(projection, modelView, alpha);
}

void ColoredMeshShader::unbind() {
    endBlending(blending);
}

// The grey variants use the vertex source without colour. The colour table names a color attribute
// as well, which this source does not have, so meshes without a colour array suit these shaders.
const char* ShadedGrayMeshShader::vertexSource() const {
    return kMeshNormalVertex;
}
const char* ShadedGrayMeshShader::fragmentSource() const {
    return kShadedGrayFragment;
}
const char* InvertedShadingMeshShader::fragmentSource() const {
    return kInvertedShadingFragment;
}

const char* NearWarningMeshShader::vertexSource() const {
    return kMeshNormalVertex;
}
const char* NearWarningMeshShader::fragmentSource() const {
    return kNearWarningFragment;
}
void NearWarningMeshShader::fetchUniformLocations() {
    ColoredMeshShader::fetchUniformLocations();
    nearThresholdLocation = uniform("nearThreshold");
    // Uniforms start at 0 after linking, which would make the mesh fully transparent until a bind
    // sets alpha. This write relies on the program being current.
    glUniform1f(alphaLocation, 1.0f);
}
// Call it with the program current. The value is compared with view-space z, so it uses the unit
// that the model-view matrix produces, and it stays in the program until it is set again.
void NearWarningMeshShader::setNearThreshold(float metres) {
    glUniform1f(nearThresholdLocation, metres);
}

// ------------------------------------------------------------------ colour-mapped shaders

void ColorMappedMeshShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kMeshColorLocations, kMeshColorNames);
    glUseProgram(program);
    // Keep this between the two glUseProgram calls, as in ColoredMeshShader, so that a version of
    // it that writes uniforms reaches this program.
    fetchUniformLocations();
    glUseProgram(0);
    ready = true;
}
const char* ColorMappedMeshShader::vertexSource() const {
    return kMeshColorVertex;
}
const char* ColorMappedMeshShader::fragmentSource() const {
    return kColorMappedMeshFragment;
}
void ColorMappedMeshShader::fetchUniformLocations() {
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    alphaLocation = uniform("alpha");
    normalScaleLocation = uniform("normalScale");
    lowLocation = uniform("low");
    highLocation = uniform("high");
    gammaLocation = uniform("gammaFlag");
    gainLocation = uniform("gain");
}
void ColorMappedMeshShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha,
                                 float low, float high, bool gamma, float gain) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    glUniform1f(alphaLocation, opaqueNearOne(alpha));
    blending = applyAlphaRule(alpha);
    // low and high are the input values, after gain, that map to 0 and 1. Equal values would
    // divide by zero in mapColor, so the caller has to keep them apart.
    glUniform1f(lowLocation, low);
    glUniform1f(highLocation, high);
    // The shader tests gammaFlag against 0.5, so the flag travels as a float of 0 or 1.
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
    glUniform1f(gainLocation, gain);
}
void ColorMappedMeshShader::unbind() {
    endBlending(blending);
}

void ColoredPointsShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kPointsLocations, kPointsNames);
    glUseProgram(program);
    fetchUniformLocations();
    glUseProgram(0);
    ready = true;
}
const char* ColoredPointsShader::vertexSource() const {
    return kPointsVertex;
}
const char* ColoredPointsShader::fragmentSource() const {
    return kColoredPointsFragment;
}
void ColoredPointsShader::fetchUniformLocations() {
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    alphaLocation = uniform("alpha");
    normalScaleLocation = uniform("normalScale");
    // Points start opaque; without this write the uniform would be 0 until the first bind.
    glUniform1f(alphaLocation, 1.0f);
}
void ColoredPointsShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    // Alpha goes out unrounded here, unlike in the mesh shaders. A value of 0.995 still draws
    // without blending, so the colour is unaffected, but 0.995 is what lands in the target's alpha
    // channel.
    glUniform1f(alphaLocation, alpha);
    blending = applyAlphaRule(alpha);
}
void ColoredPointsShader::unbind() {
    endBlending(blending);
}

void ColorMappedPointsShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kPointsLocations, kPointsNames);
    glUseProgram(program);
    fetchUniformLocations();
    glUseProgram(0);
    ready = true;
}
const char* ColorMappedPointsShader::vertexSource() const {
    return kPointsVertex;
}
const char* ColorMappedPointsShader::fragmentSource() const {
    return kColorMappedPointsFragment;
}
void ColorMappedPointsShader::fetchUniformLocations() {
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    alphaLocation = uniform("alpha");
    normalScaleLocation = uniform("normalScale");
    lowLocation = uniform("low");
    highLocation = uniform("high");
    gammaLocation = uniform("gammaFlag");
    gainLocation = uniform("gain");
    glUniform1f(alphaLocation, 1.0f);
    // Starting values for use before a bind: with low and high both at their initial 0, mapColor
    // would divide by zero. The range 0 to 1 maps a value to itself.
    glUniform1f(lowLocation, 0.0f);
    glUniform1f(highLocation, 1.0f);
    glUniform1f(gammaLocation, 1.0f);
}
void ColorMappedPointsShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha,
                                   float low, float high, bool gamma, float gain) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(alphaLocation, alpha);
    // Blending depends on alpha alone; the tone mapping parameters below have no influence on it,
    // as mapColor does not touch alpha.
    blending = applyAlphaRule(alpha);
    glUniform1f(lowLocation, low);
    glUniform1f(highLocation, high);
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
    glUniform1f(gainLocation, gain);
}
void ColorMappedPointsShader::unbind() {
    endBlending(blending);
}

// ------------------------------------------------------------------ silhouette and flat colour

void SilhouetteMeshShader::initialise() {
    // Looking up locations works on a program that is not current, and nothing is written to
    // uniforms here, so no glUseProgram is needed.
    program = build(vertexSource(), fragmentSource(), kMeshNormalLocations, kMeshNormalNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    normalScaleLocation = uniform("normalScale");
    ready = true;
}
const char* SilhouetteMeshShader::vertexSource() const {
    return kMeshNormalVertex;
}
const char* SilhouetteMeshShader::fragmentSource() const {
    return kSilhouetteFragment;
}
void SilhouetteMeshShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // Blending is enabled without setting a blend function, so the one in effect at the time of
    // the draw applies. The fragment alpha is 1, which means a source-alpha function would simply
    // replace the background.
    glEnable(GL_BLEND);
}
void SilhouetteMeshShader::unbind() {
    // Disabled unconditionally, because bind enables it unconditionally; blending that the caller
    // had on before is not put back.
    glDisable(GL_BLEND);
    glUseProgram(0);
}

void FlatColorShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kPositionLocations, kPositionNames);
    glUseProgram(program);
    fetchUniformLocations();
    glUseProgram(0);
    ready = true;
}
const char* FlatColorShader::vertexSource() const {
    return kPositionVertex;
}
const char* FlatColorShader::fragmentSource() const {
    return kFlatColorFragment;
}
void FlatColorShader::fetchUniformLocations() {
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    alphaLocation = uniform("alpha");
    normalScaleLocation = uniform("normalScale");
    colorLocation = uniform("color");
    // Gives alpha an opaque start; the colour stays at the initial black until bind writes it.
    glUniform1f(alphaLocation, 1.0f);
}
// color must point to at least three floats, red, green and blue, which are read during the call.
void FlatColorShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float alpha,
                           const float color[3]) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(alphaLocation, alpha);
    glUniform3f(colorLocation, color[0], color[1], color[2]);
    blending = applyAlphaRule(alpha);
}
void FlatColorShader::unbind() {
    endBlending(blending);
}

// ------------------------------------------------------------------ textured meshes

void TexturedMeshBGRShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kTexturedLocations, kTexturedNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    normalScaleLocation = uniform("normalScale");
    textureLocation = uniform("meshTexture");
    // The locations are kept for bind. As no uniform is written here, the program need not be
    // current.
    alphaLocation = uniform("alpha");
    ready = true;
}
const char* TexturedMeshBGRShader::vertexSource() const {
    return kTexturedVertex;
}
const char* TexturedMeshBGRShader::fragmentSource() const {
    return kTexturedBGRFragment;
}
// Differs from the BGR shader in its fragment source, which samples the channels in their stored
// order.
const char* TexturedMeshShader::fragmentSource() const {
    return kTexturedFragment;
}
void TexturedMeshBGRShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView,
                                 std::uint32_t unit, float alpha) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // Tells the sampler where to look but binds no texture: the caller has to have the texture
    // bound on that unit when it draws.
    glUniform1i(textureLocation, textureUnitIndex(unit));
    // No blending is switched on here, so an alpha below 1 changes the look only if the caller has
    // enabled blending.
    glUniform1f(alphaLocation, alpha);
}

void ColorMappedTexturedMeshShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kTexturedLocations, kTexturedNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    // There is no normalScale among these locations, as the colour-mapped textured fragment
    // sources do not use the normal.
    textureLocation = uniform("meshTexture");
    alphaLocation = uniform("alpha");
    lowLocation = uniform("low");
    highLocation = uniform("high");
    gammaLocation = uniform("gammaFlag");
    gainLocation = uniform("gain");
    ready = true;
}
const char* ColorMappedTexturedMeshShader::vertexSource() const {
    return kTexturedVertex;
}
const char* ColorMappedTexturedMeshShader::fragmentSource() const {
    return kColorMappedTexturedFragment;
}
// Keeps the uniforms of the colour-mapped shader and changes only the output, which is the mean in
// red instead of a colour.
const char* IntensityTexturedMeshShader::fragmentSource() const {
    return kIntensityTexturedFragment;
}
void ColorMappedTexturedMeshShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView,
                                         std::uint32_t unit, float alpha, float low, float high, bool gamma,
                                         float gain) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    // unit is given as an enum such as GL_TEXTURE0 + 1, not as an index. The texture itself must
    // already be bound there.
    glUniform1i(textureLocation, textureUnitIndex(unit));
    glUniform1f(alphaLocation, alpha);
    glUniform1f(lowLocation, low);
    glUniform1f(highLocation, high);
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
    glUniform1f(gainLocation, gain);
}

void LitTexturedMeshShader::initialise() {
    // Builds the program without storing locations, so the light and material uniforms have to be
    // looked up and set through the program by its user.
    program = build(vertexSource(), fragmentSource(), kTexturedLocations, kTexturedNames);
    ready = true;
}
const char* LitTexturedMeshShader::vertexSource() const {
    return kTexturedVertex;
}
const char* LitTexturedMeshShader::fragmentSource() const {
    return kLitTexturedFragment;
}

void DualProjectionTexturedMeshShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kDualLocations, kDualNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    normalScaleLocation = uniform("normalScale");
    textureLocation = uniform("meshTexture");
    alphaLocation = uniform("alpha");
    ready = true;
}
const char* DualProjectionTexturedMeshShader::vertexSource() const {
    return kDualProjectionVertex;
}
const char* DualProjectionTexturedMeshShader::fragmentSource() const {
    return kDualProjectionFragment;
}
void DualProjectionTexturedMeshShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView,
                                            std::uint32_t unit, float alpha) {
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // Both projections sample this one texture; the two sets of coordinates and their weights come
    // from the vertex attributes.
    glUniform1i(textureLocation, textureUnitIndex(unit));
    glUniform1f(alphaLocation, alpha);
}

void DualProjectionTexturedMeshVariantShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kPositionLocations, kPositionNames);
    ready = true;
}
const char* DualProjectionTexturedMeshVariantShader::vertexSource() const {
    return kDualProjectionVertex;
}
const char* DualProjectionTexturedMeshVariantShader::fragmentSource() const {
    return kDualProjectionFragment;
}

void RadialDistortionResampleShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kResampleLocations, kResampleNames);
    ready = true;
}
const char* RadialDistortionResampleShader::vertexSource() const {
    return kResampleVertex;
}
const char* RadialDistortionResampleShader::fragmentSource() const {
    return kResampleFragment;
}

// ------------------------------------------------------------------ depth encoders

void DepthNormalEncodeShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kMeshNormalLocations, kMeshNormalNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    // The scale is looked up here but written in bind, since it depends on the depth range of the
    // individual draw.
    scaleLocation = uniform("depthScale");
    ready = true;
}
const char* DepthNormalEncodeShader::vertexSource() const {
    return kDepthNormalEncodeVertex;
}
const char* DepthNormalEncodeShader::fragmentSource() const {
    return kDepthNormalEncodeFragment;
}
void DepthNormalEncodeShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView, float range) {
    setMatrix(modelViewLocation, modelView);
    setMatrix(projectionLocation, projection);
    // Spreads depths from 0 up to range over 65536 levels. With a range of 8 the scale is 8192, so
    // depth 2 becomes level 16384; depth 8 itself would be level 65536, which the shader turns
    // into 0. The range must be above 0.
    glUniform1f(scaleLocation, static_cast<float>(65536.0 / static_cast<double>(range)));
    // The inverse of the scale above, which readDepth takes as its parameter of the same name:
    // level 16384 * 8 / 65536 gives back 2. It describes the latest bind, so decode the image
    // before binding with another range.
    metresPerLevel = range / 65536.0f;
}

void MillimeterDepthNormalEncodeShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kMeshNormalLocations, kMeshNormalNames);
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    ready = true;
}
const char* MillimeterDepthNormalEncodeShader::vertexSource() const {
    return kMillimeterVertex;
}
const char* MillimeterDepthNormalEncodeShader::fragmentSource() const {
    return kMillimeterDepthNormalFragment;
}
// Takes no range because the 1000 levels per unit are fixed in the shader. A read-back therefore
// needs 0.001 as the size of a level, and there is no metresPerLevel to update.
void MillimeterDepthNormalEncodeShader::bind(const VL::Matrix4& projection, const VL::Matrix4& modelView) {
    setMatrix(modelViewLocation, modelView);
    setMatrix(projectionLocation, projection);
}

// ------------------------------------------------------------------ plain shaders

#define KV_PLAIN_SHADER_BODY(Name, vs, fs, locations, names)                 \
    void Name::initialise() {                                                \
        program = build(vertexSource(), fragmentSource(), locations, names); \
        ready = true;                                                        \
    }                                                                        \
    const char* Name::vertexSource() const {                                 \
        return vs;                                                           \
    }                                                                        \
    const char* Name::fragmentSource() const {                               \
        return fs;                                                           \
    }

// The shaders stamped out here store no uniform locations; whoever draws with them looks up and
// sets the uniforms through the program. The two depth-image shaders use the resampling table, as
// their vertices consist of a ray in position and a texture coordinate.
KV_PLAIN_SHADER_BODY(MillimeterDepthEncodeShader, kPositionVertex, kMillimeterDepthFragment,
                     kPositionLocations, kPositionNames)
KV_PLAIN_SHADER_BODY(DepthImageMeshShader, kDepthImageVertex, kDepthImageFragment, kResampleLocations,
                     kResampleNames)
KV_PLAIN_SHADER_BODY(DepthImageOcclusionEdgeShader, kOcclusionEdgeVertex, kOcclusionEdgeFragment,
                     kResampleLocations, kResampleNames)
KV_PLAIN_SHADER_BODY(RgbaVertexColorShader, kRgbaVertex, kRgbaFragment, kRgbaLocations, kRgbaNames)
KV_PLAIN_SHADER_BODY(RgbVertexColorShader, kRgbVertex, kRgbFragment, kRgbLocations, kRgbNames)
KV_PLAIN_SHADER_BODY(ViewDepthGrayShader, kMillimeterVertex, kViewDepthGrayFragment, kMeshNormalLocations,
                     kMeshNormalNames)
KV_PLAIN_SHADER_BODY(DepthOnlyOccluderShader, kPositionVertex, kOccluderFragment, kPositionLocations,
                     kPositionNames)

#undef KV_PLAIN_SHADER_BODY

void CheckerboardPlaneOverlayShader::initialise() {
    // Either choice defines the macro, since the fragment source tests its value with #if. The
    // choice is compiled in, so antialiasing must be set before initialise; changing it later has
    // no effect on a built program.
    program = build(vertexSource(), fragmentSource(), kMeshNormalLocations, kMeshNormalNames,
                    antialiasing ? "\n#define ENABLE_ANTIALIASING 1\n" : "\n#define ENABLE_ANTIALIASING 0\n");
    ready = true;
}
const char* CheckerboardPlaneOverlayShader::vertexSource() const {
    return kCheckerboardVertex;
}
const char* CheckerboardPlaneOverlayShader::fragmentSource() const {
    return kCheckerboardFragment;
}

// ------------------------------------------------------------------ fading points

FadingPointsShader::~FadingPointsShader() {
    // The name is 0 until initialise has run, so an unused shader makes no GL call here. Otherwise
    // a context that shares the buffer must be current.
    if (buffer != 0) {
        const GLuint name = buffer;
        glDeleteBuffers(1, &name);
    }
}

void FadingPointsShader::initialise() {
    program = build(vertexSource(), fragmentSource(), kPositionLocations, kPositionNames);
    colorLocation = uniform("color");
    projectionLocation = uniform("projection");
    modelViewLocation = uniform("modelView");
    fadeStartLocation = uniform("fadeStart");
    fadeEndLocation = uniform("fadeEnd");
    GLuint name = 0;
    // Reserves a name for the vertex data; storage comes when someone fills the buffer. The
    // destructor frees it.
    glGenBuffers(1, &name);
    buffer = name;
    ready = true;
}
const char* FadingPointsShader::vertexSource() const {
    return kFadingPointsVertex;
}
const char* FadingPointsShader::fragmentSource() const {
    return kFadingPointsFragment;
}
void FadingPointsShader::bind(const float color[3], const VL::Matrix4& projection,
                              const VL::Matrix4& modelView, float fadeStart, float fadeEnd) {
    glUniform3f(colorLocation, color[0], color[1], color[2]);
    setMatrix(projectionLocation, projection);
    setMatrix(modelViewLocation, modelView);
    glUniform1f(fadeStartLocation, fadeStart);
    glUniform1f(fadeEndLocation, fadeEnd);
    // The points are written with alpha 1, so blending is not wanted. It is not turned back on by
    // unbind, and a caller that needs it must enable it again.
    glDisable(GL_BLEND);
}
void FadingPointsShader::unbind() {
    glUseProgram(0);
}

ShaderLibrary::ShaderLibrary() {
    // No range is known before the first bind. Starting from NaN makes depths decoded too early
    // come out as NaN instead of plausible but wrong numbers.
    depthNormalEncode.metresPerLevel = unknownFloat();
}

ShaderLibrary::~ShaderLibrary() = default;

}  // namespace kv
