/*
 * Checks the GPU preprocessor that turns one texture holding both fisheye pictures into rectified,
 * downsampled luma and chroma frames. The fixture gives each test its own GL context over one
 * shared scene. A typical test uploads that scene into raw, enqueues the texture, then builds a
 * frame from the read-back of the last enqueue, so a frame has no pixels until an enqueue came
 * first. Results are held against a separately computed rectification, OpenCV's pictures and
 * textures read back, and GL entry points are swapped for counting stubs where no GL work may
 * happen. The last test sends a GPU-made and a processor-made frame through the depth front end
 * and waits on a recorder for the points.
 */
#include "QV/DepthFromStereoPreprocessor.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "QV/DepthFromStereo.h"
#include "QV/PrepareFrame.h"
#include "../fisheye_stereo_scene.h"
#include "passthrough/preprocessor/depth_from_stereo_preprocessor_that.h"
#include "platform/gl_context.h"
#include "render/gl_context_registry.h"
#include "render/gl_texture.h"
#include "sensor/camera/stereo_rectification.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace norvik {
namespace testing {
namespace {

// Scales the fisheye focal lengths to those of the starting pinhole cameras. make() and the
// expected rectification must use the same value, or their matrices differ. The depth test at the
// end takes the front end's own multiplier instead.
constexpr float kMultiplier = 0.8f;

// Counts the calls made through the entry points the preprocessor's GL work goes through, which
// are stubbed out while the counter lives.
class GLCallCounter {
  public:
    // GLEW's gl names are macros over these function pointers, so overwriting a pointer diverts
    // callers that go through GLEW. The stubs are lambdas without captures, as they must convert
    // to plain function pointers, and so reach the counter through active. Only one counter may
    // live at a time: a second would save the first one's stubs and leave active null when it
    // ends.
    GLCallCounter() {
        active = this;
        // The values follow the field order of saved_. Buffer and framebuffer binds have the same
        // signature, as do the two gen calls, so swapping one of these pairs would still compile
        // and put the wrong pointers back at the end.
        saved_ = {__glewBindBuffer,       __glewBindFramebuffer, __glewBlitNamedFramebuffer,
                  __glewCopyImageSubData, __glewMapBuffer,       __glewDeleteBuffers,
                  __glewGenBuffers,       __glewGenFramebuffers, __glewFramebufferTexture2D};
        __glewBindBuffer = [](GLenum, GLuint) { ++active->calls; };
        __glewBindFramebuffer = [](GLenum, GLuint) { ++active->calls; };
        __glewBlitNamedFramebuffer = [](GLuint, GLuint, GLint, GLint, GLint, GLint, GLint, GLint, GLint,
                                        GLint, GLbitfield, GLenum) { ++active->calls; };
        __glewCopyImageSubData = [](GLuint, GLenum, GLint, GLint, GLint, GLint, GLuint, GLenum, GLint, GLint,
                                    GLint, GLint, GLsizei, GLsizei, GLsizei) { ++active->calls; };
        // Null is also what a failed mapping returns, so a caller sees no pixels to read.
        __glewMapBuffer = [](GLenum, GLenum) -> void* {
            ++active->calls;
            return nullptr;
        };
        __glewDeleteBuffers = [](GLsizei, const GLuint*) { ++active->calls; };
        // The names array stays as the caller left it; the stub makes no buffer.
        __glewGenBuffers = [](GLsizei, GLuint*) { ++active->calls; };
        __glewGenFramebuffers = [](GLsizei, GLuint*) { ++active->calls; };
        __glewFramebufferTexture2D = [](GLenum, GLenum, GLenum, GLuint, GLint) { ++active->calls; };
    }
    // Puts the real pointers back before clearing active, since a stub that ran with active null
    // would dereference it. The scope of a counter therefore bounds the stretch of a test in which
    // these calls do nothing.
    ~GLCallCounter() {
        __glewBindBuffer = saved_.bindBuffer;
        __glewBindFramebuffer = saved_.bindFramebuffer;
        __glewBlitNamedFramebuffer = saved_.blit;
        __glewCopyImageSubData = saved_.copy;
        __glewMapBuffer = saved_.map;
        __glewDeleteBuffers = saved_.deleteBuffers;
        __glewGenBuffers = saved_.genBuffers;
        __glewGenFramebuffers = saved_.genFramebuffers;
        __glewFramebufferTexture2D = saved_.attach;
        active = nullptr;
    }
    int calls = 0;

