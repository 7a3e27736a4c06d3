/*
 * Renders synthetic stereo pairs with known disparity. renderStereoPair paints textured planes
 * from far to near into a left and a right view, records the disparity per left pixel, and adds
 * noise at the end. standardScenes supplies ready lists of planes for it. Textures come from an
 * installed sample directory, and an unreadable one ends the rendering with an exception.
 */
#include "rendered_stereo.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace norvik {
namespace testing {

namespace {

cv::Mat loadTexture(const std::string& name, int width, int height) {
    cv::Mat texture;
    if (name.empty()) return cv::Mat(height, width, CV_8UC1, cv::Scalar(128));
    cv::Mat grey = cv::imread(sampleImagePath(name), cv::IMREAD_GRAYSCALE);
    // imread reports failure by an empty image, not by an exception.
    if (grey.empty()) throw std::runtime_error("missing sample image " + name);
    // Covers the whole view with room for the shifts.
    const double scale = std::max(double(width) / grey.cols, double(height) / grey.rows) * 1.3;
    // A 512 by 512 image for a 320 by 240 view gets max(0.625, 0.469) * 1.3 = 0.8125 and becomes
    // 416 by 416.
    cv::resize(grey, texture, cv::Size(), scale, scale, cv::INTER_AREA);
    return texture;
}

// Left pixel (x, y) of a plane is seen at (x - d, y) in the right view, d = a x + b y + c.
cv::Matx33d leftToRight(const ScenePlane& p) {
    // With a = 0.06, b = 0.02, c = 12, pixel (100, 50) has d = 19 and lands at (81, 50).
    return cv::Matx33d(1 - p.a, -p.b, -p.c, 0, 1, 0, 0, 0, 1);
}

}  // namespace

std::string sampleImagePath(const std::string& name) {
    return "/usr/share/doc/opencv-doc/examples/data/" + name;
}

RenderedStereoPair renderStereoPair(int width, int height, std::vector<ScenePlane> planes, double noiseSigma,
                                    double rightGain, double rightOffset) {
    // Farther planes (smaller disparity at the region's centre) first.
    const auto centreDisparity = [](const ScenePlane& p) {
        const double x = p.region.x + p.region.width / 2.0, y = p.region.y + p.region.height / 2.0;
        return p.a * x + p.b * y + p.c;
    };
    // Later planes paint over earlier ones. Equal disparities keep their list order, which the
    // textureless patch needs to stay on top of its surroundings.
    std::stable_sort(planes.begin(), planes.end(), [&](const ScenePlane& l, const ScenePlane& r) {
        return centreDisparity(l) < centreDisparity(r);
    });
    cv::Mat left(height, width, CV_8UC1, cv::Scalar(0)), right(height, width, CV_8UC1, cv::Scalar(0));
    RenderedStereoPair pair;
    pair.disparity = cv::Mat(height, width, CV_32FC1, cv::Scalar(0));
    for (const ScenePlane& p : planes) {
        const cv::Mat texture = loadTexture(p.texture, width, height);
        // Texture to left view: a shift; to the right view through the plane's disparity.
        const cv::Matx33d toLeft(1, 0, -p.textureOffset.x, 0, 1, -p.textureOffset.y, 0, 0, 1);
        // The right factor applies first: offset (40, 20) and disparity 34 take texture pixel
        // (140, 70) to left (100, 50), then to right (66, 50).
        const cv::Matx33d toRight = leftToRight(p) * toLeft;
        cv::Mat region(height, width, CV_8UC1, cv::Scalar(0));
        // Clipped, since OpenCV throws for a rectangle reaching outside the image.
        region(p.region & cv::Rect(0, 0, width, height)).setTo(255);
        cv::Mat leftLayer, rightLayer, rightRegion;
        cv::warpPerspective(texture, leftLayer, toLeft, left.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        cv::warpPerspective(texture, rightLayer, toRight, right.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        // Nearest neighbour keeps the mask at 0 or 255, so no blended edge pixels get copied.
        cv::warpPerspective(region, rightRegion, leftToRight(p), right.size(), cv::INTER_NEAREST);
        leftLayer.copyTo(left, region);
        rightLayer.copyTo(right, rightRegion);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (region.at<uint8_t>(y, x)) pair.disparity.at<float>(y, x) = float(p.a * x + p.b * y + p.c);
    }
    // The fixed seed repeats the same noise on each call, while the two fills below differ from
    // each other.
    cv::RNG rng(12345);
    cv::Mat noise(height, width, CV_32FC1);
    cv::Mat leftF, rightF;
    left.convertTo(leftF, CV_32F);
    right.convertTo(rightF, CV_32F, rightGain, rightOffset);
    rng.fill(noise, cv::RNG::NORMAL, 0, noiseSigma);
    leftF += noise;
    rng.fill(noise, cv::RNG::NORMAL, 0, noiseSigma);
    rightF += noise;
    // The conversion rounds and saturates, so 260 becomes 255.
    leftF.convertTo(pair.left, CV_8U);
    rightF.convertTo(pair.right, CV_8U);
    return pair;
}

std::vector<NamedScene> standardScenes(int width, int height) {
    // At width 640, s is 2. The slopes a and b stay unscaled, because x and y already grow with
    // the image.
    const double s = width / 320.0;  // disparities scale with the image
    const cv::Rect all(0, 0, width, height);
    std::vector<NamedScene> scenes;
    scenes.push_back({"fronto-parallel", {{0, 0, 20 * s, all, "baboon.jpg", {}}}});
    scenes.push_back({"slanted", {{0.06, 0.02, 12 * s, all, "building.jpg", {}}}});
    scenes.push_back({"step edge",
                      {{0, 0, 14 * s, all, "fruits.jpg", {}},
                       {0,
                        0,
                        34 * s,
                        cv::Rect(width / 2, 0, width - width / 2, height),
                        "baboon.jpg",
                        {int(40 * s), int(20 * s)}}}});
    // At width 320 the strip is 14 pixels wide but shifts 28 pixels further than the wall.
    scenes.push_back({"thin object before a wall",
                      {{0, 0, 12 * s, all, "building.jpg", {}},
                       {0, 0, 40 * s, cv::Rect(width * 3 / 5, 0, int(14 * s), height), "fruits.jpg", {}}}});
    scenes.push_back({"textureless patch",
                      {{0, 0, 24 * s, all, "fruits.jpg", {}},
                       {0, 0, 24 * s, cv::Rect(width / 4, height / 4, width / 4, height / 4), "", {}}}});
    return scenes;
}

}  // namespace testing
}  // namespace norvik
