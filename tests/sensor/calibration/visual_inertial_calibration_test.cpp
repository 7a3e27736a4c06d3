/*
 * Writes small JSON calibration files and checks what VisualInertialCalibration stores, returns
 * and throws when it reads them. Two builders supply a valid camera block and a valid inertial
 * block, and most tests edit that text to break one thing before the fixture saves it in a
 * temporary home directory. A read ends in true, in false, or in a kv::exception for a mandatory
 * value that is missing or invalid. The object keeps its state between reads, so several tests
 * load a good file first and then check what a bad one leaves behind.
 */
#include "VL/VisualInertialCalibration.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <string>

#include "../../support/log_recorder.h"
#include "../../support/temporary_home.h"
#include "core/config/exception.h"
#include "sensor/calibration/visual_inertial_calibration_that.h"

namespace {

using VL::VisualInertialCalibration;

// A 4x4 matrix written row by row, so the translation sits at the end of each of the first three
// rows.
const char* const kIdentity16 = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]";

// Tests edit this text by searching for pieces such as 280, 640 or the whole fy entry, so changed
// numbers or spacing here break them. The extra text goes after the extrinsics and must bring its
// own leading comma.
std::string camera(const std::string& extra = "", const std::string& extrinsics = kIdentity16) {
    return "{\"intrinsics\": {\"fx\": 280, \"fy\": 281, \"cx\": 320, \"cy\": 240, \"k1\": 0.1, \"k2\": 0.01, "
           "\"k3\": 0.001, \"k4\": 0.0001}, \"width\": 640, \"height\": 480, \"extrinsics\": " +
           extrinsics + extra + "}";
}

// The values differ from one another where position matters, so a misplaced one shows up in the
// matrices. Other tests cut or replace parts of this text by exact match.
const char* const kCorrections =
    "\"scaleFactors_accel\": [1.01, 1.02, 1.03], \"scaleFactors_gyro\": [0.99, 0.98, 0.97],"
    "\"scaleFactorsCrossAxis_accel\": [1, 2, 3, 4, 5, 6], \"scaleFactorsCrossAxis_gyro\": [7, 8, 9, 10, 11, "
    "12],"
    "\"bias_accel\": [9.81, 0, 0], \"bias_gyro\": [0.1, 0, 0]";

// Gives a named member and not a whole object, so the caller adds the outer braces.
std::string imu(const std::string& body = kCorrections) {
    return std::string("\"imu\": {\"extrinsics\": ") + kIdentity16 + (body.empty() ? "" : ", " + body) + "}";
}