  private:
    // Static because the stubs have no object to work on.
    static GLCallCounter* active;
    struct {
        PFNGLBINDBUFFERPROC bindBuffer;
        PFNGLBINDFRAMEBUFFERPROC bindFramebuffer;
        PFNGLBLITNAMEDFRAMEBUFFERPROC blit;
        PFNGLCOPYIMAGESUBDATAPROC copy;
        PFNGLMAPBUFFERPROC map;
        PFNGLDELETEBUFFERSPROC deleteBuffers;
        PFNGLGENBUFFERSPROC genBuffers;
        PFNGLGENFRAMEBUFFERSPROC genFramebuffers;
        PFNGLFRAMEBUFFERTEXTURE2DPROC attach;
    } saved_;
};

GLCallCounter* GLCallCounter::active = nullptr;

// Reads the whole of level 0, so width and height must be the texture's real size or the read runs
// past the image. Four bytes a pixel keep rows on GL's default 4-byte packing, without padding. No
// pixel pack buffer may be bound, or GL would take the pointer as an offset into it.
cv::Mat readTexture(std::uint32_t name, int width, int height) {
    cv::Mat image(height, width, CV_8UC4);
    glBindTexture(GL_TEXTURE_2D, name);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.data);
    glBindTexture(GL_TEXTURE_2D, 0);
    return image;
}

// The Mat first wraps the frame's own luma, taken as rows of exactly width bytes, and the clone
// then owns its pixels. This lets callers pass a temporary frame, as in lumaPlane(createFrame(*p,
// 2), 1). The const_cast is there because cv::Mat takes a non-const pointer; the plane is only
// read.
cv::Mat lumaPlane(const VL::MultiCameraColorFrame& frame, int camera) {
    const VL::ColorFrame c = frame.getColorFrame(camera);
    return cv::Mat(c.height(), c.width(), CV_8UC1, const_cast<std::uint8_t*>(c.yData())).clone();
}

// Each test runs on a surfaceless llvmpipe context of its own, made current through the GL layer;
// without one the test fails.
class PreprocessorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scene = new FisheyeStereoScene(320, 240); }
    static void TearDownTestSuite() { delete scene; }

    // A fatal failure here makes gtest skip the test body but still run TearDown. The display is
    // checked first so that a machine without one gets a message naming the cause.
    void SetUp() override {
        ASSERT_NE(kv::platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
        context = kv::WindowsOpenGLContextWrapper::create(nullptr);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(kv::WindowsOpenGLContextWrapper::makeCurrent(context));
        ASSERT_NE(kv::WindowsOpenGLContextWrapper::current(), nullptr);
    }
    void TearDown() override {
        // Deleting a texture needs its context current, so raw goes before the context is dropped
        // and destroyed. Preprocessors are locals of the test bodies and are already gone by now.
        raw.release();
        kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
        kv::WindowsOpenGLContextWrapper::destroy(context);
    }

    // Repeats the two calibrations of the scene in turn: a count of 3 gives cameras 0, 1, 0, and 0
    // gives an empty list. poses() does the same, so the two can be asked for different counts to
    // make a mismatch.
    std::vector<VL::KBIntrinsics> kbs(int count) const {
        std::vector<VL::KBIntrinsics> v;
        for (int i = 0; i < count; ++i) v.push_back(scene->fisheyes[i % 2]);
        return v;
    }
    std::vector<VL::Extrinsics> poses(int count) const {
        std::vector<VL::Extrinsics> v;
        for (int i = 0; i < count; ++i) v.push_back(scene->extrinsics[i % 2]);
        return v;
    }
    std::unique_ptr<QV::DepthFromStereoPreprocessor> make(int level, int cameras = 2) {
        return std::make_unique<QV::DepthFromStereoPreprocessor>(kbs(cameras), poses(cameras), kMultiplier,
                                                                 scene->width, scene->height, level, cameras);
    }
    // Fills raw with both cameras' pictures in one texture, the layout the enqueue and the tile
    // copy take. Camera 1 is the tile in column 1, row 0.
    void uploadScene() {
        const cv::Mat both = scene->sideBySide();
        raw.createRGBA8(static_cast<std::uint64_t>(both.cols), static_cast<std::uint64_t>(both.rows),
                        GL_LINEAR);
        raw.upload(both.data);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The frame of the last enqueue, with per-camera metadata i + base.
    static VL::MultiCameraColorFrame createFrame(QV::DepthFromStereoPreprocessor& p, int cameras,
                                                 double exposure = 0.01, std::int32_t value = 3) {
        // The values differ from camera to camera so that a mixed-up index shows: camera i should
        // carry 1.5 + i and -1 - i. The arrays hold three entries, which is the most cameras a
        // caller may ask for. Only gains[1] is set; the other two keep their default state.
        const float first[3] = {1.5f, 2.5f, 3.5f}, second[3] = {-1, -2, -3};
        VL::WhiteBalanceGains gains[3];
        gains[1].setWhiteBalanceGains(1.25f, 1.0f, 1.75f);
        const double presentation[3] = {10.0, 10.5, 11.0}, arrival[3] = {12.0, 12.5, 13.0};
        const double exposures[3] = {exposure, exposure, exposure};
        VL::MultiCameraColorFrame frame;
        p.createRectifiedDownsampledMultiCameraColorFrameWithMetadata(
            frame, cameras, first, second, gains, presentation, arrival, exposures, value);
        return frame;
    }

    static FisheyeStereoScene* scene;
    kv::WindowsOpenGLContextWrapper* context = nullptr;
    kv::GLTexture raw;
};

FisheyeStereoScene* PreprocessorTest::scene = nullptr;

TEST_F(PreprocessorTest, RefusesTooFewCamerasOrCalibrationsBeforeMakingAnyGLObject) {
    struct Case {
        int kbCount, extrinsicsCount, cameraCount, width, level;
    };
    // Each row is one refusal: a single camera, no cameras, one calibration for two cameras, one
    // pose for two cameras, a width of 0 and a level of -1. The counter is made anew for each row,
    // so a row cannot hide the calls of another.
    const Case cases[] = {{2, 2, 1, 320, 1}, {0, 0, 0, 320, 1}, {1, 2, 2, 320, 1},
                          {2, 1, 2, 320, 1}, {3, 3, 2, 0, 1},   {2, 2, 2, 320, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameraCount);
        GLCallCounter counter;
        EXPECT_THROW(QV::DepthFromStereoPreprocessor(kbs(c.kbCount), poses(c.extrinsicsCount), kMultiplier,
                                                     c.width, 240, c.level, c.cameraCount),
                     std::invalid_argument);
        EXPECT_EQ(counter.calls, 0);
    }

    // These arguments are valid, so what is refused here is the lack of a current context, and
    // with another exception type than bad arguments get.
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    EXPECT_THROW(make(1), std::runtime_error);
}

TEST_F(PreprocessorTest, DefaultConstructedAnswersUnsetValuesAndIssuesNoGLCall) {
    QV::DepthFromStereoPreprocessor p;
    // An unset transform is NaN in its upper three rows but keeps the usual bottom row 0 0 0 1, so
    // it cannot be taken for an identity.
    const VL::Matrix4 m = p.getRawCameraFromRectifiedCamera(0);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) EXPECT_TRUE(std::isnan(m.atRowCol(row, col)));
    for (int col = 0; col < 4; ++col) EXPECT_EQ(m.atRowCol(3, col), col == 3 ? 1.f : 0.f);
    const VL::Intrinsics k = p.getRectifiedPHIntrinsics();
    EXPECT_EQ(k.width, 0);
    EXPECT_TRUE(std::isnan(k.fx));

    // The frame starts with the scene's cameras, and the address of its data is noted, so a call
    // that replaced or dropped the data would show at the end. The counter comes afterwards and
    // sees only the preprocessor's calls.
    VL::MultiCameraColorFrame frame = scene->frame();
    const kv::MultiCameraColorFrame* data = frame.that()->frame.get();
    GLCallCounter counter;
    p.enqueueGLTextureForUndistortAndRectification(1, 0);
    const float f[2] = {0, 0};
    const double d[2] = {0, 0};
    VL::WhiteBalanceGains gains[2];
    p.createRectifiedDownsampledMultiCameraColorFrameWithMetadata(frame, 2, f, f, gains, d, d, d, 0);
    p.copyFullResRectifiedRGBATextureTo(1, 0);
    p.copyRawTextureToTexture(1, 2, 4, 4, 0, 0);
    p.destroyGL();
    EXPECT_EQ(counter.calls, 0);
    EXPECT_EQ(frame.that()->frame.get(), data);
}

