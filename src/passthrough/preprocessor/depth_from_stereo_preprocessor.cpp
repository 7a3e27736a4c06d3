/*
 * Prepares the state that turns the raw images of a fisheye stereo pair into rectified,
 * downsampled ones. The constructor checks its arguments and the OpenGL context before it creates
 * anything, then allocates textures, render targets and read-back buffers, and last computes the
 * stereo rectification with one warp mesh per camera. The results sit in a single That object,
 * owned through a raw pointer and shared with the per-frame methods. destroyGL gives back the
 * targets and buffers early, which also turns ready() false, while the getters go on reading the
 * stored rectification.
 */
#include "QV/DepthFromStereoPreprocessor.h"

#include <GL/glew.h>

#include <stdexcept>
#include <string>

#include "core/math/nan.h"
#include "passthrough/preprocessor/depth_from_stereo_preprocessor_that.h"
#include "render/gl_capabilities.h"
#include "render/gl_context_registry.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/stereo_rectification.h"

namespace QV {

namespace {

// Used for both directions of the grid, so each camera gets 64 x 64 cells whatever its image size
// or aspect ratio.
constexpr int kWarpMeshCells = 64;

// Vectors longer than cameraCount pass, because setUpRectification reads only the first
// cameraCount entries. Shorter ones must be refused here, since that loop indexes without a check
// of its own.
void checkArguments(std::size_t kbCount, std::size_t extrinsicsCount, std::int32_t imageWidth,
                    std::int32_t imageHeight, std::int32_t downsamplingLevel, std::int32_t cameraCount) {
    if (cameraCount < 2)
        throw std::invalid_argument(
            "DepthFromStereoPreprocessor: a stereo pair needs at least 2 cameras, not " +
            std::to_string(cameraCount));
    // The test above has ruled out negative counts, which this cast would turn into huge unsigned
    // numbers.
    const auto needed = static_cast<std::size_t>(cameraCount);
    if (kbCount < needed || extrinsicsCount < needed)
        throw std::invalid_argument("DepthFromStereoPreprocessor: " + std::to_string(cameraCount) +
                                    " cameras, but " + std::to_string(kbCount) + " fisheye intrinsics and " +
                                    std::to_string(extrinsicsCount) + " extrinsics");
    // Level 0 is valid and means no downsampling.
    if (imageWidth <= 0 || imageHeight <= 0 || downsamplingLevel < 0)
        throw std::invalid_argument("DepthFromStereoPreprocessor: images of " + std::to_string(imageWidth) +
                                    " x " + std::to_string(imageHeight) + " pixels at downsampling level " +
                                    std::to_string(downsamplingLevel));
}

// The per-frame path blits between named framebuffers and copies between textures.
void checkContext() {
    // Comes first because the version and extension queries below ask about the current context.
    if (!kv::WindowsOpenGLContextWrapper::current())
        throw std::runtime_error("DepthFromStereoPreprocessor: no OpenGL context is current");
    // OpenGL 4.5 has both features in its core, so the extension names matter only for older
    // contexts.
    if (kv::glVersionAtLeast(4, 5)) return;
    std::string missing;
    // Goes through both names before failing, so that one error can report the two together,
    // joined by " and ".
    for (const char* extension : {"GL_ARB_direct_state_access", "GL_ARB_copy_image"})
        if (!kv::glHasExtension(extension))
            missing += std::string(missing.empty() ? "" : " and ") + extension;
    if (missing.empty()) return;
    throw std::runtime_error("DepthFromStereoPreprocessor: needs OpenGL 4.5, or " + missing +
                             ", which the current context (OpenGL " + kv::glVersionText() +
                             ") does not offer");
}

kv::KBIntrinsicsBlock blockOf(const VL::KBIntrinsics& k) {
    kv::KBIntrinsicsBlock b;
    b.fx = k.getFx();
    b.fy = k.getFy();
    b.cx = k.getCx();
    b.cy = k.getCy();
    b.k1 = k.getK1();
    b.k2 = k.getK2();
    b.k3 = k.getK3();
    b.k4 = k.getK4();
    b.width = k.getWidth();
    b.height = k.getHeight();
    return b;
}

kv::ExtrinsicsValues valuesOf(const VL::Extrinsics& e) {
    return {e.getTx(), e.getTy(), e.getTz(), e.getQx(), e.getQy(), e.getQz(), e.getQw()};
}

// Keeps the fisheye's image size and principal point and scales only the focal lengths. With fx =
// 400 and a multiplier of 0.5 the pinhole gets fx = 200, which fits a wider field of view into the
// same pixels.
VL::Intrinsics startingPinhole(const kv::KBIntrinsicsBlock& k, float multiplier) {
    return VL::Intrinsics(k.width, k.height, static_cast<float>(static_cast<double>(k.fx) * multiplier),
                          static_cast<float>(static_cast<double>(k.fy) * multiplier), k.cx, k.cy, 0, 0, 0, 0,
                          0);
}

// The ones at 0, 4 and 8 are the diagonal of a 3 x 3 rotation in the first nine values; the last
// three are a zero translation.
kv::RigidTransform identityTransform() {
    kv::RigidTransform t;
    for (int i = 0; i < 12; ++i) t.m[i] = (i == 0 || i == 4 || i == 8) ? 1.0 : 0.0;
    return t;
}

std::shared_ptr<kv::RenderTarget> makeTarget(std::int32_t width, std::int32_t height) {
    auto target = std::make_shared<kv::RenderTarget>();
    target->create(width, height, kv::RenderTarget::kColorRGBA8, 0, 1);
    return target;
}

// Fills the rectification data, then the meshes, then the pipeline, each step using the one
// before. t.downsampledWidth must already be set, as the pipeline settings read it.
void setUpRectification(QV::DepthFromStereoPreprocessor::That& t, const std::vector<VL::KBIntrinsics>& kbs,
                        const std::vector<VL::Extrinsics>& extrinsics, float multiplier,
                        std::int32_t cameraCount) {
    std::vector<kv::KBIntrinsicsBlock> fisheyes;
    std::vector<VL::Intrinsics> pinholes;
    std::vector<kv::ExtrinsicsValues> poses;
    // The three vectors stay index-aligned: entry i of each belongs to camera i.
    for (std::int32_t i = 0; i < cameraCount; ++i) {
        fisheyes.push_back(blockOf(kbs[static_cast<std::size_t>(i)]));
        pinholes.push_back(startingPinhole(fisheyes.back(), multiplier));
        poses.push_back(valuesOf(extrinsics[static_cast<std::size_t>(i)]));
    }

    kv::StereoRectificationData result = kv::computeStereoRectification(pinholes, poses, false);
    kv::StereoRectificationData& r = t.stereoRectification;
    r.rectifiedFromRawCamera0 = result.rectifiedFromRawCamera0;
    r.rectifiedFromRawCamera1 = result.rectifiedFromRawCamera1;
    r.rectifyingHomography0 = result.rectifyingHomography0;
    r.rectifyingHomography1 = result.rectifyingHomography1;
    r.rectifiedIntrinsics = result.rectifiedIntrinsics;
    // Can be moved because result is local and this field is not read from it again.
    r.rectifiedExtrinsics = std::move(result.rectifiedExtrinsics);
    r.cameraPinholeIntrinsics = pinholes;
    r.cameraKBIntrinsics = fisheyes;
    r.cameraExtrinsics = poses;

    // The meshes map rectified pixels back to raw pinhole pixels, then into the fisheye image.
    const kv::Homography inverseHomographies[2] = {kv::invertMatrix3x3d(r.rectifyingHomography0.data()),
                                                   kv::invertMatrix3x3d(r.rectifyingHomography1.data())};
    const kv::RigidTransform rawFromRectified[2] = {r.rectifiedFromRawCamera0.inverse(),
                                                    r.rectifiedFromRawCamera1.inverse()};
    t.warpMeshes.resize(static_cast<std::size_t>(cameraCount));
    for (std::size_t i = 0; i < t.warpMeshes.size(); ++i) {
        auto mesh = std::make_shared<kv::RectificationMesh>();
        // The vector and the local pointer share one mesh, so what is filled in below also shows
        // up in t.
        t.warpMeshes[i] = mesh;
        // Only cameras 0 and 1 form the rectified pair. With cameraCount = 3, camera 2 is built
        // without a homography and keeps its own starting pinhole, its own pose and an identity
        // rotation.
        const bool stereo = i < 2;
        kv::RectificationMesh::build(*mesh, kWarpMeshCells, kWarpMeshCells, fisheyes[i], pinholes[i],
                                     stereo ? &inverseHomographies[i] : nullptr);
        mesh->fisheyeIntrinsics = fisheyes[i];
        mesh->rectifiedIntrinsics = stereo ? r.rectifiedIntrinsics : pinholes[i];
        // The rectified extrinsics may hold fewer than two entries; the mesh then keeps its
        // default extrinsics instead of an out-of-range read.
        if (stereo && i < r.rectifiedExtrinsics.size()) mesh->extrinsics = r.rectifiedExtrinsics[i];
        if (!stereo) mesh->extrinsics = poses[i];
        mesh->rawFromRectified = stereo ? rawFromRectified[i] : identityTransform();
    }

    kv::UndistortRectifyPipelineSettings settings;
    settings.poolSize = 6;
    settings.useCurrentContext = true;
    settings.halfSizeTargets = true;
    settings.downsampledWidth = t.downsampledWidth;
    settings.firstFlag = false;
    settings.secondFlag = false;
    settings.reservedCount = 0;
    settings.scale = 1.0f;
    // Comes after the loop because the pipeline is created from the finished meshes.
    t.undistortRectifyPipeline.reset(kv::UndistortRectifyPipeline::create(t.warpMeshes, settings));
}

}  // namespace

// Runs before the members are destroyed, so the targets and buffers are released explicitly while
// the textures and the pipeline follow through their own owners.
DepthFromStereoPreprocessor::That::~That() {
    releaseTargetsAndBuffers();
}

// May run twice, once from destroyGL and again from the destructor. Null or already released
// targets are skipped, which also covers a default-constructed That.
void DepthFromStereoPreprocessor::That::releaseTargetsAndBuffers() {
    for (const auto* target : {&fullResolutionTargets[0], &fullResolutionTargets[1], &downsampledTargets[0],
                               &downsampledTargets[1], &halfResolutionTarget})
        if (*target && (*target)->created()) (*target)->releaseGL();
    if (readbackBuffers[0] != 0 || readbackBuffers[1] != 0) {
        glDeleteBuffers(2, readbackBuffers.data());
        // The zeros make a second call skip the deletion and make ready() return false, so that
        // per-frame calls stop before they touch the released targets.
        readbackBuffers = {0, 0};
    }
}

// Leaves a state without pipeline or buffers, so ready() is false and the per-frame methods return
// without doing anything.
DepthFromStereoPreprocessor::DepthFromStereoPreprocessor() : that_(new That) {}

DepthFromStereoPreprocessor::DepthFromStereoPreprocessor(
    const std::vector<VL::KBIntrinsics>& cameraKbIntrinsics,
    const std::vector<VL::Extrinsics>& cameraExtrinsics, float focalLengthMultiplier, std::int32_t imageWidth,
    std::int32_t imageHeight, std::int32_t downsamplingLevel, std::int32_t cameraCount)
    : that_(nullptr) {
    checkArguments(cameraKbIntrinsics.size(), cameraExtrinsics.size(), imageWidth, imageHeight,
                   downsamplingLevel, cameraCount);
    checkContext();

    // Held by a unique_ptr until the end: if a later step throws, this class's destructor does not
    // run, and the unique_ptr is what frees the partly built state.
    auto t = std::make_unique<That>();
    t->imageWidth = imageWidth;
    t->imageHeight = imageHeight;
    t->downsamplingLevel = downsamplingLevel;
    // The divisor is twice the level, not a power of two: levels 0, 1, 2 and 3 give 1, 2, 4 and 6.
    // An image 1280 pixels wide becomes 320 at level 2, and the integer division drops any
    // remainder.
    const std::int32_t d = downsamplingLevel != 0 ? 2 * downsamplingLevel : 1;
    t->downsampledWidth = imageWidth / d;
    t->downsampledHeight = imageHeight / d;

    const auto w = static_cast<std::uint64_t>(imageWidth), h = static_cast<std::uint64_t>(imageHeight);
    for (auto& texture : t->rectifiedRgbaTextures) {
        texture = std::make_unique<kv::GLTexture>();
        texture->createRGBA8(w, h, GL_LINEAR);
    }
    t->rawStagingTexture = std::make_unique<kv::GLTexture>();
    t->rawStagingTexture->createRGBA8(w, h, GL_LINEAR);

    for (auto& target : t->fullResolutionTargets) target = makeTarget(imageWidth, imageHeight);
    for (auto& target : t->downsampledTargets) target = makeTarget(t->downsampledWidth, t->downsampledHeight);
    t->halfResolutionTarget = makeTarget(imageWidth / 2, imageHeight / 2);

    glGenBuffers(2, t->readbackBuffers.data());
    // Four bytes per RGBA pixel, widened before the multiplication. 320 x 240 pixels take 307200
    // bytes, exactly what the per-frame code reads back and copies out.
    const auto bytes = static_cast<GLsizeiptr>(t->downsampledWidth) * t->downsampledHeight * 4;
    for (std::uint32_t buffer : t->readbackBuffers) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    }
    // With a pack buffer still bound, a later glReadPixels elsewhere would take its memory pointer
    // for an offset into that buffer.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

