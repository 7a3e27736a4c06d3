/*
 * Keeps a colour frame's 4:2:0 planes, its camera info and the images computed from them in step.
 * The plane setters copy pixels in and then drop the RGB and undistorted products, which are made
 * again on the next request. Halving and the fisheye conversion write the pixels first and install
 * the matching intrinsics afterwards through setCameraImageInfo, so that the copies of the info
 * agree. Conversions and remaps first check a plane's claimed size against the bytes it holds, and
 * fall back to an empty image, grey colour or no change.
 */
#include "sensor/frames/color_frame_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/camera/intrinsics_scaling.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/rectification_mesh.h"
#include "sensor/image/remap_table.h"
#include "sensor/image/remap_table_cache.h"
#include "sensor/image/undistortion_map_cache.h"

namespace kv {

namespace {

// Tells whether the plane's buffer holds w x h elements at its stride. The last row counts without
// its padding: two rows of 6 bytes at stride 8 need 8 + 6 = 14 bytes, not 16.
template <class T, class I>
bool planeCovers(const Image<T, I>& plane, int32_t w, int32_t h) {
    // An empty area is covered by any plane, even one with a null pointer, so a true result alone
    // does not mean that there is data to read.
    if (w <= 0 || h <= 0) return true;
    const int64_t row = static_cast<int64_t>(w) * static_cast<int64_t>(sizeof(T));
    // A stride below the row size also rules out zero and negative strides, so the casts to
    // unsigned below work on positive numbers.
    if (plane.width < w || plane.height < h || plane.stride < row || !plane.pixels.data) return false;
    const uint64_t extent = static_cast<uint64_t>(h - 1) * static_cast<uint64_t>(plane.stride) + row;
    return plane.pixels.size >= extent;
}

// Converts the frame's w x h pixels, which the luma plane covers, into packed rows. A chroma plane
// that does not cover them (frames that arrived with luma only) gives grey.
void convertToPacked(const YCbCrImage& image, int32_t w, int32_t h, uint8_t* packed, int64_t packedStride,
                     int32_t variant) {
    if (w <= 0 || h <= 0) return;
    YCbCr420ToRgbParams p;
    p.width = w;
    p.height = h;
    p.packed = packed;
    p.packedStride = packedStride;
    p.y = image.luma.pixels.data;
    p.yStride = image.luma.stride;
    p.variant = variant;
    std::vector<uint8_t> neutral;
    // The chroma size is counted in CbCr pairs and odd sizes round down: a 5 x 3 frame needs 2 x 1
    // pairs.
    if (planeCovers(image.chroma, w / 2, h / 2)) {
        p.cbcr = image.chroma.pixels.data;
        p.cbcrStride = image.chroma.stride;
    } else {
        p.cbcrStride = 2 * (w / 2);
        // 128 is zero colour difference in both channels. A frame one pixel wide or high needs no
        // pairs, and the minimum of one byte still gives a non-null pointer. The vector is
        // declared outside the branch because the conversion reads it afterwards.
        neutral.assign(std::max<size_t>(1, size_t(p.cbcrStride) * size_t(h / 2)), 128);
        p.cbcr = neutral.data();
    }
    convertYCbCr420ToRgb(p);
}

// T and variant must describe the same packed pixel: the target's stride follows from T, the bytes
// written per pixel from variant.
template <class T>
void convertInto(const ColorFrameData& frame, Image<T, CameraImageInfo>& target, int32_t variant) {
    const int32_t w = std::max(0, frame.width());
    const int32_t h = std::max(0, frame.height());
    if (!planeCovers(frame.image->luma, w, h)) {
        // The sizes may come from outside (a frame read from shared memory whose pixels did not fit):
        // without the pixels there is nothing to convert, and nothing is allocated from those sizes.
        target.allocate(0, 0);
    } else {
        // A target that already has the frame's size and really holds it is reused, so converting
        // frame after frame into one image does not allocate each time.
        if (target.width != w || target.height != h || !planeCovers(target, w, h)) target.allocate(w, h);
        convertToPacked(*frame.image, w, h, target.pixels.data, target.stride, variant);
    }
    target.info = frame.image->luma.info;
}

// The plane's first rows x rowBytes bytes with rows back to back: the plane itself when it is
// packed already, else a packed copy in scratch. Null when the plane does not hold them.
template <class T, class I>
const uint8_t* packedRows(const Image<T, I>& plane, int32_t columns, int32_t rows,
                          std::vector<uint8_t>& scratch) {
    // Callers hand the result to code that gets no source stride. The pointer may lead into
    // scratch, so scratch must outlive its use and must not be refilled before then.
    if (!planeCovers(plane, columns, rows)) return nullptr;
    const int64_t rowBytes = static_cast<int64_t>(columns) * static_cast<int64_t>(sizeof(T));
    // Rows of no bytes have nothing to pack, whatever stride a peer sent with them.
    if (plane.stride == rowBytes || rowBytes == 0) return plane.pixels.data;
    scratch.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) {
        // Copies the pixel bytes and leaves the padding out, which the last row need not have.
        std::memcpy(scratch.data() + r * rowBytes, plane.pixels.data + r * plane.stride, size_t(rowBytes));
    }
    return scratch.data();
}

// The camera at half the image size: focal lengths and principal point scaled by the ratio of the
// integer half width to the width.
template <class K>
K halfSizeCamera(const K& camera) {
    K half = camera;
    half.width = camera.width / 2;
    half.height = camera.height / 2;
    // The ratio is 0.5 only for even widths: 641 gives 320 / 641, about 0.4992. The width's ratio
    // serves the vertical parameters too, and the remaining fields stay as copied.
    const float s = static_cast<float>(half.width) / static_cast<float>(camera.width);
    half.fx *= s;
    half.fy *= s;
    half.cx *= s;
    half.cy *= s;
    return half;
}

}  // namespace