// Destroys the GL objects after a real enqueue, so there was something to release, and then
// repeats the per-frame calls under the counter. The second destroyGL must not issue a call
// either, which makes it fine to destroy by hand before the destructor runs.
TEST_F(PreprocessorTest, PerFrameOperationsDoNothingAfterDestroyGL) {
    auto p = make(1);
    uploadScene();
    p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
    p->destroyGL();
    EXPECT_EQ(p->that()->readbackBuffers[0], 0u);
    EXPECT_FALSE(p->that()->downsampledTargets[0]->created());

    VL::MultiCameraColorFrame frame = scene->frame();
    {
        GLCallCounter counter;
        p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
        const VL::MultiCameraColorFrame untouched = frame;
        const float f[2] = {0, 0};
        const double d[2] = {0, 0};
        VL::WhiteBalanceGains gains[2];
        p->createRectifiedDownsampledMultiCameraColorFrameWithMetadata(frame, 2, f, f, gains, d, d, d, 0);
        p->copyFullResRectifiedRGBATextureTo(raw.glName(), 0);
        p->destroyGL();
        EXPECT_EQ(counter.calls, 0);
        EXPECT_EQ(frame.that()->frame, untouched.that()->frame);
    }
    // The camera queries stay.
    EXPECT_GT(p->getRectifiedPHIntrinsics().width, 0);
}

