/*
 * Tests drawing of two hand controllers into depth, confidence and controller depth images. Three
 * drawing types are covered: projected model points, planar outlines whose depth comes from
 * intersecting pixel rays with a plane, and meshes drawn through OpenGL. The expected values are
 * computed independently, by OpenCV projection or by the ray and plane equation, or follow from
 * simple quads. Controller poses are in metres in the left camera's frame and viewFromLeft carries
 * them into the drawn view, while the images hold millimetres. A default-constructed pose stands
 * for a controller that is absent.
 */
#include "passthrough/views/controllers_renderer.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "platform/executable_path.h"
#include "platform/gl_context.h"
#include "render/gl_context_registry.h"

namespace norvik {
namespace {

// 120 x 100 pixels with a focal length of 90 and the principal point at (60, 50). The pixel
// positions used in the tests below follow from these numbers.
const VL::Intrinsics kView(120, 100, 90.0f, 90.0f, 60.0f, 50.0f, 0, 0, 0, 0, 0);

kv::Affine3x4 identity() {
    kv::Affine3x4 p;
    p.setIdentity();
    return p;
}

// Rotation by degrees about the x axis, then a translation.
kv::Affine3x4 pose(double degreesX, float x, float y, float z) {
    const double a = degreesX * M_PI / 180.0;
    kv::Affine3x4 p;
    p.setIdentity();
    // Column-major storage: entries 3 to 5 are the rotated y axis (0, cos, sin) and entries 6 to 8
    // the rotated z axis (0, -sin, cos).
    p.rotation()[4] = static_cast<float>(std::cos(a));
    p.rotation()[5] = static_cast<float>(std::sin(a));
    p.rotation()[7] = static_cast<float>(-std::sin(a));
    p.rotation()[8] = static_cast<float>(std::cos(a));
    p.translation()[0] = x;
    p.translation()[1] = y;
    p.translation()[2] = z;
    return p;
}

struct Views {
    ControllerDepthImage depth, confidence, controllerDepth;
    explicit Views(const VL::Intrinsics& K = kView) {
        // The images have to start at zero, because the renderer leaves uncovered pixels as they
        // were and written() counts the nonzero depths.
        for (ControllerDepthImage* image : {&depth, &confidence, &controllerDepth}) {
            image->allocate(K.width, K.height);
            for (int r = 0; r < K.height; ++r) std::fill(image->row(r), image->row(r) + K.width, 0.0f);
        }
    }
    bool render(ControllersRenderer& renderer, const std::shared_ptr<ControllersInfo>& info,
                const VL::Intrinsics& K = kView, const kv::Affine3x4& viewFromLeft = identity()) {
        return renderer.render(info, K, &depth, &confidence, &controllerDepth, viewFromLeft);
    }
    int written() const {
        int n = 0;
        for (int r = 0; r < depth.height; ++r)
            for (int c = 0; c < depth.width; ++c) n += depth.row(r)[c] != 0.0f;
        return n;
    }
};

std::shared_ptr<ControllersInfo> controllers(const kv::Affine3x4& left, const kv::Affine3x4& right) {
    auto info = std::make_shared<ControllersInfo>();
    info->left = left;
    info->right = right;
    return info;
}

TEST(ControllersRendererTest, NothingIsDrawnWithoutAPresentControllerOrADrawingType) {
    // Left without setIdentity() on purpose: an identity pose would count as a present controller
    // standing at the camera.
    const kv::Affine3x4 absent;
    for (auto type :
         {ControllersRenderer::RenderingKeyPoints, ControllersRenderer::RenderingPlanarPolygons}) {
        ControllersRenderer renderer;
        renderer.setup(type);
        Views views;
        EXPECT_FALSE(views.render(renderer, controllers(absent, absent)));
        EXPECT_FALSE(views.render(renderer, nullptr));
        EXPECT_EQ(views.written(), 0);
    }
    // Here the left controller is present and in front of the camera, so it is the drawing type
    // alone that keeps the images empty.
    for (auto type : {ControllersRenderer::RenderingNone, ControllersRenderer::RenderingKeyPointsBothViews}) {
        ControllersRenderer renderer;
        renderer.setup(type);
        Views views;
        EXPECT_FALSE(views.render(renderer, controllers(pose(0, 0, 0, 0.4f), absent)));
        EXPECT_EQ(views.written(), 0);
    }
}

TEST(ControllersRendererTest, PoseGeometryLandsWhereOpenCvProjectsTheModelPoints) {
    ControllersRenderer renderer;
    renderer.setup(ControllersRenderer::RenderingKeyPoints);
    const kv::Affine3x4 left = pose(-30, -0.08f, 0.05f, 0.35f), right = pose(20, 0.09f, 0.04f, 0.4f);
    kv::Affine3x4 rightFromLeft = identity();
    // Moves the controllers 64 mm to the left in the drawn view, so a renderer that ignored
    // viewFromLeft would miss the projected pixels.
    rightFromLeft.translation()[0] = -0.064f;
    Views views;
    ASSERT_TRUE(views.render(renderer, controllers(left, right), kView, rightFromLeft));
    const std::vector<cv::Point3f> leftPoints = {
        {0, 0, 0.055f},         {0, 0, 0.1f},           {0, 0, 0.15f},          {0, 0, 0.18f},
        {0, 0, 0.195f},         {-0.06f, 0.03f, 0.06f}, {-0.07f, 0.02f, 0.08f}, {-0.08f, 0.011f, 0.14f},
        {-0.03f, 0.024f, 0.18f}};
    const cv::Matx33d K(kView.fx, 0, kView.cx, 0, kView.fy, kView.cy, 0, 0, 1);
    for (int side = 0; side < 2; ++side) {
        std::vector<cv::Point3f> model = leftPoints;
        // The right controller's model is the left one mirrored in x; its points on the axis stay
        // where they are.
        if (side == 1)
            for (auto& p : model) p.x = -p.x;
        const kv::Affine3x4 T = kv::composePoses3x4(rightFromLeft, side == 0 ? left : right);
        cv::Matx33d R;
        // The pose keeps its rotation by columns, while cv::Matx is indexed by row and column,
        // hence b * 3 + a for element (a, b).
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) R(a, b) = T.rotation()[b * 3 + a];
        cv::Vec3d rvec;
        cv::Rodrigues(R, rvec);
        const cv::Vec3d tvec(T.translation()[0], T.translation()[1], T.translation()[2]);
        std::vector<cv::Point2f> uv;
        cv::projectPoints(model, rvec, tvec, K, cv::noArray(), uv);
        for (size_t k = 0; k < model.size(); ++k) {
            // The cast truncates instead of rounding, and has to match the way the renderer picks
            // its pixel.
            const int col = static_cast<int>(uv[k].x), row = static_cast<int>(uv[k].y);
            // Each point is a 2 x 2 block ending at its pixel; a later point may cover it, so only
            // its own pixel is checked for being drawn at all, and the confidence is fixed.
            EXPECT_GT(views.depth.row(row)[col], 250.0f) << side << " " << k;
            EXPECT_EQ(views.confidence.row(row)[col], 20.0f);
            EXPECT_EQ(views.controllerDepth.row(row)[col], views.depth.row(row)[col]);
            // The opposite corner of the 2 x 2 block, one row up and one column to the left.
            EXPECT_GT(views.depth.row(row - 1)[col - 1], 0.0f);
        }
    }
}

TEST(ControllersRendererTest, PoseGeometryDropsPointsBehindTheCameraAndClipsAtTheBorder) {
    ControllersRenderer renderer;
    renderer.setup(ControllersRenderer::RenderingKeyPoints);
    // Behind the camera every point would land mirrored in the view.
    Views behind;
    // The model point farthest along z, at 0.195 m, still ends up at -0.105 m, so no point reaches
    // the front of the camera.
    EXPECT_FALSE(behind.render(renderer, controllers(pose(0, 0, 0, -0.3f), kv::Affine3x4())));
    EXPECT_EQ(behind.written(), 0);
    // Point 0 at u = -0.5 truncates to column 0: only column 0 of its two rows is drawn.
    const float z = 0.4f + 0.055f;
    // Inverts the projection u = fx * x / z + cx for u = -0.5, which gives x of about -0.306 m.
    // With y = 0 the point falls on row 50, so its block takes rows 49 and 50, and the block's
    // other column, -1, has to be clipped.
    const float x = (-0.5f - kView.cx) * z / kView.fx;
    Views edge;
    EXPECT_TRUE(edge.render(renderer, controllers(pose(0, x, 0, 0.4f), kv::Affine3x4())));
    EXPECT_NEAR(edge.depth.row(50)[0], z * 1000.0f, 1e-2);
    EXPECT_NEAR(edge.depth.row(49)[0], z * 1000.0f, 1e-2);
}

TEST(ControllersRendererTest, OutlineDepthIsTheRayPlaneIntersectionSeenFromEitherSide) {
    // The outline lies in the model's y = 0 plane; turned by +-70 degrees about x it faces the
    // camera from above and from below, the two windings on screen.
    for (double degrees : {-70.0, 70.0, 110.0}) {
        ControllersRenderer renderer;
        renderer.setup(ControllersRenderer::RenderingPlanarPolygons);
        const kv::Affine3x4 left = pose(degrees, 0.0f, 0.0f, 0.4f);
        Views views;
        ASSERT_TRUE(views.render(renderer, controllers(left, kv::Affine3x4()))) << degrees;
        // The plane through the model origin with normal R e_y.
        const double n[3] = {left.rotation()[3], left.rotation()[4], left.rotation()[5]};
        const double d =
            -(n[0] * left.translation()[0] + n[1] * left.translation()[1] + n[2] * left.translation()[2]);
        // A point well inside the outline: model (0, 0, 0.1).
        const float mz = 0.1f;
        const double X = left.rotation()[6] * mz + left.translation()[0],
                     Y = left.rotation()[7] * mz + left.translation()[1],
                     Z = left.rotation()[8] * mz + left.translation()[2];
        const int c = static_cast<int>(kView.fx * X / Z + kView.cx),
                  r = static_cast<int>(kView.fy * Y / Z + kView.cy);
        // The ray (qx, qy, 1) scaled by s meets the plane n.p + d = 0 at s = -d / (n.q), and s is
        // the depth because the ray's z is 1. It goes through the truncated pixel, not the model
        // point: at 70 degrees the point projects to row 30.5, and the ray through row 30 gives
        // about 435.2 mm where the point itself lies at 434.2 mm. The tolerance of one part in a
        // thousand tells these apart.
        const double qx = (c - kView.cx) / kView.fx, qy = (r - kView.cy) / kView.fy;
        const double expected = -d / (n[0] * qx + n[1] * qy + n[2]) * 1000.0;
        EXPECT_NEAR(views.depth.row(r)[c], expected, 1e-3 * expected) << degrees;
        EXPECT_EQ(views.confidence.row(r)[c], 20.0f);
        EXPECT_GT(views.written(), 50) << degrees;
    }
}

TEST(ControllersRendererTest, OutlinesInsideBothTakeTheLeftPlane) {
    ControllersRenderer renderer;
    renderer.setup(ControllersRenderer::RenderingPlanarPolygons);
    // Overlapping outlines, the right one 5 cm nearer.
    const kv::Affine3x4 left = pose(-80, 0, 0, 0.45f), right = pose(-80, 0.02f, 0, 0.40f);
    Views leftOnly, rightOnly, both;
    ASSERT_TRUE(leftOnly.render(renderer, controllers(left, kv::Affine3x4())));
    ASSERT_TRUE(rightOnly.render(renderer, controllers(kv::Affine3x4(), right)));
    ASSERT_TRUE(both.render(renderer, controllers(left, right)));
    int overlap = 0;
    for (int r = 0; r < kView.height; ++r)
        for (int c = 0; c < kView.width; ++c) {
            const float l = leftOnly.depth.row(r)[c], rr = rightOnly.depth.row(r)[c];
            overlap += l > 0.0f && rr > 0.0f;
            // The left outline wins even though the right one is nearer, so this drawing type
            // makes no depth comparison, unlike the meshes on the GPU.
            ASSERT_EQ(both.depth.row(r)[c], l > 0.0f ? l : rr) << c << "," << r;
        }
    // Without enough shared pixels the loop would pass without having tested which outline wins.
    EXPECT_GT(overlap, 50);
}

// A square of half-size 0.1 m at z metres in model coordinates, wound to face the camera.
std::string writeQuadObj(const std::string& name, float z) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path);
    // OBJ face indices start at 1, so the two triangles share the diagonal from the first to the
    // third vertex. The stream closes on return, and the caller gets the path of a completely
    // written file.
    out << "v -0.1 -0.1 " << z << "\nv 0.1 -0.1 " << z << "\nv 0.1 0.1 " << z << "\nv -0.1 0.1 " << z
        << "\nf 1 3 2\nf 1 4 3\n";
    return path;
}