class CalibrationFile : public ::testing::Test {
  protected:
    // Writing twice under the same name replaces the file. The name is a parameter because the
    // device type can be taken from it.
    std::string write(const std::string& text, const std::string& name = "calibration.json") {
        const std::string path = home_.path() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    kv::test::TemporaryHome home_;
};

// Tests that read more than once call this afresh after each read, so they do not rely on the
// stored state staying at one address.
const VisualInertialCalibration::That& record(const VisualInertialCalibration& calibration) {
    return *calibration.that();
}

TEST_F(CalibrationFile, ReadsCamerasInertialUnitAndCorrections) {
    VisualInertialCalibration calibration;
    // The leading comment line and the trailing commas, one in an array and one in the outer
    // object, are deliberate: the reader has to accept them.
    const std::string text = "// written by the factory\n{\"cam_1\": " + camera() +
                             ", \"cam_2\": " + camera("", "[1,0,0,0.064, 0,1,0,0, 0,0,1,0, 0,0,0,1,]") +
                             ", " + imu() + ",}";
    ASSERT_TRUE(calibration.readFromJson(write(text)));
    const auto& that = record(calibration);
    ASSERT_EQ(that.fisheyeIntrinsics.size(), 2u);
    const VL::KBIntrinsics& kb = that.fisheyeIntrinsics[0];
    EXPECT_FLOAT_EQ(kb.getFx(), 280.0f);
    EXPECT_FLOAT_EQ(kb.getFy(), 281.0f);
    EXPECT_FLOAT_EQ(kb.getCx(), 320.5f);  // no metadata: whole-number pixel centres
    EXPECT_FLOAT_EQ(kb.getCy(), 240.5f);
    EXPECT_FLOAT_EQ(kb.getK4(), 0.0001f);
    EXPECT_EQ(kb.getWidth(), 640);
    EXPECT_EQ(kb.getHeight(), 480);
    // The pinhole intrinsics are the identity camera of the image size.
    const VL::Intrinsics& pinhole = that.pinholeIntrinsics[0];
    EXPECT_EQ(pinhole.width, 640);
    EXPECT_EQ(pinhole.fx, 1.0f);
    EXPECT_EQ(pinhole.cx, 0.0f);
    EXPECT_EQ(that.extrinsics[0].getQw(), 1.0f);

    ASSERT_TRUE(that.imuCalibration);
    const kv::ImuCalibration& c = *that.imuCalibration;
    // Column-major: (row 0, column 1) = c0, (0, 2) = c1, (1, 0) = c2, (1, 2) = c3, (2, 0) = c4, (2, 1) = c5.
    const double expectedAccel[9] = {1.01, 3, 5, 1, 1.02, 6, 2, 4, 1.03};
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(c.accelerometerMatrix[i], expectedAccel[i]) << i;
    // Index 3 is row 0, column 1, so it holds the first cross-axis value, 7. Index 4 is the middle
    // of the diagonal.
    EXPECT_DOUBLE_EQ(c.gyroscopeMatrix[3], 7.0);
    EXPECT_DOUBLE_EQ(c.gyroscopeMatrix[4], 0.98);
    // The accelerometer bias is divided by 9.81 and keeps its sign, while the gyroscope bias keeps
    // its size and changes sign.
    EXPECT_DOUBLE_EQ(c.accelerometerBias[0], 1.0);
    EXPECT_DOUBLE_EQ(c.gyroscopeBias[0], -0.1);

    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics second;
    // The two-element arrays take one entry per camera. Only the second camera's pose is handed
    // out, here its 0.064 shift in x.
    calibration.fillExternalStereoCalibrationData(pinholes, fisheyes, second);
    EXPECT_FLOAT_EQ(fisheyes[1].getFx(), 280.0f);
    EXPECT_EQ(pinholes[1].height, 480);
    EXPECT_FLOAT_EQ(second.getTx(), 0.064f);
}

// CAM in the text stands for a full camera block and is filled in by the test.
struct CameraCountCase {
    const char* cameras;
    std::size_t expectedCount;
    bool expectedResult;
};

// Reading starts at cam_1 and stops at the first number that is absent, so cam_3 after a gap,
// cam_0, and cam_2 without cam_1 are all passed over without an error.
TEST_F(CalibrationFile, CamerasAreNumberedFromOneWithoutGaps) {
    const std::string c = camera();
    const CameraCountCase cases[] = {
        {"\"cam_1\": CAM, \"cam_3\": CAM,", 1, true},
        {"\"cam_0\": CAM, \"cam_1\": CAM,", 1, true},
        {"\"cam_2\": CAM,", 0, true},  // no cameras: the inertial part decides
        {"", 0, true},
    };
    for (const CameraCountCase& k : cases) {
        std::string cameras = k.cameras;
        // This ends because the inserted block does not itself contain CAM in capitals.
        for (std::size_t at; (at = cameras.find("CAM")) != std::string::npos;) cameras.replace(at, 3, c);
        VisualInertialCalibration calibration;
        EXPECT_EQ(calibration.readFromJson(write("{" + cameras + imu() + "}")), k.expectedResult)
            << k.cameras;
        EXPECT_EQ(record(calibration).fisheyeIntrinsics.size(), k.expectedCount) << k.cameras;
    }
}

TEST_F(CalibrationFile, NumberAndTextReadings) {
    // Puts another JSON value in place of the focal length 280 and returns what was stored for it.
    // An exception from the read passes through to the caller, which the last case needs.
    const auto fxOf = [&](const std::string& fx) {
        VisualInertialCalibration calibration;
        std::string cam = camera();
        cam.replace(cam.find("280"), 3, fx);
        calibration.readFromJson(write("{\"cam_1\": " + cam + ", " + imu() + "}"));
        return record(calibration).fisheyeIntrinsics.at(0).getFx();
    };
    // Quoted NaN is a number in either spelling. A boolean or an array reads as 0, and other text
    // throws.
    EXPECT_TRUE(std::isnan(fxOf("\"NaN\"")));
    EXPECT_TRUE(std::isnan(fxOf("\"nan\"")));
    EXPECT_EQ(fxOf("true"), 0.0f);
    EXPECT_EQ(fxOf("[1, 2]"), 0.0f);
    try {
        fxOf("\"fast\"");
        FAIL() << "a text focal length was accepted";
    } catch (const kv::exception& e) {
        // The message names both the key and the refused text.
        EXPECT_STREQ(e.what(),
                     "OptionInvalidValueException: The value for option key `fx' is invalid (fast)");
    }
}

TEST_F(CalibrationFile, MissingMandatoryKeysThrowAndLeaveTheCalibrationAsItWas) {
    VisualInertialCalibration calibration;
    // A good read comes first, so that every failing read has something it could spoil.
    ASSERT_TRUE(calibration.readFromJson(write("{\"cam_1\": " + camera() + ", " + imu() + "}")));
    struct Case {
        std::string text;
        const char* message;
    };
    std::string noFy = camera();
    // The 11 characters cover the key, its value, the comma and the space, so the remaining text
    // is still valid JSON.
    noFy.erase(noFy.find("\"fy\": 281, "), 11);
    // A key that is present but null counts as missing, even where leaving it out would be fine,
    // as with stereoCalibration. In the same way a file may lack metadata, but metadata that is
    // there must name the pixel convention.
    const Case cases[] = {
        {"{\"cam_1\": " + camera() + "}",
         "OptionMissingValueException: Providing a value for option key `imu' is mandatory."},
        {"{\"cam_1\": " + noFy + ", " + imu() + "}",
         "OptionMissingValueException: Providing a value for option key `fy' is mandatory."},
        {"{\"cam_1\": null, " + imu() + "}",
         "OptionMissingValueException: Providing a value for option key `cam_1' is mandatory."},
        {"{\"metadata\": {}, \"cam_1\": " + camera() + ", " + imu() + "}",
         "OptionMissingValueException: Providing a value for option key `pixel_coordinates_convention' is "
         "mandatory."},
        {"{\"stereoCalibration\": null}",
         "OptionMissingValueException: Providing a value for option key `stereoCalibration' is mandatory."},
        {"{\"cam_1\": " + camera() + ", \"imu\": {}}",
         "OptionMissingValueException: Providing a value for option key `extrinsics' is mandatory."},
        {"{\"metadata\": {\"pixel_coordinates_convention\": 3}, " + imu() + "}",
         "OptionInvalidValueException: The value for option key `pixel_coordinates_convention' is invalid "
         "()"},
    };
    for (const Case& k : cases) {
        try {
            calibration.readFromJson(write(k.text));
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << k.text;
        } catch (const kv::exception& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
        ASSERT_EQ(record(calibration).fisheyeIntrinsics.size(), 1u);
        EXPECT_FLOAT_EQ(record(calibration).fisheyeIntrinsics[0].getFx(), 280.0f);
    }
}

TEST_F(CalibrationFile, UnreadableOrUnparsableFilesReturnFalseAndKeepThePreviousCalibration) {
    VisualInertialCalibration calibration;
    ASSERT_TRUE(calibration.readFromJson(write("{\"cam_1\": " + camera() + ", " + imu() + "}")));
    // Recording starts after the good read, so the lines come from the failing reads alone.
    kv::test::LogRecorder log;
    EXPECT_FALSE(calibration.readFromJson(home_.path() + "/absent.json"));
    ASSERT_FALSE(log.lines().empty());
    // The last line has to be checked before the next read, which may log more.
    EXPECT_NE(log.lines().back().find(home_.path() + "/absent.json cannot be read"), std::string::npos);
    // The first text is cut off in the middle. The second is valid JSON but has an array, not an
    // object, at the top.
    EXPECT_FALSE(calibration.readFromJson(write("{\"cam_1\": ")));
    EXPECT_FALSE(calibration.readFromJson(write("[1, 2]")));
    EXPECT_EQ(record(calibration).fisheyeIntrinsics.size(), 1u);
    EXPECT_EQ(record(calibration).extrinsics[0].getQw(), 1.0f);
}

TEST_F(CalibrationFile, PixelConventionAndDeviceType) {
    // The file says cx = 320. Whole-number pixel centres add 0.5, and the float convention leaves
    // the value alone.
    const auto cxOf = [&](const std::string& metadata) {
        VisualInertialCalibration calibration;
        calibration.readFromJson(write("{" + metadata + "\"cam_1\": " + camera() + ", " + imu() + "}"));
        return record(calibration).fisheyeIntrinsics.at(0).getCx();
    };
    EXPECT_FLOAT_EQ(cxOf(""), 320.5f);
    EXPECT_FLOAT_EQ(cxOf("\"metadata\": {\"pixel_coordinates_convention\": \"Float\"},"), 320.0f);
    EXPECT_FLOAT_EQ(cxOf("\"metadata\": {\"pixel_coordinates_convention\": \"integer\"},"), 320.5f);

    // Device type 0 needs every camera's image size; the type comes from the metadata or, when
    // that leaves it unknown, from the file's name.
    std::string noWidth = camera();
    // Removes the width entry with its comma and space, 14 characters, and leaves the height in
    // place.
    noWidth.erase(noWidth.find("\"width\": 640, "), 14);
    const std::string text = "{\"cam_1\": " + noWidth + ", " + imu() + "}";
    VisualInertialCalibration calibration;
    // For this file name the missing width is filled with the default 640 and the read succeeds.
    EXPECT_TRUE(calibration.readFromJson(write(text, "lunesse-1.json")));
    EXPECT_EQ(record(calibration).fisheyeIntrinsics[0].getWidth(), 640);
    // The name alone now makes the size mandatory. Although the read fails, the camera is stored
    // with width 0, unlike a file that cannot be parsed, which leaves the old state.
    EXPECT_FALSE(calibration.readFromJson(write(text, "ZBL-7.json")));
    EXPECT_EQ(record(calibration).fisheyeIntrinsics[0].getWidth(), 0);
    const std::string zbl =
        "{\"metadata\": {\"pixel_coordinates_convention\": \"float\", \"device_type\": \"ZBL\"}, "
        "\"cam_1\": " +
        noWidth + ", " + imu() + "}";
    // The metadata's type comes before the name: under this same name the earlier file was
    // accepted.
    EXPECT_FALSE(calibration.readFromJson(write(zbl, "lunesse-1.json")));
}

TEST_F(CalibrationFile, ImageSizesNoCameraHasAreRefused) {
    // 1e12 and -1e300 do not fit a 32-bit int, and C++ leaves such a conversion undefined, so the
    // range has to be checked on the floating-point value first. The two large sizes are refused,
    // yet the camera is still stored, with width 0.
    for (const char* size : {"1e12", "65536", "-1e300"}) {
        std::string cam = camera();
        cam.replace(cam.find("640"), 3, size);
        VisualInertialCalibration calibration;
        const bool refused = std::string(size) != "-1e300";
        EXPECT_EQ(calibration.readFromJson(write("{\"cam_1\": " + cam + ", " + imu() + "}")), !refused)
            << size;
        // Below 1 counts as missing: the default width.
        EXPECT_EQ(record(calibration).fisheyeIntrinsics.at(0).getWidth(), refused ? 0 : 640) << size;
    }
}

TEST_F(CalibrationFile, ExtrinsicsCountsAndOffsets) {
    VisualInertialCalibration calibration;
    // Only the first three rows of the matrix are given. Twelve values are not accepted in place
    // of sixteen: the read returns false, and the camera's pose is stored as NaN.
    const std::string twelve =
        "{\"intrinsics\": {\"fx\": 1, \"fy\": 1, \"cx\": 1, \"cy\": 1, \"k1\": 0, \"k2\": 0, "
        "\"k3\": 0, \"k4\": 0}, \"extrinsics\": [1,0,0,0, 0,1,0,0, 0,0,1,0]}";
    EXPECT_FALSE(calibration.readFromJson(write("{\"cam_1\": " + twelve + ", " + imu() + "}")));
    EXPECT_TRUE(std::isnan(record(calibration).extrinsics.at(0).getQw()));

    // The offsets turn the pose into Q * pose with Q = Rz(az) Ry(ay) Rx(ax).
    const double ax = 0.1, ay = -0.2, az = 0.3;
    // Three angles in radians come first, then three shifts.
    const std::string offsets = ", \"extrinsicsOffsets\": [0.1, -0.2, 0.3, 0.01, 0.02, 0.03]";
    // The 0.5 shift in x makes it visible that the offset rotation also turns the old translation.
    const std::string cam = camera(offsets, "[1,0,0,0.5, 0,1,0,0, 0,0,1,0, 0,0,0,1]");
    ASSERT_TRUE(calibration.readFromJson(write("{\"cam_1\": " + cam + ", " + imu() + "}")));
    const Eigen::Matrix3d q =
        (Eigen::AngleAxisd(az, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ay, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(ax, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    // The old translation is rotated first and the offset added afterwards, which gives about
    // (0.478, 0.165, 0.129).
    const Eigen::Vector3d t = q * Eigen::Vector3d(0.5, 0, 0) + Eigen::Vector3d(0.01, 0.02, 0.03);
    const Eigen::Quaterniond expected(q);
    const VL::Extrinsics& e = record(calibration).extrinsics[0];
    EXPECT_NEAR(e.getTx(), t.x(), 1e-6);
    EXPECT_NEAR(e.getTy(), t.y(), 1e-6);
    EXPECT_NEAR(e.getTz(), t.z(), 1e-6);
    // A quaternion and its negative describe the same rotation, so the signs are aligned before
    // the parts are compared.
    const double sign = expected.w() * e.getQw() < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * e.getQx(), expected.x(), 1e-6);
    EXPECT_NEAR(sign * e.getQy(), expected.y(), 1e-6);
    EXPECT_NEAR(sign * e.getQz(), expected.z(), 1e-6);
    EXPECT_NEAR(sign * e.getQw(), expected.w(), 1e-6);
}

TEST_F(CalibrationFile, InertialCorrectionsAreReplacedOnlyWhenComplete) {
    VisualInertialCalibration calibration;
    ASSERT_TRUE(calibration.readFromJson(write("{" + imu() + "}")));
    // The checks after each later read compare against these corrections.
    const auto first = record(calibration).imuCalibration;
    ASSERT_TRUE(first);

    // A missing correction keeps the previous ones and still counts as read.
    std::string partial = kCorrections;
    // The trailing comma goes with the entry, which keeps the rest valid. The literal must match
    // kCorrections exactly.
    partial.erase(partial.find("\"scaleFactors_gyro\""),
                  std::string("\"scaleFactors_gyro\": [0.99, 0.98, 0.97],").size());
    EXPECT_TRUE(calibration.readFromJson(write("{" + imu(partial) + "}")));
    EXPECT_EQ(record(calibration).imuCalibration, first);

    // A wrong count keeps them too, and fails.
    std::string shortBias = kCorrections;
    // Only the gyroscope bias has this text; the accelerometer's starts with 9.81.
    shortBias.replace(shortBias.find("[0.1, 0, 0]"), 11, "[0.1, 0]");
    EXPECT_FALSE(calibration.readFromJson(write("{" + imu(shortBias) + "}")));
    EXPECT_EQ(record(calibration).imuCalibration, first);

    // A NaN correction is not complete.
    std::string nanBias = kCorrections;
    // The quoted nan reads as a number, so the count of three is right and the read returns true,
    // but the set is not taken over.
    nanBias.replace(nanBias.find("[0.1, 0, 0]"), 11, "[\"nan\", 0, 0]");
    EXPECT_TRUE(calibration.readFromJson(write("{" + imu(nanBias) + "}")));
    EXPECT_EQ(record(calibration).imuCalibration, first);

    // Copies share the corrections.
    const VisualInertialCalibration copy(calibration);
    EXPECT_EQ(record(copy).imuCalibration, first);
    // Assignment has to share them as well as the copy constructor.
    VisualInertialCalibration assigned;
    assigned = calibration;
    EXPECT_EQ(record(assigned).imuCalibration, first);
}

TEST_F(CalibrationFile, StereoCalibrationScopeAndFewerThanTwoCameras) {
    VisualInertialCalibration calibration;
    // When stereoCalibration is present, cameras and inertial data are read from inside it. The
    // outer cam_1 is just a 5 and would not do as a camera, so the success shows that it is
    // ignored.
    ASSERT_TRUE(calibration.readFromJson(
        write("{\"cam_1\": 5, \"stereoCalibration\": {\"deviceSerial\": \"X1\", \"cam_1\": " + camera() +
              ", " + imu() + "}}")));
    EXPECT_EQ(record(calibration).fisheyeIntrinsics.size(), 1u);

    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics second;
    // Real values go in first, so the NaN at the end must come from the fill call.
    second.setExtrinsics(1, 2, 3, 0, 0, 0, 1);
    calibration.fillExternalStereoCalibrationData(pinholes, fisheyes, second);
    EXPECT_FLOAT_EQ(fisheyes[0].getFx(), 280.0f);
    // With a single camera the first slot is filled, and the missing second one is marked by NaN
    // in both its intrinsics and its pose.
    EXPECT_TRUE(std::isnan(fisheyes[1].getFx()));
    EXPECT_TRUE(std::isnan(second.getTx()));
}

}  // namespace