TEST_F(PreprocessorTest, RawFromRectifiedIsTheInverseOfTheRectification) {
    std::vector<VL::Intrinsics> pinholes;
    std::vector<kv::ExtrinsicsValues> extrinsics;
    for (int i = 0; i < 2; ++i) {
        const VL::KBIntrinsics& k = scene->fisheyes[i];
        // The starting pinhole camera keeps the fisheye's size and centre, takes the scaled focal
        // lengths and has zero distortion. It must be built as the preprocessor builds it, because
        // the rectified intrinsics are compared byte for byte below.
        pinholes.emplace_back(k.getWidth(), k.getHeight(), k.getFx() * kMultiplier, k.getFy() * kMultiplier,
                              k.getCx(), k.getCy(), 0, 0, 0, 0, 0);
        const VL::Extrinsics& e = scene->extrinsics[i];
        extrinsics.push_back({e.getTx(), e.getTy(), e.getTz(), e.getQx(), e.getQy(), e.getQz(), e.getQw()});
    }
    const kv::StereoRectificationData expected = kv::computeStereoRectification(pinholes, extrinsics, false);

    auto p = make(1, 3);
    // Three cameras are set up, but the query knows two transforms: 0 gives the first camera's,
    // and 1, 2 and -1 give the second's.
    for (int camera : {0, 1, 2, -1}) {
        SCOPED_TRACE(camera);
        const kv::RigidTransform& t =
            camera == 0 ? expected.rectifiedFromRawCamera0 : expected.rectifiedFromRawCamera1;
        Eigen::Matrix4d rectifiedFromRaw = Eigen::Matrix4d::Identity();
        // The rotation is stored column by column: row 0, column 1 is element 0 + 3 * 1 = 3.
        // Reading it by rows would give the transpose, which is the opposite rotation.
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) rectifiedFromRaw(r, c) = t.rotation()[r + 3 * c];
        for (int r = 0; r < 3; ++r) rectifiedFromRaw(r, 3) = t.translation()[r];
        const Eigen::Matrix4d rawFromRectified = rectifiedFromRaw.inverse();
        const VL::Matrix4 m = p->getRawCameraFromRectifiedCamera(camera);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(m.atRowCol(r, c), rawFromRectified(r, c), 1e-6);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.atRowCol(3, c), c == 3 ? 1.f : 0.f);
    }
    const VL::Intrinsics k = p->getRectifiedPHIntrinsics();
    EXPECT_EQ(std::memcmp(&k, &expected.rectifiedIntrinsics, sizeof k), 0);

    // A third camera is only undistorted, to its own starting pinhole camera.
    const kv::RectificationMesh& third = *p->that()->warpMeshes.at(2);
    EXPECT_EQ(third.rectifiedIntrinsics.fx, pinholes[0].fx);
    EXPECT_EQ(third.rawFromRectified.rotation()[0], 1.0);
    EXPECT_EQ(third.rawFromRectified.translation()[0], 0.0);

    // The warp's settings as the set-up gives them.
    const kv::UndistortRectifyPipelineSettings& settings = p->that()->undistortRectifyPipeline->settings;
    EXPECT_EQ(settings.poolSize, 6);
    EXPECT_TRUE(settings.useCurrentContext);
    EXPECT_TRUE(settings.halfSizeTargets);
    EXPECT_EQ(settings.downsampledWidth, p->that()->downsampledWidth);
    EXPECT_FALSE(settings.firstFlag);
    EXPECT_FALSE(settings.secondFlag);
    EXPECT_EQ(settings.reservedCount, 0);
    EXPECT_EQ(settings.scale, 1.0f);
}