void setNeutralChroma(YCbCrImage& image) {
    const int32_t w = std::max(0, image.luma.width) / 2;
    const int32_t h = std::max(0, image.luma.height) / 2;
    if (!image.chroma.allocate(w, h)) return;
    // Fills the whole buffer, row padding included. The size test keeps a possibly null pointer of
    // an empty plane away from memset.
    if (image.chroma.pixels.size) std::memset(image.chroma.pixels.data, 128, image.chroma.pixels.size);
}

// Both pointers start out non-null, and the methods here dereference image without a test, so code
// that replaces it must put another image in its place.
ColorFrameData::ColorFrameData()
    : image(std::make_shared<YCbCrImage>()), rectification_(std::make_shared<ColorFrameRectification>()) {}

// Touches neither pixels nor cached products: an RGB image made earlier keeps the info it was
// converted with.
void ColorFrameData::setCameraImageInfo(const CameraImageInfo& newInfo) {
    info = newInfo;
    image->info = newInfo;
    image->luma.info = newInfo;
}

// The source's luma info comes along with its plane, so a caller who needs the infos equal calls
// setCameraImageInfo afterwards, as convertKBToPinhole does.
void ColorFrameData::setYCbCrImage(const YCbCrImage& source) {
    if (&source == image.get()) return;
    image->luma = source.luma;
    image->chroma = source.chroma;
    dropDerivedImages();
}

// The chroma plane is left alone, so a caller who changes the size has to size the chroma
// separately.
void ColorFrameData::setYImage(const GrayCameraImage& source) {
    if (&source == &image->luma) return;
    image->luma = source;
    dropDerivedImages();
}

void ColorFrameData::copyYImageTo(GrayCameraImage& target) const {
    target = image->luma;
    target.info = info;
}

// The pointer shares ownership of the whole image but points at its luma member. No pixels are
// copied: writes through it show in the frame, and once the frame takes another image it keeps the
// old one.
std::shared_ptr<GrayCameraImage> ColorFrameData::sharedYImage() const {
    return std::shared_ptr<GrayCameraImage>(image, &image->luma);
}

// Counts whole strides, the last row's padding included: 3 rows of 6 pixels at stride 8 give 24,
// where planeCovers asks for 22. The test keeps negative values from turning into huge unsigned
// ones.
uint64_t ColorFrameData::ySize() const {
    const auto& luma = image->luma;
    if (luma.height <= 0 || luma.stride <= 0) return 0;
    return static_cast<uint64_t>(luma.height) * static_cast<uint64_t>(luma.stride);
}