TEST(ControllersRendererTest, MeshesOnTheGpuGiveTheirDepthAndLeaveTheCallersContextBound) {
    ASSERT_NE(kv::platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
    kv::WindowsOpenGLContextWrapper* own = kv::WindowsOpenGLContextWrapper::create(nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(kv::WindowsOpenGLContextWrapper::makeCurrent(own));
    {
        // The inner scope destroys the renderer while the test's own context still exists and is
        // current.
        ControllersRenderer renderer;
        renderer.setup(ControllersRenderer::RenderingGpuMeshes);
        renderer.setMeshPath(0, writeQuadObj("left_quad.obj", 0.5f).c_str());
        renderer.setMeshPath(1, writeQuadObj("right_quad.obj", 0.4f).c_str());
        Views views;
        // The right quad sits 5 cm to the right and is nearer: it wins where both cover.
        ASSERT_TRUE(views.render(renderer, controllers(identity(), pose(0, 0.05f, 0, 0))));
        EXPECT_EQ(kv::WindowsOpenGLContextWrapper::current(), own);
        // At 0.5 m the left quad spans columns 42 to 78, since 90 * 0.1 / 0.5 = 18 on either side
        // of 60. The right one at 0.4 m, shifted by 0.05 m, spans about 49 to 94. Column 45
        // therefore sees only the left quad and column 75 both.
        EXPECT_NEAR(views.depth.row(50)[45], 500.0f, 1.0f) << "left quad only";
        EXPECT_NEAR(views.depth.row(50)[75], 400.0f, 1.0f) << "both: the nearer";
        EXPECT_EQ(views.confidence.row(50)[45], 20.0f);
        EXPECT_EQ(views.depth.row(5)[5], 0.0f) << "neither: untouched";
        // A new view size is followed.
        const VL::Intrinsics small(60, 50, 45.0f, 45.0f, 30.0f, 25.0f, 0, 0, 0, 0, 0);
        // Size, focal length and principal point are all halved, so the quad stays centred, now at
        // column 30 and row 25, and keeps its depth.
        Views smaller(small);
        ASSERT_TRUE(smaller.render(renderer, controllers(identity(), kv::Affine3x4()), small));
        EXPECT_NEAR(smaller.depth.row(25)[30], 500.0f, 1.0f);
        renderer.releaseGlResources();
        EXPECT_EQ(kv::WindowsOpenGLContextWrapper::current(), own);
    }
    // The context is unbound before it is destroyed, so no deleted context stays current on this
    // thread for later tests.
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(own);
}

TEST(ControllersRendererTest, DefaultMeshPathsFillOnlyTheSidesWithoutAPath) {
    ASSERT_NE(kv::platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
    ControllersRenderer renderer;
    renderer.setup(ControllersRenderer::RenderingGpuMeshes);
    const std::string chosen = writeQuadObj("chosen_right.obj", 0.5f);
    renderer.setMeshPath(1, chosen.c_str());
    // 7 is not a side, as only 0 and 1 are; the call must leave both stored paths alone.
    renderer.setMeshPath(7, "ignored");
    Views views;
    // Only the left controller is present: its default file does not exist and it draws nothing.
    EXPECT_FALSE(views.render(renderer, controllers(identity(), kv::Affine3x4())));
    const std::string exe = kv::platform::executablePath();
    // Cuts the file name off the executable's path: /opt/app/tests gives /opt/app, the folder in
    // which the default meshes are looked up.
    const std::string folder = exe.substr(0, exe.find_last_of('/'));
    EXPECT_EQ(renderer.meshPathOf(0), folder + "/Resources/decimatedLeftController.obj");
    // The path chosen earlier survives the filling in of defaults, even though the right
    // controller was never present.
    EXPECT_EQ(renderer.meshPathOf(1), chosen);
    renderer.releaseGlResources();
}

}  // namespace
}  // namespace norvik