TEST_F(PreprocessorTest, ReadBackLumaMatchesOpenCvsRectificationPerLevel) {
    uploadScene();
    struct Case {
        int level, width, height;
    };
    // Level 3 divides by 6; its last blit is a linear 3:1 reduction, not an area mean, so its
    // pixels are not compared.
    const Case cases[] = {{0, 320, 240}, {1, 160, 120}, {2, 80, 60}, {3, 53, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        auto p = make(c.level);
        p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 77);
        const VL::MultiCameraColorFrame frame = createFrame(*p, 2);
        ASSERT_EQ(frame.getNumberOfCameras(), 2);
        const VL::Intrinsics rectified = p->getRectifiedPHIntrinsics();
        // Still the full-resolution camera after a frame.
        EXPECT_EQ(rectified.width, scene->width);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const VL::Intrinsics k = frame.getColorFrame(i).intrinsics();
            ASSERT_EQ(k.width, c.width);
            ASSERT_EQ(k.height, c.height);
            // The scale comes from the whole-pixel width, so at level 3 it is 53 / 320 = 0.165625
            // and not 1 / 6. The same width ratio is expected on the vertical centre cy.
            const float s = static_cast<float>(c.width) / static_cast<float>(rectified.width);
            EXPECT_FLOAT_EQ(k.fx, rectified.fx * s);
            EXPECT_FLOAT_EQ(k.cy, rectified.cy * s);
            if (c.level == 3) continue;

            const VL::Matrix4 m = p->getRawCameraFromRectifiedCamera(i);
            cv::Mat rectifiedFromRaw(3, 3, CV_64F);
            // The indices are swapped on purpose. The matrix maps rectified to raw, OpenCV wants
            // raw to rectified, and the inverse of a rotation is its transpose.
            for (int r = 0; r < 3; ++r)
                for (int col = 0; col < 3; ++col) rectifiedFromRaw.at<double>(r, col) = m.atRowCol(col, r);
            const cv::Mat full =
                rectifyWithOpenCv(scene->raw[i], *scene, i, rectifiedFromRaw,
                                  openCvCameraMatrix(rectified.fx, rectified.fy, rectified.cx, rectified.cy));
            cv::Mat small;
            // Area averaging stands for the halving steps: 2 x 2 blocks at level 1 and 4 x 4 at
            // level 2. At level 0 the sizes are equal. The comparison allows 3 grey levels of
            // difference.
            cv::resize(full, small, cv::Size(c.width, c.height), 0, 0, cv::INTER_AREA);
            EXPECT_LE(largestInnerDifference(lumaPlane(frame, i), lumaOf(small), 0.15), 3);
            // The second argument of the enqueue changes nothing.
            if (c.level == 1) {
                p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
                EXPECT_EQ(cv::countNonZero(lumaPlane(createFrame(*p, 2), i) != lumaPlane(frame, i)), 0);
            }
            // Undownsampled frames have every detail of the full-resolution rectified image.
            if (c.level == 0) {
                const cv::Mat texture = readTexture(
                    p->that()->rectifiedRgbaTextures[static_cast<size_t>(i)]->glName(), c.width, c.height);
                EXPECT_EQ(cv::countNonZero(lumaPlane(frame, i) != lumaOf(texture)), 0);
            }
        }
    }
}

