/*
 * Loads camera and inertial calibration from a JSON file into the private That, and hands out the
 * first two cameras as a stereo pair. readFromJson first gathers the metadata, the cam_1, cam_2,
 * ... entries and the imu block in local values, throwing on missing or invalid options, and only
 * then overwrites what is stored. A refused camera or inertial block does not stop the load: the
 * rest is stored and the result is false. Copies of the object own their own That but share the
 * immutable inertial corrections.
 */
#include "VL/VisualInertialCalibration.h"

#include <cctype>
#include <cmath>
#include <string>

#include "VL/SmartPath.h"
#include "core/config/exception.h"
#include "core/config/json.h"
#include "core/files/byte_buffer.h"
#include "core/files/logging.h"
#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "core/math/rotation.h"
#include "sensor/calibration/visual_inertial_calibration_that.h"
#include "sensor/camera/extrinsics_pose.h"

namespace VL {

namespace {

// Larger images than this are taken for a corrupt file rather than a camera.
constexpr double kMaxImageSide = 65536.0;
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
// Divides the accelerometer biases, so that 0.981 in the file is stored as 0.1.
constexpr double kStandardGravity = 9.81;

// The first five values must stay in the order of the markers in deviceTypeFromPath, which returns
// an array index as the type.
enum DeviceType { kZbl = 0, kLunesse = 1, kKorvo = 2, kKorvoStereo = 3, kSarnel = 4, kUnknownDevice = 5 };

std::string lowerCased(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative for bytes outside ASCII.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Tells an absent key from one that is present but null, a difference that indexing the object
// does not show.
bool hasKey(const kv::Json& object, const std::string& key) {
    return object.is_object() && object.object_items().count(key) != 0;
}

// Missing or null: mandatory; "nan" in any case: NaN; other texts: invalid; anything else its
// numeric value, which is 0 for values that are not numbers.
double readNumberValue(const kv::Json& value, const std::string& key) {
    if (value.is_null()) kv::throwOptionMissingValue(key);
    if (value.is_string()) {
        if (lowerCased(value.string_value()) == "nan") return kv::unknownDouble();
        kv::throwOptionInvalidValue(key, value.string_value());
    }
    return value.is_number() ? value.number_value() : 0.0;
}

double readNumber(const kv::Json& object, const char* key) {
    return readNumberValue(object[key], key);
}

// A present value that is not a text is invalid; missing or null gives the default.
std::string readText(const kv::Json& object, const char* key, const char* defaultText) {
    const kv::Json& value = object[key];
    if (value.is_null()) {
        // A null default marks the text as mandatory.
        if (defaultText == nullptr) kv::throwOptionMissingValue(key);
        return defaultText;
    }
    if (!value.is_string()) kv::throwOptionInvalidValue(key, "");
    return value.string_value();
}

// The comparison is exact, so the caller has to lower the case first.
int deviceTypeFromName(const std::string& name) {
    if (name == "zbl") return kZbl;
    if (name == "lunesse") return kLunesse;
    if (name == "korvo") return kKorvo;
    if (name == "korvo_stereo" || name == "tarsel") return kKorvoStereo;
    if (name == "sarnel") return kSarnel;
    return kUnknownDevice;
}

int deviceTypeFromPath(const std::string& path) {
    const std::string lower = lowerCased(path);
    // The first marker found wins, wherever it stands in the path: one with both "korvo-" and
    // "stereo-" gives kKorvo, not kKorvoStereo.
    static const char* const kMarkers[] = {"zbl-", "lunesse-", "korvo-", "stereo-", "sarnel-"};
    for (int type = 0; type < 5; ++type) {
        if (lower.find(kMarkers[type]) != std::string::npos) return type;
    }
    return kUnknownDevice;
}

// The numbers of an optional array, each read like any number; missing trailing entries are 0.
void readOffsets(const kv::Json& object, const char* key, double* out, std::size_t count) {
    // Zeroing first makes the offsets neutral when the array is absent. Entries beyond count are
    // ignored.
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.0;
    const kv::Json& value = object[key];
    if (value.is_null()) return;
    const kv::Json::array& items = value.array_items();
    for (std::size_t i = 0; i < count && i < items.size(); ++i) out[i] = readNumberValue(items[i], key);
}

// A pose from a sixteen-number row-major 4 x 4 "extrinsics" array, with its optional
// "extrinsicsOffsets" applied on the left. False when the array holds another count.
bool readPose(const kv::Json& object, kv::Affine3x4& pose) {
    const kv::Json& value = object["extrinsics"];
    if (value.is_null()) kv::throwOptionMissingValue("extrinsics");
    const kv::Json::array& items = value.array_items();
    // The bottom row of the matrix, items 12 to 15, counts towards the sixteen but is not read.
    if (items.size() != 16) return false;
    double rotation[9];  // column-major
    double translation[3];
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // Row-major input becomes column-major storage: row 0, column 1 is item 1 and goes to
            // rotation[3]. The translation is items 3, 7 and 11.
            rotation[column * 3 + row] = readNumberValue(items[row * 4 + column], "extrinsics");
        }
        translation[row] = readNumberValue(items[row * 4 + 3], "extrinsics");
    }
    if (!object["extrinsicsOffsets"].is_null()) {
        double offsets[6];
        readOffsets(object, "extrinsicsOffsets", offsets, 6);
        // The first three offsets are angles and the last three a shift. With q on the left, the
        // rotation R becomes q * R and the translation t becomes q * t plus the shift, so the
        // offset acts after the pose from the file.
        const kv::Matrix3d q = kv::rotationFromEulerAnglesZYX(offsets[0], offsets[1], offsets[2]);
        // Separate results, because later sums still need the old rotation and translation.
        double rotated[9];
        double moved[3];
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += q[k * 3 + row] * rotation[column * 3 + k];
                rotated[column * 3 + row] = sum;
            }
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += q[k * 3 + row] * translation[k];
            moved[row] = sum + offsets[3 + row];
        }
        for (int i = 0; i < 9; ++i) rotation[i] = rotated[i];
        for (int i = 0; i < 3; ++i) translation[i] = moved[i];
    }
    for (int i = 0; i < 9; ++i) pose.rotation()[i] = static_cast<float>(rotation[i]);
    for (int i = 0; i < 3; ++i) pose.translation()[i] = static_cast<float>(translation[i]);
    return true;
}