uint64_t ColorFrameData::cbcrSize() const {
    const auto& chroma = image->chroma;
    if (chroma.height <= 0 || chroma.stride <= 0) return 0;
    return static_cast<uint64_t>(chroma.height) * static_cast<uint64_t>(chroma.stride);
}

// The test is on the cached object and not on its pixels, so a frame whose luma plane is short is
// converted once, to an empty image. The returned pointer belongs to the cache and ends with it,
// unless someone else holds rgbCache.
uint8_t* ColorFrameData::rgbData() {
    if (!rgbCache) {
        auto rgb = std::make_shared<RgbCameraImage>();
        convertInto(*this, *rgb, kPackedRgb);
        rgbCache = std::move(rgb);
    }
    return rgbCache->pixels.data;
}

uint64_t ColorFrameData::rgbSize() {
    // Called for its effect of filling rgbCache, which the next line dereferences.
    rgbData();
    return static_cast<uint64_t>(rgbCache->height) * static_cast<uint64_t>(rgbCache->stride);
}

// Converts afresh on each call; rgbCache is neither read nor filled.
void ColorFrameData::toRgbImage(RgbCameraImage& target) const {
    convertInto(*this, target, kPackedRgb);
}

void ColorFrameData::toRgbaImage(RgbaCameraImage& target) const {
    convertInto(*this, target, kPackedRgbx);
}

// Assigns into the target's existing image object instead of replacing the pointer, so holders of
// the target's sharedYImage see the new pixels.
void ColorFrameData::deepCopyTo(ColorFrameData& target) const {
    if (&target == this) return;
    target.setCameraImageInfo(info);
    *target.image = *image;
    target.dropDerivedImages();
}

void ColorFrameData::downsample2x(ColorFrameData& target, bool skipChroma) {
    if (&target == this) {
        // The halving reads the planes it would be writing.
        ColorFrameData half;
        // Recurses once: half is another object, so the inner call takes the general path below.
        downsample2x(half, skipChroma);
        // This frame takes the halved planes, and the full-size image leaves with half at the end
        // of the block unless someone else still shares it.
        image.swap(half.image);
        setCameraImageInfo(half.info);
        dropDerivedImages();
        return;
    }
    CameraImageInfo halved = info;
    // Sizes halve as integers while the pixel-unit parameters below are multiplied by exactly 0.5:
    // width 641 becomes 320 and a focal length of 501 becomes 250.5.
    halved.intrinsics.width /= 2;
    halved.intrinsics.height /= 2;
    halved.kbIntrinsics.width /= 2;
    halved.kbIntrinsics.height /= 2;
    YCbCrImage::downsample2x(*image, *target.image, skipChroma);
    for (float* v : {&halved.intrinsics.fx, &halved.intrinsics.fy, &halved.intrinsics.cx,
                     &halved.intrinsics.cy, &halved.kbIntrinsics.fx, &halved.kbIntrinsics.fy,
                     &halved.kbIntrinsics.cx, &halved.kbIntrinsics.cy}) {
        *v *= 0.5f;
    }
    // Installed after the halving, so it replaces whatever info the target's image and luma plane
    // had.
    target.setCameraImageInfo(halved);
    target.dropDerivedImages();
}

// The second pass reads half and writes this frame, so source and target differ in both steps. A
// 642 x 482 frame goes through 321 x 241 to 160 x 120.
void ColorFrameData::downsample4x4InPlace(bool skipChroma) {
    ColorFrameData half;
    downsample2x(half, skipChroma);
    half.downsample2x(*this, skipChroma);
}