TEST_F(PreprocessorTest, FramesCarryTheMetadataOfEachCamera) {
    uploadScene();
    auto p = make(2);

    // Before any enqueue the cameras are empty and unset.
    const VL::MultiCameraColorFrame early = createFrame(*p, 2);
    ASSERT_EQ(early.getNumberOfCameras(), 2);
    EXPECT_EQ(early.that()->frame->cameras[0]->image->luma.width, 0);
    EXPECT_FALSE(early.isValid(0));

    p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
    // Asks for three cameras from a set-up of two, with a NaN exposure, to test the clamped count
    // and the unknown exposure in one frame.
    const VL::MultiCameraColorFrame frame = createFrame(*p, 3, std::nan(""), -5);
    // Only two cameras have read-back images.
    ASSERT_EQ(frame.getNumberOfCameras(), 2);
    const kv::StereoRectificationData& r = p->that()->stereoRectification;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const kv::CameraImageInfo& info = frame.that()->frame->cameras[static_cast<size_t>(i)]->info;
        EXPECT_EQ(info.cameraModelCode, 6);
        EXPECT_EQ(info.tag6Integer, -5);
        EXPECT_EQ(info.tag2Float, 1.5f + i);
        EXPECT_EQ(info.tag11Float, -1.0f - i);
        EXPECT_EQ(info.presentationTimestamp, 10.0 + 0.5 * i);
        EXPECT_EQ(info.arrivalTimestamp, 12.0 + 0.5 * i);
        EXPECT_EQ(std::memcmp(&info.extrinsics, &r.rectifiedExtrinsics[static_cast<size_t>(i)], 28), 0);
        const VL::ColorFrame camera = frame.getColorFrame(i);
        // With the exposure unknown, the timestamp is the presentation time plus 0.008 s, so
        // 10.008 for camera 0 and 10.508 for camera 1, while the end of exposure stays NaN.
        EXPECT_DOUBLE_EQ(camera.timestamp(), 10.0 + 0.5 * i + 0.008);
        EXPECT_TRUE(std::isnan(camera.endOfExposureTimestamp()));
        // Level 2 gives 80 x 60 luma. Chroma is half of that each way, 40 x 30, at two bytes a
        // sample pair: 2,400 bytes.
        EXPECT_EQ(camera.cbcrSize(), 40u * 30u * 2u);
    }
    EXPECT_EQ(frame.that()->frame->cameras[1]->info.whiteBalanceGains[0], 1.25f);
    EXPECT_EQ(frame.that()->frame->cameras[1]->info.whiteBalanceGains[2], 1.75f);

    // A known exposure is centred on and ends after the presentation time.
    const VL::ColorFrame timed = createFrame(*p, 2, 0.02).getColorFrame(1);
    // Camera 1 is presented at 10.5 and exposed for 0.02 s: the middle is 10.51 and the end 10.52.
    EXPECT_DOUBLE_EQ(timed.timestamp(), 10.5 + 0.01);
    EXPECT_DOUBLE_EQ(timed.endOfExposureTimestamp(), 10.5 + 0.02);

    // A second frame of the same enqueue has the same pixels; none drops the cameras.
    EXPECT_EQ(cv::countNonZero(lumaPlane(createFrame(*p, 2), 1) != lumaPlane(frame, 1)), 0);
    EXPECT_EQ(createFrame(*p, 0).getNumberOfCameras(), 0);

    // A read-back that cannot be mapped gives no cameras rather than unread pixels.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, p->that()->readbackBuffers[1]);
    // GL refuses to map a buffer that is already mapped, so holding camera 1's buffer makes the
    // preprocessor's own mapping fail. Camera 0 could still be read, yet the frame is expected to
    // have no cameras at all.
    ASSERT_NE(glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY), nullptr);
    EXPECT_EQ(createFrame(*p, 2).getNumberOfCameras(), 0);
    // Unmapping works on the bound buffer, and building the frame may have changed the binding, so
    // the buffer is bound again first.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, p->that()->readbackBuffers[1]);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