// An image side as a whole number: absent, null or below 1 is missing (0); a side that no int
// or no camera can hold is refused (-1).
int readImageSide(const kv::Json& camera, const char* key) {
    const kv::Json& value = camera[key];
    if (value.is_null()) return 0;
    const double number = value.is_number() ? value.number_value() : 0.0;
    // The negated test also refuses NaN, and it has to come before the cast, as converting a
    // double that int cannot hold is undefined. 65536 is refused, while 640.7 becomes 640.
    if (!(number < kMaxImageSide)) return -1;
    return number < 1.0 ? 0 : static_cast<int>(number);
}

// What readCamera gathers from one camera entry. The floats have no initial value, so readCamera
// calls its store lambda before each return; readFromJson copies them even when accepted is false.
struct CameraReading {
    float fx, fy, cx, cy, k[4];
    int width = 0;
    int height = 0;
    kv::ExtrinsicsValues extrinsics;
    bool accepted = false;
};

CameraReading readCamera(const kv::Json& camera, const std::string& name, int deviceType,
                         const std::string& path) {
    CameraReading reading;
    const kv::Json& intrinsics = camera["intrinsics"];
    if (intrinsics.is_null()) kv::throwOptionMissingValue("intrinsics");
    static const char* const kKeys[] = {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"};
    double values[8];
    // All eight are mandatory: a missing one throws and ends the whole load, before the image size
    // is looked at.
    for (int i = 0; i < 8; ++i) values[i] = readNumber(intrinsics, kKeys[i]);

    const int width = readImageSide(camera, "width");
    const int height = readImageSide(camera, "height");
    // A lambda because the narrowing to float happens at different stages: on the raw values when
    // the camera is refused for its size, otherwise after the offsets have been added.
    const auto store = [&] {
        reading.fx = static_cast<float>(values[0]);
        reading.fy = static_cast<float>(values[1]);
        reading.cx = static_cast<float>(values[2]);
        reading.cy = static_cast<float>(values[3]);
        for (int i = 0; i < 4; ++i) reading.k[i] = static_cast<float>(values[4 + i]);
    };
    if (width < 0 || height < 0) {
        kv::logMessage(kv::kLogError,
                       "Calibration file %s: %s has an image size no camera has; the camera is refused",
                       path.c_str(), name.c_str());
        store();
        return reading;
    }
    // This device type gets no default size. A camera lacking either side is refused without a log
    // entry, and its stored size stays 0 x 0.
    if ((width == 0 || height == 0) && deviceType == kZbl) {
        store();
        return reading;
    }
    // Each side has its own default, so a width of 1280 without a height gives 1280 x 480.
    reading.width = width == 0 ? kDefaultWidth : width;
    reading.height = height == 0 ? kDefaultHeight : height;

    double offsets[8] = {};
    // The offsets follow the order of kKeys: fx, fy, cx, cy, then k1 to k4.
    if (!camera["intrinsicsOffsets"].is_null()) readOffsets(camera, "intrinsicsOffsets", offsets, 8);
    for (int i = 0; i < 8; ++i) values[i] += offsets[i];
    store();

    kv::Affine3x4 pose;
    // The intrinsics and the size are already filled in here, so a wrong count of extrinsics costs
    // only the pose and the acceptance.
    if (!readPose(camera, pose)) return reading;
    reading.extrinsics = kv::extrinsicsFromPose3x4(pose);
    reading.accepted = true;
    return reading;
}

// Reads the six correction arrays; false when one of them does not hold its count.
bool readImuCorrections(const kv::Json& imu, kv::ImuCalibration& out, bool& complete) {
    static const char* const kKeys[] = {
        "scaleFactors_accel",         "scaleFactors_gyro", "scaleFactorsCrossAxis_accel",
        "scaleFactorsCrossAxis_gyro", "bias_accel",        "bias_gyro"};
    static const std::size_t kCounts[] = {3, 3, 6, 6, 3, 3};
    // Two separate answers: the return value says whether the arrays are well formed, complete
    // whether there are corrections to use. The corrections are optional, so a missing array gives
    // true with complete left false.
    complete = false;
    // Absence is checked for all six before any count, so one missing array also excuses a wrong
    // length in another.
    for (const char* key : kKeys) {
        if (imu[key].is_null()) return true;
    }
    for (int i = 0; i < 6; ++i) {
        if (imu[kKeys[i]].array_items().size() != kCounts[i]) return false;
    }
    // Six columns fit the longest arrays; for the shorter ones only the first three are filled and
    // used.
    double numbers[6][6];
    for (int i = 0; i < 6; ++i) {
        const kv::Json::array& items = imu[kKeys[i]].array_items();
        for (std::size_t j = 0; j < kCounts[i]; ++j) numbers[i][j] = readNumberValue(items[j], kKeys[i]);
    }
    const auto fillMatrix = [](double* matrix, const double* diagonal, const double* crossAxis) {
        // Cross-axis terms row by row: (0,1), (0,2), (1,0), (1,2), (2,0), (2,1).
        static const int kRows[] = {0, 0, 1, 1, 2, 2};
        // Element (row, column) lies at column * 3 + row, so the first cross-axis term, (0,1),
        // goes to matrix[3]. The diagonal and these six positions together cover all nine
        // elements.
        static const int kColumns[] = {1, 2, 0, 2, 0, 1};
        for (int i = 0; i < 3; ++i) matrix[i * 3 + i] = diagonal[i];
        for (int i = 0; i < 6; ++i) matrix[kColumns[i] * 3 + kRows[i]] = crossAxis[i];
    };
    fillMatrix(out.accelerometerMatrix, numbers[0], numbers[2]);
    fillMatrix(out.gyroscopeMatrix, numbers[1], numbers[3]);
    for (int i = 0; i < 3; ++i) {
        // Only the gyroscope bias changes sign: 0.02 in the file is stored as -0.02.
        out.accelerometerBias[i] = numbers[4][i] / kStandardGravity;
        out.gyroscopeBias[i] = -numbers[5][i];
    }
    complete = true;
    return true;
}

// A NaN arrives here when the file holds the text "nan". One such value is enough to keep the
// whole set from being stored.
bool allKnown(const kv::ImuCalibration& calibration) {
    for (int i = 0; i < 9; ++i) {
        if (std::isnan(calibration.gyroscopeMatrix[i]) || std::isnan(calibration.accelerometerMatrix[i]))
            return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (std::isnan(calibration.gyroscopeBias[i]) || std::isnan(calibration.accelerometerBias[i]))
            return false;
    }
    return true;
}

Extrinsics toExtrinsics(const kv::ExtrinsicsValues& v) {
    Extrinsics extrinsics;
    extrinsics.setExtrinsics(v.tx, v.ty, v.tz, v.qx, v.qy, v.qz, v.qw);
    return extrinsics;
}

}  // namespace