// The result is built in a separate image and installed at the end, so a missing table, a short
// luma plane or a failed allocation leaves pixels and info as they were.
void ColorFrameData::convertKBToPinhole(const KBIntrinsicsBlock& fisheye, const VL::Intrinsics& pinhole,
                                        const Homography* homography, const VL::Intrinsics* infoIntrinsics,
                                        const ExtrinsicsValues* extrinsics, bool withColour) {
    const RemapTableCacheEntry* luma = RemapTableCache::instance().get(fisheye, pinhole, homography);
    // The tables address the frame's planes: they must describe an image of the frame's size.
    if (!luma || luma->table.width != width() || luma->table.height != height()) return;
    std::vector<uint8_t> scratch;
    const uint8_t* source = packedRows(image->luma, width(), height(), scratch);
    if (!source) return;

    YCbCrImage converted;
    if (!converted.resize(width(), height())) return;
    applyRemapTable(luma->table, source, converted.luma.pixels.data, converted.luma.stride);

    bool chromaDone = false;
    if (withColour) {
        Homography halfHomography;
        if (homography) {
            // diag(0.5, 0.5, 1) * H * diag(2, 2, 1), column-major.
            const double left[3] = {0.5, 0.5, 1.0};
            const double right[3] = {2.0, 2.0, 1.0};
            // Half-size pixels are doubled, mapped by H and halved again. The upper left 2 x 2
            // entries therefore stay (0.5 * 2), the translations at 6 and 7 are halved (0.5 * 1),
            // and the perspective entries at 2 and 5 are doubled (1 * 2).
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    halfHomography[r + 3 * c] = left[r] * (*homography)[r + 3 * c] * right[c];
        }
        const RemapTableCacheEntry* chroma = RemapTableCache::instance().get(
            halfSizeCamera(fisheye), halfSizeCamera(pinhole), homography ? &halfHomography : nullptr);
        // Trouble with the colour does not stop the conversion: without a fitting table or enough
        // chroma bytes, chromaDone stays false and the result is grey.
        if (chroma && chroma->table.width == converted.chroma.width &&
            chroma->table.height == converted.chroma.height) {
            // The luma rows in scratch have been used by now, so the buffer can be filled again.
            const uint8_t* pairs =
                packedRows(image->chroma, chroma->table.width, chroma->table.height, scratch);
            if (pairs) {
                applyRemapTableToPairs(chroma->table, pairs, converted.chroma.pixels.data,
                                       converted.chroma.stride);
                chromaDone = true;
            }
        }
    }
    if (!chromaDone) setNeutralChroma(converted);

    // Brings in the luma info of converted, which is not this frame's; setCameraImageInfo below
    // makes the infos equal again.
    setYCbCrImage(converted);
    CameraImageInfo updated = info;
    updated.kbIntrinsics = KBIntrinsicsBlock{};
    updated.kbIntrinsics.width = 0;
    updated.kbIntrinsics.height = 0;
    if (extrinsics) updated.extrinsics = *extrinsics;
    updated.intrinsics = infoIntrinsics ? *infoIntrinsics : pinhole;
    setCameraImageInfo(updated);
}

void ColorFrameData::approximatePinholeFromKB(double scale) {
    const KBIntrinsicsBlock& kb = info.kbIntrinsics;
    CameraImageInfo updated = info;
    updated.intrinsics =
        VL::Intrinsics(kb.width, kb.height, static_cast<float>(kb.fx * scale),
                       static_cast<float>(kb.fy * scale), kb.cx, kb.cy, 0.f, 0.f, 0.f, 0.f, 0.f);
    setCameraImageInfo(updated);
}

VL::Matrix4 ColorFrameData::glProjectionMatrix() const {
    VL::Intrinsics pinhole = info.intrinsics;
    // A projection matrix is linear and cannot express lens distortion, so the coefficients are
    // cleared, on a copy.
    pinhole.k1 = pinhole.k2 = pinhole.k3 = pinhole.p1 = pinhole.p2 = 0.f;
    return glProjectionMatrixFromIntrinsics(pinhole, 0.1f, 20.f);
}