TEST_F(PreprocessorTest, EnqueueKeepsBlendingAndLeavesTheDefaultBindings) {
    uploadScene();
    auto p = make(1);
    GLuint framebuffer = 0, buffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glGenBuffers(1, &buffer);
    for (bool blend : {true, false}) {
        SCOPED_TRACE(blend);
        // Both starting states are tried, since an enqueue that simply left blending on, or off,
        // would pass with one of them.
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        // Objects other than 0 are bound beforehand, so finding 0 afterwards shows that the
        // enqueue reset the bindings.
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
        p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
        EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, blend);
        GLint boundFramebuffer = -1, boundBuffer = -1;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &boundFramebuffer);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &boundBuffer);
        EXPECT_EQ(boundFramebuffer, 0);
        EXPECT_EQ(boundBuffer, 0);
    }
    glDisable(GL_BLEND);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteBuffers(1, &buffer);
}

TEST_F(PreprocessorTest, CopiesTilesAndRectifiedTextures) {
    uploadScene();
    auto p = make(1);
    p->enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
    const int w = scene->width, h = scene->height;
    kv::GLTexture destination;
    destination.createRGBA8(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), GL_LINEAR);
    const cv::Mat marker(h, w, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    destination.upload(marker.data);

    // Camera 2 does not exist in a set-up of two, so the destination must still show the marker.
    p->copyFullResRectifiedRGBATextureTo(destination.glName(), 2);
    EXPECT_EQ(cv::norm(readTexture(destination.glName(), w, h), marker, cv::NORM_INF), 0);

    p->copyRawTextureToTexture(raw.glName(), destination.glName(), w, h, 1, 0);
    EXPECT_EQ(cv::norm(readTexture(destination.glName(), w, h), scene->raw[1], cv::NORM_INF), 0);

    p->copyFullResRectifiedRGBATextureTo(destination.glName(), 1);
    const cv::Mat rectified = readTexture(p->that()->rectifiedRgbaTextures[1]->glName(), w, h);
    EXPECT_EQ(cv::norm(readTexture(destination.glName(), w, h), rectified, cv::NORM_INF), 0);
    // The destination held the raw picture before the last copy. As the rectified picture differs
    // from it, the match above proves that the copy took place.
    EXPECT_GT(cv::norm(rectified, scene->raw[1], cv::NORM_INF), 0);
    destination.release();
}

// Keeps the depth points of the latest delivery.
class DepthRecorder : public QV::IDepthAugmentedPassthroughCallbacks {
  public:
    void onStereoRectificationDataReady() override {}
    void onDepthPointsReady(const float* left, const float*, const std::uint64_t& leftCount,
                            const std::uint64_t&, const int& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is in floats, three to a point, which is why medianDepth steps by 3. A null
        // pointer empties the list.
        points.assign(left, left + (left ? leftCount : 0));
        lastStatus = status;
        ++deliveries;
        changed_.notify_all();
    }
    // The median distance along z of the n-th delivery's points, NaN when it does not arrive in time.
    double medianDepth(int n, int& status) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting for at least n also accepts a delivery that came before the wait began. The
        // points kept are the latest ones, not those of the n-th delivery, so a caller must wait
        // for one result before enqueueing the next frame.
        if (!changed_.wait_for(lock, std::chrono::seconds(120), [&] { return deliveries >= n; }))
            return std::nan("");
        status = lastStatus;
        std::vector<float> z;
        for (size_t i = 2; i < points.size(); i += 3)
            if (!std::isnan(points[i])) z.push_back(std::abs(points[i]));
        // Fewer valid depths than a quarter of the points count as a failure: 1,200 floats are 400
        // points and need 100 depths.
        if (z.size() < points.size() / 3 / 4) return std::nan("");
        // Partial sorting is enough to put the middle value in place. For an even count this is
        // the upper of the two middle values, index 2 of 4.
        std::nth_element(z.begin(), z.begin() + z.size() / 2, z.end());
        return z[z.size() / 2];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> points;
    int lastStatus = -1;
    int deliveries = 0;
};