    setUpRectification(*t, cameraKbIntrinsics, cameraExtrinsics, focalLengthMultiplier, cameraCount);
    that_ = t.release();
}

// Takes ownership: the destructor calls delete on the pointer, so it must come from new.
DepthFromStereoPreprocessor::DepthFromStereoPreprocessor(That* that) : that_(that) {}

DepthFromStereoPreprocessor::~DepthFromStereoPreprocessor() {
    delete that_;
    that_ = nullptr;
}

// Keeps the That object itself, so the getters stay usable afterwards.
void DepthFromStereoPreprocessor::destroyGL() {
    that_->releaseTargetsAndBuffers();
}

// Camera 0 selects the first camera and any other value the second. The stored transform maps raw
// to rectified, hence the inverse.
VL::Matrix4 DepthFromStereoPreprocessor::getRawCameraFromRectifiedCamera(std::int32_t camera) const {
    const kv::StereoRectificationData& r = that_->stereoRectification;
    const kv::RigidTransform inverse =
        (camera == 0 ? r.rectifiedFromRawCamera0 : r.rectifiedFromRawCamera1).inverse();
    float m[16];
    // None of these fill values survives: the lines below write 9 rotation, 3 translation and 3
    // bottom-row entries plus the corner, 16 in all.
    for (float& v : m) v = kv::unknownFloat();
    // Both layouts are column-major, with a stride of 3 in the source and 4 in the result. Row 1
    // of column 2 goes from rotation()[7] to m[9].
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m[row + 4 * c] = static_cast<float>(inverse.rotation()[row + 3 * c]);
    for (int row = 0; row < 3; ++row) m[row + 12] = static_cast<float>(inverse.translation()[row]);
    m[3] = m[7] = m[11] = 0.f;
    m[15] = 1.f;
    return VL::Matrix4(m);
}

// These are the intrinsics before downsampling; the frames carry a copy scaled to their smaller
// size.
VL::Intrinsics DepthFromStereoPreprocessor::getRectifiedPHIntrinsics() const {
    return that_->stereoRectification.rectifiedIntrinsics;
}

}  // namespace QV