std::shared_ptr<ColorFrameData> ColorFrameData::undistorted(bool preferAlternative) {
    // Held to the end, so two callers do not compute the same frame twice. The mutex is not
    // recursive: nothing in here may call dropDerivedImages on this frame, while the new frames
    // lock their own.
    std::lock_guard<std::mutex> lock(undistortLock);
    if (preferAlternative && rectification_) {
        const std::shared_ptr<GrayCameraImage>& alternative = rectification_->firstAlternativeImage
                                                                  ? rectification_->firstAlternativeImage
                                                                  : rectification_->secondAlternativeImage;
        if (alternative) {
            // Runs before the sizes and pixels are read, so what it leaves in the image is what
            // gets copied.
            if (alternative->prepareAction) alternative->prepareAction();
            auto frame = std::make_shared<ColorFrameData>();
            // Sizes both planes, as setYImage below replaces just the luma.
            frame->image->resize(std::max(0, alternative->width), std::max(0, alternative->height));
            frame->setCameraImageInfo(alternative->info);
            frame->setYImage(*alternative);
            return frame;
        }
    }

    const double presented = info.presentationTimestamp;
    // A NaN timestamp is not equal even to itself, so a frame with one is computed again on each
    // call.
    if (undistortedCache && undistortedCache->info.presentationTimestamp == presented) {
        CameraImageInfo refreshed = undistortedCache->info;
        // This field is brought up to date inside the shared cached frame, so earlier receivers of
        // that frame see the change too.
        refreshed.tag6Integer = info.tag6Integer;
        undistortedCache->setCameraImageInfo(refreshed);
        return undistortedCache;
    }

    const int32_t w = std::max(0, width());
    const int32_t h = std::max(0, height());
    CameraImageInfo targetInfo = info;
    targetInfo.intrinsics.setZeroDistortion(VL::Intrinsics::KeepEdgeMidpointsInside, info.intrinsics);
    if (image->luma.prepareAction) image->luma.prepareAction();
    // The maps address source and destination rows with the same strides: a source with padded
    // rows is packed first, as the destination is.
    std::vector<uint8_t> lumaScratch, chromaScratch;
    const uint8_t* srcY = packedRows(image->luma, w, h, lumaScratch);
    auto frame = std::make_shared<ColorFrameData>();
    YCbCrImage& out = *frame->image;
    // Without the frame's pixels (sizes from outside that the bytes did not hold) nothing is
    // allocated from the sizes: the undistorted frame has the info and no pixels.
    if (srcY) out.resize(w, h);
    frame->setCameraImageInfo(targetInfo);
    const uint8_t* srcCbCr = packedRows(image->chroma, w / 2, h / 2, chromaScratch);
    const bool copyChroma = usesSeparateChromaPlane(info);
    std::shared_ptr<const UndistortionMapper> mapper;
    if (srcY) {
        mapper = UndistortionMapCache::instance().get(static_cast<int32_t>(out.luma.stride),
                                                      static_cast<int32_t>(out.chroma.stride),
                                                      info.intrinsics, targetInfo.intrinsics);
    }
    const bool lumaMapped = mapper && !mapper->maps.luma.entries.empty();
    // Colour is warped only together with the luma. Otherwise both chroma pointers go in as null,
    // and the chroma plane is filled by one of the branches further down.
    const bool chromaMapped = lumaMapped && !copyChroma && srcCbCr && !mapper->maps.chroma.entries.empty();
    if (lumaMapped) {
        applyUndistortionMaps(*mapper, srcY, chromaMapped ? srcCbCr : nullptr, out.luma.pixels.data,
                              chromaMapped ? out.chroma.pixels.data : nullptr,
                              static_cast<int32_t>(out.luma.stride), static_cast<int32_t>(out.chroma.stride));
    } else if (out.luma.pixels.size) {
        // Without a map the luma becomes zero, so no leftover buffer contents are shown.
        std::memset(out.luma.pixels.data, 0, out.luma.pixels.size);
    }
    if (copyChroma) {
        // Such a camera's chroma plane is taken over as it is, without warping.
        out.chroma = image->chroma;
    } else if (!chromaMapped) {
        setNeutralChroma(out);
    }
    // Frames without pixels are cached as well, so a failure is not retried while the timestamp
    // stays the same.
    undistortedCache = frame;
    return frame;
}

VL::Intrinsics ColorFrameData::rectifiedIntrinsics() const {
    if (rectification_ && rectification_->mesh) return rectification_->mesh->rectifiedIntrinsics;
    return VL::Intrinsics();
}

void ColorFrameData::dropDerivedImages() {
    rgbCache.reset();
    // The lock covers undistortedCache alone; rgbCache relies on the frame being used by one
    // thread at a time.
    std::lock_guard<std::mutex> lock(undistortLock);
    undistortedCache.reset();
}

}  // namespace kv
