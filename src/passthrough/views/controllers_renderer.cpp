/*
 * Turns the two controller poses into depth pixels by the method setup chose, with render as the
 * dispatcher. The mesh path loads a side's mesh on the first frame that shows that controller,
 * draws both sides off screen and merges them on the CPU, while the other two paths project fixed
 * model points and need no GL. In all three, a pose is first composed with viewFromLeft, pixels go
 * out through Images::write, and the return value tells whether one was written. GL work runs
 * inside a ContextScope, and releaseGlResources puts the mesh path back to its unloaded state.
 */
#include "passthrough/views/controllers_renderer.h"

#include <algorithm>
#include <cmath>

#include "VL/Matrix4.h"
#include "core/files/logging.h"
#include "core/math/lens_distortion.h"
#include "core/math/nan.h"
#include "mesh/mesh_data.h"
#include "mesh/obj_reader.h"
#include "platform/executable_path.h"
#include "render/depth_mesh_renderer.h"
#include "render/gl_context_registry.h"
#include "render/gpu_mesh_buffers.h"
#include "sensor/camera/intrinsics_matrices.h"

namespace norvik {
namespace {

using Point = ControllersRenderer::Point;

// Model points in metres in the controller's own frame. The right list is the left one with x
// negated, in the same order, and renderPoseGeometry walks both with one index up to 9, so the
// lengths must change together with that loop.
const Point kLeftPoseGeometry[9] = {
    {0, 0, 0.055f},         {0, 0, 0.1f},           {0, 0, 0.15f},          {0, 0, 0.18f},
    {0, 0, 0.195f},         {-0.06f, 0.03f, 0.06f}, {-0.07f, 0.02f, 0.08f}, {-0.08f, 0.011f, 0.14f},
    {-0.03f, 0.024f, 0.18f}};
const Point kRightPoseGeometry[9] = {{0, 0, 0.055f},        {0, 0, 0.1f},           {0, 0, 0.15f},
                                     {0, 0, 0.18f},         {0, 0, 0.195f},         {0.06f, 0.03f, 0.06f},
                                     {0.07f, 0.02f, 0.08f}, {0.08f, 0.011f, 0.14f}, {0.03f, 0.024f, 0.18f}};
// (x, z) of the outlines, all at y = 0.
const float kLeftOutline[12][2] = {{0, 0},          {0.046f, 0.009f}, {0.046f, 0.036f}, {0.046f, 0.095f},
                                   {0.046f, 0.16f}, {0.046f, 0.21f},  {-0.03f, 0.2f},   {-0.07f, 0.18f},
                                   {-0.1f, 0.14f},  {-0.11f, 0.09f},  {-0.1f, 0.04f},   {-0.06f, 0.003f}};
// This is the left outline mirrored in x and listed the other way round from the shared first
// corner: left corner 1 (0.046, 0.009) is right corner 11 (-0.046, 0.009). Both outlines must stay
// convex, because the fill tests a pixel against the edges' half-planes, and both must keep 12
// corners.
const float kRightOutline[12][2] = {
    {0, 0},           {0.06f, 0.003f},   {0.1f, 0.04f},     {0.11f, 0.09f},
    {0.1f, 0.14f},    {0.07f, 0.18f},    {0.03f, 0.2f},     {-0.046f, 0.21f},
    {-0.046f, 0.16f}, {-0.046f, 0.095f}, {-0.046f, 0.036f}, {-0.046f, 0.009f}};

// The leading slash joins these to a folder that has no trailing separator.
constexpr const char* kLeftMeshFile = "/Resources/decimatedLeftController.obj";
constexpr const char* kRightMeshFile = "/Resources/decimatedRightController.obj";

// The rotation is stored column by column, so the first row of the matrix is R[0], R[3], R[6].
// Reading it row by row would apply the inverse rotation.
Point transform(const kv::Affine3x4& T, const Point& p) {
    const float* R = T.rotation();
    const float* t = T.translation();
    return {R[0] * p.x + R[3] * p.y + R[6] * p.z + t[0], R[1] * p.x + R[4] * p.y + R[7] * p.z + t[1],
            R[2] * p.x + R[5] * p.y + R[8] * p.z + t[2]};
}

// Writes the pose as 16 floats, one column after another, with the translation in the last four
// and 0, 0, 0, 1 as the bottom row.
VL::Matrix4 matrixOf(const kv::Affine3x4& T) {
    const float* R = T.rotation();
    const float* t = T.translation();
    const float m[16] = {R[0], R[1], R[2], 0, R[3], R[4], R[5], 0, R[6], R[7], R[8], 0, t[0], t[1], t[2], 1};
    return VL::Matrix4(m);
}

// Restores the thread's previous context when a GL step ends.
class ContextScope {
  public:
    explicit ContextScope(kv::WindowsOpenGLContextWrapper* context)
        : saved_(kv::WindowsOpenGLContextWrapper::current()) {
        // The previous context is already in saved_ here, since members are initialised before the
        // body runs. A failed bind is only reported through bound(), so callers must test it
        // before their first GL call.
        bound_ = kv::WindowsOpenGLContextWrapper::makeCurrent(context);
    }
    ~ContextScope() { kv::WindowsOpenGLContextWrapper::makeCurrent(saved_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    bool bound() const { return bound_; }

  private:
    kv::WindowsOpenGLContextWrapper* saved_;
    bool bound_;
};

// The comparison with zero is exact: one non-zero coefficient is enough to send each filled pixel
// through the undistortion step.
bool hasDistortion(const VL::Intrinsics& K) {
    return !(K.k1 == 0.0f && K.k2 == 0.0f && K.k3 == 0.0f && K.p1 == 0.0f && K.p2 == 0.0f);
}

}  // namespace

// Null images are skipped one by one. There is no bounds test here, so callers must clip row and
// col to the view first.
void ControllersRenderer::Images::write(int32_t row, int32_t col, float millimetres) const {
    if (depth) depth->row(row)[col] = millimetres;
    if (controllerDepth) controllerDepth->row(row)[col] = millimetres;
    if (confidence) confidence->row(row)[col] = kConfidence;
}

ControllersRenderer::ControllersRenderer() = default;

// Renderers are created only after the context exists, so without a context there is no GL object
// to free. With one, the destructor has to run on the thread that owns the context.
ControllersRenderer::~ControllersRenderer() {
    if (glContext_) releaseGlResources();
}

// For the mesh type this only makes two empty slots; files and GL objects wait for the first
// render that needs them. Changing the type later keeps lists and meshes that were already built.
void ControllersRenderer::setup(RenderingType type) {
    renderingType_ = type;
    if (type == RenderingGpuMeshes && meshRenderers_.empty()) {
        meshRenderers_.resize(2);
        return;
    }
    buildPointLists();
}

void ControllersRenderer::buildPointLists() {
    // The left list being empty stands for both, because the two sides are always filled together.
    // A repeated setup therefore does not append the points twice.
    if (renderingType_ == RenderingKeyPoints && poseGeometryPoints_[0].empty()) {
        poseGeometryPoints_[0].assign(std::begin(kLeftPoseGeometry), std::end(kLeftPoseGeometry));
        poseGeometryPoints_[1].assign(std::begin(kRightPoseGeometry), std::end(kRightPoseGeometry));
    } else if (renderingType_ == RenderingPlanarPolygons && outlinePoints_[0].empty()) {
        // The tables hold (x, z), so the second number goes to z and the outline lies in the
        // controller's y = 0 plane.
        for (const auto& p : kLeftOutline) outlinePoints_[0].push_back({p[0], 0.0f, p[1]});
        for (const auto& p : kRightOutline) outlinePoints_[1].push_back({p[0], 0.0f, p[1]});
    }
}

bool ControllersRenderer::render(const std::shared_ptr<ControllersInfo>& info, const VL::Intrinsics& view,
                                 ControllerDepthImage* depth, ControllerDepthImage* confidence,
                                 ControllerDepthImage* controllerDepth, const kv::Affine3x4& viewFromLeft) {
    if (!info || view.width <= 0 || view.height <= 0) return false;
    const Images images{depth, confidence, controllerDepth};
    switch (renderingType_) {
        case RenderingGpuMeshes:
            if (meshRenderers_.empty()) meshRenderers_.resize(2);
            // An absent controller does not trigger a load. If a present one cannot be loaded, the
            // call ends here before either side is drawn, and the images keep what they held.
            if (!info->left.hasNan() && !meshLoaded_[0] && !loadControllerMesh(0, view.width, view.height))
                return false;
            if (!info->right.hasNan() && !meshLoaded_[1] && !loadControllerMesh(1, view.width, view.height))
                return false;
            return renderMeshesGpu(*info, view, images, viewFromLeft);
        case RenderingKeyPoints:
            return renderPoseGeometry(*info, view, images, viewFromLeft);
        case RenderingPlanarPolygons:
            return renderOutlinesCpu(*info, view, images, viewFromLeft);
        default:
            return false;
    }
}

void ControllersRenderer::setMeshPath(uint8_t side, const char* path) {
    if (side > 1) return;
    // The lock pairs with the one in loadControllerMesh, which reads the path on the render
    // thread. A null path clears the side's choice, so the next load falls back to the default
    // file.
    std::lock_guard<std::mutex> lock(pathMutex_);
    meshPaths_[side] = path ? path : "";
}

std::string ControllersRenderer::meshPathOf(uint8_t side) {
    if (side > 1) return {};
    // The string is copied while the lock is held, so the caller's result does not change under a
    // later setMeshPath.
    std::lock_guard<std::mutex> lock(pathMutex_);
    return meshPaths_[side];
}

// The caller must already hold pathMutex_; taking it here as well would deadlock, as std::mutex is
// not recursive. For a program at C:\app\run.exe the folder is C:\app and the left default becomes
// C:\app/Resources/decimatedLeftController.obj. If the program's path is unknown, both entries
// stay as they are.
void ControllersRenderer::meshPath() {
    const std::string module = kv::platform::executablePath();
    if (module.empty()) return;
    const std::size_t slash = module.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? module : module.substr(0, slash);
    // A path the application chose for one side stays.
    if (meshPaths_[0].empty()) meshPaths_[0] = folder + kLeftMeshFile;
    if (meshPaths_[1].empty()) meshPaths_[1] = folder + kRightMeshFile;
}

bool ControllersRenderer::loadControllerMesh(int side, int32_t width, int32_t height) {
    // One failed context creation is remembered, so later frames neither retry it nor log the
    // error again. releaseGlResources clears the flag and allows another attempt.
    if (contextFailed_) return false;
    if (!glContext_) {
        glContext_ = kv::WindowsOpenGLContextWrapper::create(nullptr);
        if (!glContext_) {
            contextFailed_ = true;
            kv::logMessage("ERROR",
                           "Controllers renderer: no OpenGL context could be made; controller meshes "
                           "are not drawn");
            return false;
        }
    }
    ContextScope scope(glContext_);
    // meshLoaded_ is still false at this point, so a failed bind is tried again on the next frame.
    if (!scope.bound()) return false;
    meshRenderers_[side] = std::make_unique<kv::DepthMeshRenderer>();
    kv::DepthMeshRenderer& renderer = *meshRenderers_[side];
    renderer.setup(glContext_, nullptr);
    renderer.defaultTarget.create(width, height, kv::RenderTarget::kColorRGBA8, 0, 1);
    kv::GpuMeshBuffers* back = renderer.mesh()->lockBackForWrite();
    // The path is copied out under the lock and the file is read after it is released, so a thread
    // in setMeshPath does not wait for the disk.
    std::string path;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        if (meshPaths_[side].empty()) meshPath();
        path = meshPaths_[side];
    }
    // A missing or unreadable file leaves the mesh empty: that controller draws nothing.
    kv::MeshData mesh;
    kv::readObjFileNoThrow(mesh, path);
    renderer.mesh()->upload(back, mesh, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
    // The renderer draws the front set, so the uploaded set becomes the front one.
    renderer.mesh()->swap(back);
    // Set even when the file gave no mesh, which keeps a bad path from being read again on each
    // frame.
    meshLoaded_[side] = true;
    return true;
}

bool ControllersRenderer::renderMeshesGpu(const ControllersInfo& info, const VL::Intrinsics& view,
                                          const Images& images, const kv::Affine3x4& viewFromLeft) {
    // When both controllers are absent and none was seen before, no load has run and there is no
    // context yet.
    if (!glContext_) return false;
    ContextScope scope(glContext_);
    if (!scope.bound()) return false;
    const VL::Matrix4 projection = kv::glProjectionMatrixFromIntrinsics(view, 0.05f, 20.0f);
    auto draw = [&](int side, const kv::Affine3x4& pose) -> const ControllerDepthImage* {
        // The slot of a controller that has not been seen yet is still null.
        if (pose.hasNan() || !meshRenderers_[side]) return nullptr;
        kv::DepthMeshRenderer& renderer = *meshRenderers_[side];
        kv::RenderTarget& target = renderer.defaultTarget;
        // The targets follow the view's size.
        if (target.width() != view.width || target.height() != view.height) {
            // Both calls need the context that scope has bound. The old target is released before
            // one of the new size is made in its place.
            target.releaseGL();
            target.create(view.width, view.height, kv::RenderTarget::kColorRGBA8, 0, 1);
        }
        // Model points go from the controller to the left camera by pose, then to the view camera
        // by viewFromLeft.
        const VL::Matrix4 modelView = matrixOf(kv::composePoses3x4(viewFromLeft, pose));
        kv::RenderTarget* rendered =
            renderer.renderDepth(projection, modelView, 1000.0f, false, 2.0f, &target);
        return rendered ? &rendered->depthImage() : nullptr;
    };
    // Each side draws into its own renderer's target, so the right picture is still there for the
    // merge after the left one is drawn. The merge passes the depths on unscaled, so they have to
    // be millimetres, with NaN where nothing was drawn.
    const ControllerDepthImage* R = draw(1, info.right);
    const ControllerDepthImage* L = draw(0, info.left);
    bool written = false;
    for (int32_t r = 0; r < view.height; ++r) {
        // Rows and columns outside a rendered picture count as not drawn, so a picture smaller
        // than the view is not read past its end.
        const float* rr = R && r < R->height ? R->row(r) : nullptr;
        const float* lr = L && r < L->height ? L->row(r) : nullptr;
        for (int32_t c = 0; c < view.width; ++c) {
            const float rv = rr && c < R->width ? rr[c] : kv::unknownFloat();
            const float lv = lr && c < L->width ? lr[c] : kv::unknownFloat();
            float value;
            if (!std::isnan(rv)) {
                // The nearer controller wins: left 480 and right 520 give 480. If only one side is
                // drawn, its value is taken without a comparison.
                value = !std::isnan(lv) && lv < rv ? lv : rv;
            } else if (!std::isnan(lv)) {
                value = lv;
            } else {
                // Pixels without a controller keep their old content. Where one is drawn it
                // replaces that content, whatever depth was there before.
                continue;
            }
            images.write(r, c, value);
            written = true;
        }
    }
    return written;
}

bool ControllersRenderer::renderPoseGeometry(const ControllersInfo& info, const VL::Intrinsics& view,
                                             const Images& images, const kv::Affine3x4& viewFromLeft) {
    const bool present[2] = {!info.left.hasNan(), !info.right.hasNan()};
    const kv::Affine3x4 T[2] = {kv::composePoses3x4(viewFromLeft, info.left),
                                kv::composePoses3x4(viewFromLeft, info.right)};
    bool written = false;
    // There is no depth test between the points. Where blocks overlap the last write stays, so a
    // later point replaces an earlier one and the right side replaces the left at the same index.
    for (std::size_t k = 0; k < 9; ++k) {
        for (int side = 0; side < 2; ++side) {
            if (!present[side] || k >= poseGeometryPoints_[side].size()) continue;
            const Point Q = transform(T[side], poseGeometryPoints_[side][k]);
            // A point on or behind the camera has no place in the view.
            if (!(Q.z > 0.0f)) continue;
            // Pinhole projection: with fx 400, cx 320, x 0.1 and z 0.5 the column is 400 * 0.1 /
            // 0.5 + 320 = 400.
            const float u = view.fx * Q.x / Q.z + view.cx, v = view.fy * Q.y / Q.z + view.cy;
            // Out of range and non-finite positions stop here, before any integer conversion.
            if (!(u > -1.0f && u < static_cast<float>(view.width) + 1.0f && v > -1.0f &&
                  v < static_cast<float>(view.height) + 1.0f))
                continue;
            // The point fills a 2 x 2 block ending at its truncated position, so u = 100.7 covers
            // columns 99 and 100. That is why the range test lets u go past the width: at u =
            // width + 0.5 the block still touches the last column.
            const int32_t col = static_cast<int32_t>(u), row = static_cast<int32_t>(v);
            const float millimetres = static_cast<float>(static_cast<double>(Q.z) * 1000.0);
            for (int32_t y = row - 1; y <= row; ++y) {
                if (y < 0 || y >= view.height) continue;
                for (int32_t x = col - 1; x <= col; ++x) {
                    if (x < 0 || x >= view.width) continue;
                    images.write(y, x, millimetres);
                    written = true;
                }
            }
        }
    }
    return written;
}

bool ControllersRenderer::renderOutlinesCpu(const ControllersInfo& info, const VL::Intrinsics& view,
                                            const Images& images, const kv::Affine3x4& viewFromLeft) {
    // The plane is the set of points X in view-camera metres with n * X + d = 0. u and v are the
    // projected corners, and the row and column ranges leave out their end.
    struct Outline {
        bool present = false;
        double n[3] = {};
        double d = 0.0;
        float u[12] = {}, v[12] = {};
        int32_t rowBegin = 0, rowEnd = 0, colBegin = 0, colEnd = 0;
    };
    Outline outlines[2];
    const kv::Affine3x4* poses[2] = {&info.left, &info.right};
    for (int side = 0; side < 2; ++side) {
        Outline& o = outlines[side];
        // A side whose list was not built is treated like an absent controller.
        if (poses[side]->hasNan() || outlinePoints_[side].size() != 12) continue;
        const kv::Affine3x4 T = kv::composePoses3x4(viewFromLeft, *poses[side]);
        Point Q[12];
        bool inFront = true;
        for (int i = 0; i < 12; ++i) {
            Q[i] = transform(T, outlinePoints_[side][i]);
            inFront = inFront && Q[i].z > 0.0f;
        }
        // An outline reaching behind the camera has no closed projection.
        if (!inFront) continue;
        // Two edge vectors from corner 0, to corners 5 and 11, span the outline's plane, and their
        // cross product is its normal. These three corners are not on one line in either table.
        const float a[3] = {Q[5].x - Q[0].x, Q[5].y - Q[0].y, Q[5].z - Q[0].z};
        const float b[3] = {Q[11].x - Q[0].x, Q[11].y - Q[0].y, Q[11].z - Q[0].z};
        float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A zero length would divide by zero below. Written this way, the test also rejects NaN.
        if (!(length > 0.0f)) continue;
        for (float& x : n) x /= length;
        const float d = -(n[0] * Q[0].x + n[1] * Q[0].y + n[2] * Q[0].z);
        for (int k = 0; k < 3; ++k) o.n[k] = n[k];
        o.d = d;
        float uMin = INFINITY, uMax = -INFINITY, vMin = INFINITY, vMax = -INFINITY;
        for (int i = 0; i < 12; ++i) {
            o.u[i] = view.fx * Q[i].x / Q[i].z + view.cx;
            o.v[i] = view.fy * Q[i].y / Q[i].z + view.cy;
            uMin = std::min(uMin, o.u[i]);
            uMax = std::max(uMax, o.u[i]);
            vMin = std::min(vMin, o.v[i]);
            vMax = std::max(vMax, o.v[i]);
        }
        // Only pixels within the outline's bounds can pass the edge tests; the bounds are clamped to
        // the view in float, so nothing out of range becomes an integer.
        const float w = static_cast<float>(view.width), h = static_cast<float>(view.height);
        // Outlines wholly outside the view stop here, so the clamped ranges below hold at least
        // one pixel.
        if (!(uMax >= 0.0f && vMax >= 0.0f && uMin < w && vMin < h)) continue;
        o.colBegin = static_cast<int32_t>(std::max(0.0f, std::floor(uMin)));
        // With a width of 640, uMax = 50.2 gives an end of 52 and column 51 is the last one
        // tested; uMax = 700 is held to 639 and gives 640.
        o.colEnd = static_cast<int32_t>(std::min(w - 1.0f, std::ceil(uMax))) + 1;
        o.rowBegin = static_cast<int32_t>(std::max(0.0f, std::floor(vMin)));
        o.rowEnd = static_cast<int32_t>(std::min(h - 1.0f, std::ceil(vMax))) + 1;
        o.present = true;
    }
    // Either winding counts as inside, so a controller seen from its back draws too.
    auto inside = [](const Outline& o, float c, float r) {
        bool positive = true, negative = true;
        for (int i = 0; i < 12; ++i) {
            const int j = i == 11 ? 0 : i + 1;
            // The sign tells on which side of the edge from corner i to corner j the pixel lies,
            // and 0 means on the edge. A pixel is inside when no two edges disagree, so one on the
            // border counts as inside.
            const float e = (r - o.v[i]) * (o.u[j] - o.u[i]) - (o.v[j] - o.v[i]) * (c - o.u[i]);
            positive = positive && e >= 0.0f;
            negative = negative && e <= 0.0f;
            if (!positive && !negative) return false;
        }
        return true;
    };
    const bool distorted = hasDistortion(view);
    bool written = false;
    const Outline& L = outlines[0];
    const Outline& Rt = outlines[1];
    if (!L.present && !Rt.present) return false;
    // An absent outline gives view.height as its begin and 0 as its end, which change neither the
    // minimum nor the maximum.
    const int32_t rowBegin =
        std::min(L.present ? L.rowBegin : view.height, Rt.present ? Rt.rowBegin : view.height);
    const int32_t rowEnd = std::max(L.present ? L.rowEnd : 0, Rt.present ? Rt.rowEnd : 0);
    // Inside means inside every edge's half-plane, a convex set, so each row's inside pixels form
    // one run: found from both ends, and only the pixels outside it pay for the edge tests.
    auto insideRun = [&](const Outline& o, int32_t r, int32_t& first, int32_t& last) {
        // These values describe an empty run, as first is greater than last. They stay for rows
        // outside the outline, so the fill loop does nothing and the left side hides no right
        // pixels.
        first = o.colEnd;
        last = o.colBegin - 1;
        if (!o.present || r < o.rowBegin || r >= o.rowEnd) return;
        const float fr = static_cast<float>(r);
        for (int32_t c = o.colBegin; c < o.colEnd; ++c)
            if (inside(o, static_cast<float>(c), fr)) {
                first = c;
                break;
            }
        for (int32_t c = o.colEnd - 1; c > first; --c)
            if (inside(o, static_cast<float>(c), fr)) {
                last = c;
                break;
            }
        // The scan from the right stops before first, so a run of one pixel leaves last unset.
        // With columns 10 to 19 and only 14 inside, first is 14 and last is still 9, and this
        // makes it 14.
        if (last < first && first < o.colEnd) last = first;
    };
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        int32_t first[2], last[2];
        insideRun(L, r, first[0], last[0]);
        insideRun(Rt, r, first[1], last[1]);
        for (int side = 0; side < 2; ++side) {
            const Outline& o = outlines[side];
            for (int32_t c = first[side]; c <= last[side]; ++c) {
                // The left plane wins where both outlines cover a pixel; it was drawn first.
                if (side == 1 && c >= first[0] && c <= last[0]) continue;
                const float fc = static_cast<float>(c), fr = static_cast<float>(r);
                float x = fc, y = fr;
                if (distorted) kv::unprojectPixelWithUndistortion(fc, fr, view, x, y);
                // The ray has z = 1, so the factor that brings it onto the plane is the depth
                // itself. For n = (0, 0, 1) and d = -0.5, the centre ray gives Z = 0.5 and 500 is
                // written.
                const double q[3] = {(x - view.cx) / view.fx, (y - view.cy) / view.fy, 1.0};
                const double nq = o.n[0] * q[0] + o.n[1] * q[1] + o.n[2] * q[2];
                const double Z = -o.d / nq;
                // A ray parallel to the plane or meeting it behind the camera draws nothing.
                if (!(Z > 0.0 && std::isfinite(Z))) continue;
                images.write(r, c, static_cast<float>(Z * 1000.0));
                written = true;
            }
        }
    }
    return written;
}

void ControllersRenderer::releaseGlResources() {
    contextFailed_ = false;
    if (!glContext_) return;
    {
        // The inner block ends the scope before the context is destroyed, so the thread is back on
        // its previous context by then. The renderers have to go first, while their own context is
        // current.
        ContextScope scope(glContext_);
        // The slots stay and only their contents are freed. With meshLoaded_ cleared, the next
        // render loads the meshes again from the paths set by then.
        for (auto& renderer : meshRenderers_) renderer.reset();
        meshLoaded_ = {{false, false}};
    }
    kv::WindowsOpenGLContextWrapper::destroy(glContext_);
}

}  // namespace norvik