// The same raw pair rectified on the GPU and prepared on the processor gives the front end the
// plane's depth.
TEST_F(PreprocessorTest, PairsPreparedBothWaysGiveThePlanesDepth) {
    const FisheyeStereoScene big(640, 480);
    // Declared before the front end that calls it, so it is destroyed after it.
    DepthRecorder recorder;
    QV::DepthFromStereo depth;
    depth.connectCallbacksInterface(&recorder);
    depth.setDepthFromStereoConfig(R"({"sparseDepthCleaningAlgo": "None", "postprocessingFilter": "None"})",
                                   false);
    depth.init(true);
    // The front end, the preprocessor and prepareFrame must share this multiplier, or the frames
    // would be rectified to a different camera than the one the front end computes depth for.
    const float multiplier = depth.getPhToKbFocalLengthMultiplier();

    // The front end takes its rectification from a first raw frame of the rig.
    const std::vector<std::uint8_t> yuyv(static_cast<size_t>(big.width) * big.height * 4, 128);
    VL::Matrix4 poses[2];
    for (int i = 0; i < 2; ++i) {
        const VL::Extrinsics& e = big.extrinsics[i];
        poses[i].fromExtrinsics(e.getTx(), e.getTy(), e.getTz(), e.getQx(), e.getQy(), e.getQz(), e.getQw());
    }
    VL::MultiCameraColorFrame rawFrame;
    // The buffer is uniform grey, 640 x 480 x 4 = 1,228,800 bytes: two cameras at two bytes a
    // pixel in YUYV.
    depth.createMCCFFromRawYUYVBuffer(rawFrame, yuyv.data(), static_cast<int>(yuyv.size()), 0, 1.0,
                                      big.pinholes, big.fisheyes, big.extrinsics, poses, true);

    const cv::Mat both = big.sideBySide();
    raw.createRGBA8(static_cast<std::uint64_t>(both.cols), static_cast<std::uint64_t>(both.rows), GL_LINEAR);
    raw.upload(both.data);
    QV::DepthFromStereoPreprocessor preprocessor(
        std::vector<VL::KBIntrinsics>(big.fisheyes, big.fisheyes + 2),
        std::vector<VL::Extrinsics>(big.extrinsics, big.extrinsics + 2), multiplier, big.width, big.height, 1,
        2);
    preprocessor.enqueueGLTextureForUndistortAndRectification(raw.glName(), 0);
    const VL::MultiCameraColorFrame gpu = createFrame(preprocessor, 2);

    VL::MultiCameraColorFrame cpu = big.frame();
    QV::prepareFrame(&cpu, QV::HalveThenConvert, multiplier, nullptr, false, true);
    // Level 1 of the preprocessor and the halving on the processor must end at the same size
    // before their depths can be compared.
    ASSERT_EQ(cpu.width(0), gpu.width(0));

    int n = 0;
    for (const VL::MultiCameraColorFrame* frame :
         {&gpu, static_cast<const VL::MultiCameraColorFrame*>(&cpu)}) {
        SCOPED_TRACE(n);
        depth.enqueueAllDataForFullProcessing(*frame, VL::Matrix4::identity(), 1, VL::Matrix4(),
                                              VL::Matrix4());
        // Stays -1 when no delivery arrives in time, so the status check fails along with the NaN
        // depth.
        int status = -1;
        const double z = recorder.medianDepth(++n, status);
        EXPECT_EQ(status, 0);
        EXPECT_NEAR(z, FisheyeStereoScene::kPlaneDepth, 0.03 * FisheyeStereoScene::kPlaneDepth);
    }
    depth.stopThread();
}

}  // namespace
}  // namespace testing
}  // namespace norvik