VisualInertialCalibration::VisualInertialCalibration() : that_(new That) {}

VisualInertialCalibration::VisualInertialCalibration(const VisualInertialCalibration& other)
    : that_(new That(*other.that_)) {}

// Takes ownership of the pointer, which the destructor deletes.
VisualInertialCalibration::VisualInertialCalibration(That* that) : that_(that) {}

VisualInertialCalibration::~VisualInertialCalibration() {
    delete that_;
}

VisualInertialCalibration& VisualInertialCalibration::operator=(const VisualInertialCalibration& other) {
    // Assigns the contents and not the pointer, so that each object stays the only owner of its
    // That; a shared pointer would be deleted twice.
    if (this != &other) *that_ = *other.that_;
    return *this;
}

// False when the file cannot be read, holds no JSON object, or has a refused camera or an inertial
// array of the wrong length. Missing and invalid options throw instead, so callers have to handle
// both.
bool VisualInertialCalibration::readFromJson(const std::string& path, const char* expectedSerial) {
    (void)expectedSerial;  // nothing to check it against
    const std::string resolved = resolveSmartPath(path);
    kv::ByteBuffer bytes;
    if (!kv::readFileToByteBuffer(resolved, bytes)) {
        kv::logMessage(kv::kLogError, "Calibration file %s cannot be read", resolved.c_str());
        return false;
    }
    std::string error;
    const kv::Json root = kv::Json::parse(
        std::string(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.size)), error,
        kv::JsonParse::TRAILING_COMMAS);
    // Catches text that does not parse as well as valid JSON with, say, an array at the top; in
    // the second case the error text is empty.
    if (!root.is_object()) {
        kv::logMessage(kv::kLogError, "Calibration file %s does not hold a JSON object: %s", resolved.c_str(),
                       error.empty() ? "another value at the top level" : error.c_str());
        return false;
    }

    // Everything is read before anything is stored, so an exception leaves the calibration as it was.
    int deviceType = kUnknownDevice;
    bool floatConvention = false;
    if (hasKey(root, "metadata") && !root["metadata"].is_null()) {
        const kv::Json& metadata = root["metadata"];
        // Mandatory once there is metadata, as the null default makes readText throw. Any text
        // other than "float" leaves the half-pixel shift below switched on.
        floatConvention = lowerCased(readText(metadata, "pixel_coordinates_convention", nullptr)) == "float";
        deviceType = deviceTypeFromName(lowerCased(readText(metadata, "device_type", "unknown")));
        (void)readText(metadata, "device_serial", "");
    }
    // Also reached when metadata names a type that is not in the list. The path is searched as the
    // caller gave it, not as resolved.
    if (deviceType == kUnknownDevice) deviceType = deviceTypeFromPath(path);

    // The cameras and the imu block are looked up in stereoCalibration when that key exists,
    // otherwise at the top level.
    const kv::Json* scope = &root;
    if (hasKey(root, "stereoCalibration")) {
        if (root["stereoCalibration"].is_null()) kv::throwOptionMissingValue("stereoCalibration");
        scope = &root["stereoCalibration"];
    }
    // The serial is read only so that a value that is not a text is rejected; this older place is
    // looked at when metadata holds none.
    if (!hasKey(root, "metadata") || root["metadata"]["device_serial"].is_null()) {
        (void)readText(*scope, "deviceSerial", "");
    }

    std::vector<CameraReading> cameras;
    bool allAccepted = true;
    // Numbering starts at 1 and ends at the first gap: with cam_1 and cam_3, only cam_1 is read.
    for (int number = 1;; ++number) {
        const std::string name = "cam_" + std::to_string(number);
        if (!hasKey(*scope, name)) break;
        const kv::Json& camera = (*scope)[name];
        if (camera.is_null()) kv::throwOptionMissingValue(name);
        // A refused camera is kept in the list, so that index i always belongs to cam_(i + 1).
        cameras.push_back(readCamera(camera, name, deviceType, resolved));
        allAccepted = allAccepted && cameras.back().accepted;
    }
    // Without the float convention, whole numbers are taken to name pixel centres, so the
    // principal point moves by half a pixel: a cx of 320 becomes 320.5.
    if (!floatConvention) {
        for (CameraReading& camera : cameras) {
            camera.cx += 0.5f;
            camera.cy += 0.5f;
        }
    }

    const kv::Json& imu = (*scope)["imu"];
    if (imu.is_null()) kv::throwOptionMissingValue("imu");
    kv::Affine3x4 imuPose;
    bool imuRead = readPose(imu, imuPose);
    kv::ImuCalibration corrections;
    bool correctionsComplete = false;
    // The call stands to the left of && so that the corrections are read even when the pose was
    // refused.
    imuRead = readImuCorrections(imu, corrections, correctionsComplete) && imuRead;

    That& that = *that_;
    const std::size_t count = cameras.size();
    // All three lists get the same length and lose the cameras of an earlier load.
    // fillExternalStereoCalibrationData depends on this, as it checks one list's size before
    // indexing two.
    that.pinholeIntrinsics.assign(count, Intrinsics());
    that.fisheyeIntrinsics.assign(count, KBIntrinsics());
    that.extrinsics.assign(count, Extrinsics());
    for (std::size_t i = 0; i < count; ++i) {
        const CameraReading& c = cameras[i];
        that.pinholeIntrinsics[i] = Intrinsics::Identity(c.width, c.height);
        that.fisheyeIntrinsics[i].setKBIntrinsics(c.fx, c.fy, c.cx, c.cy, c.k[0], c.k[1], c.k[2], c.k[3],
                                                  c.width, c.height);
        that.extrinsics[i] = toExtrinsics(c.extrinsics);
    }
    if (correctionsComplete && allKnown(corrections)) {
        // A new object instead of a change in place, so copies of this calibration that share the
        // earlier corrections keep them.
        that.imuCalibration = std::make_shared<const kv::ImuCalibration>(corrections);
    }
    that.imuExtrinsics = toExtrinsics(kv::extrinsicsFromPose3x4(imuPose));
    return allAccepted && imuRead;
}

void VisualInertialCalibration::fillExternalStereoCalibrationData(Intrinsics intrinsics[2],
                                                                  KBIntrinsics kbIntrinsics[2],
                                                                  Extrinsics& secondCameraExtrinsics) const {
    const That& that = *that_;
    for (std::size_t i = 0; i < 2; ++i) {
        // Slots without a camera are overwritten with default values, so with one camera loaded
        // the caller's second entries do not keep what they held before.
        const bool present = i < that.pinholeIntrinsics.size();
        intrinsics[i] = present ? that.pinholeIntrinsics[i] : Intrinsics();
        kbIntrinsics[i] = present ? that.fisheyeIntrinsics[i] : KBIntrinsics();
    }
    secondCameraExtrinsics = that.extrinsics.size() > 1 ? that.extrinsics[1] : Extrinsics();
}

}  // namespace VL
