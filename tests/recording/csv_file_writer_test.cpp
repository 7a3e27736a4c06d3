/*
 * Writes poses, matrices, vectors and inertial states through VL::CSVFileWriter, then reads the
 * files back and compares their text or the numbers in them. A test starts a file, hands over rows
 * and calls finalizeWriting, or destroys the writer, before it reads, because rows may still be
 * queued until then. The mode given to the constructor decides what a camera pose turns into:
 * matrix values, Euler angles with a translation, or nothing. Rotations are checked against Eigen
 * as an independent reference.
 */
#include "VL/CSVFileWriter.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_recorder.h"
#include "../support/temporary_home.h"
#include "VL/PoseAndOpticalInertialState.h"
#include "core/math/nan.h"
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"

namespace {

// Returns the rows without their newlines. A file that cannot be opened gives an empty list, so
// callers check the size before they index.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Reads the file in one piece, newlines included, so that a missing or extra line end fails the
// comparison too.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CsvWriter : public ::testing::Test {
  protected:
    std::string file(const char* name) const { return home_.path() + "/" + name; }
    kv::test::TemporaryHome home_;
};

// Copies element by element through (row, column) access, so the storage order of the two matrix
// types does not matter. The bottom row stays 0 0 0 1 from the identity.
VL::Matrix4 poseFromEigen(const Eigen::Matrix3f& r, const Eigen::Vector3f& t) {
    VL::Matrix4 m = VL::Matrix4::identity();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) m.atRowCol(row, column) = r(row, column);
        m.atRowCol(row, 3) = t[row];
    }
    return m;
}

TEST_F(CsvWriter, MatrixAndVectorRowsPrintSeventeenDigits) {
    VL::CSVFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(file("rows.csv").c_str()));
    EXPECT_EQ(std::string(writer.path()), file("rows.csv"));
    VL::Matrix4 skewed = VL::Matrix4::identity();
    skewed.atRowCol(3, 0) = 5.0f;  // the pose row reduces to its 3 x 4 part
    writer.writeCameraPose(skewed, 1.5);
    VL::Matrix4 m = VL::Matrix4::identity();
    // 0.1f has no exact binary form; widened to double and printed with 17 digits it reads
    // 0.10000000149011612, the text expected below.
    m.atRowCol(0, 1) = 0.1f;
    writer.writeMatrix4(m, 2.0);
    writer.writeVector3f(VL::Vector3<float>{0.1f, -2.0f, 3.25f}, 3.0);
    // Against printf's "%.17g", the stream's precision 17: awkward values, NaN and infinities.
    const float awkward[] = {
        1e-30f, -3.4028235e38f, 123456.789f, std::nanf(""), -std::numeric_limits<float>::infinity(), 5e-45f,
        0.3f};
    std::string expectedVector;
    for (float value : awkward) {
        // Doubles near 1e17 lie 16 apart, so 1e17 + 3.0 rounds to 1e17 and prints as "1e+17": the
        // time column is tested in exponent form as well.
        writer.writeVector3f(VL::Vector3<float>{value, value, value}, 1e17 + 3.0);
        char line[256];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g\n", 1e17 + 3.0, double(value),
                      double(value), double(value));
        expectedVector += line;
    }
    writer.finalizeWriting();
    EXPECT_EQ(contents(file("rows.csv")),
              "1.5,1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1\n"
              "2,1,0.10000000149011612,0,0,0,1,0,0,0,0,1,0,0,0,0,1\n"
              "3,0.10000000149011612,-2,3.25\n" +
                  expectedVector);
}

TEST_F(CsvWriter, EulerRowsAgreeWithEigen) {
    VL::CSVFileWriter writer(VL::CSVFileWriter::EulerAnglesAndTranslation);
    ASSERT_TRUE(writer.startWritingToFile(file("euler.csv").c_str()));
    writer.writeCameraPose(poseFromEigen(Eigen::Matrix3f::Identity(), Eigen::Vector3f(1, 2, 3)), 0.5);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f);
    std::vector<Eigen::Matrix3f> rotations;
    for (int i = 0; i < 20; ++i) {
        // The Y angle is halved to stay within -1.5 to 1.5, short of a quarter turn (about 1.571).
        // At a quarter turn X and Z would no longer be determined separately.
        const Eigen::Matrix3f r = (Eigen::AngleAxisf(angle(random), Eigen::Vector3f::UnitZ()) *
                                   Eigen::AngleAxisf(angle(random) / 2.0f, Eigen::Vector3f::UnitY()) *
                                   Eigen::AngleAxisf(angle(random), Eigen::Vector3f::UnitX()))
                                      .toRotationMatrix();
        rotations.push_back(r);
        writer.writeCameraPose(poseFromEigen(r, Eigen::Vector3f::Zero()), i);
    }
    writer.finalizeWriting();
    const std::vector<std::string> rows = lines(file("euler.csv"));
    ASSERT_EQ(rows.size(), 21u);
    {
        // Zero angles (Y comes out as atan2(-0, 1), printed "-0"), then the translation.
        double t, x, y, z, tx, ty, tz;
        // The spaces in the format match only white space, so the count of 7 also shows that Euler
        // rows are not separated by commas: a comma would stop the scan after the first number.
        ASSERT_EQ(std::sscanf(rows[0].c_str(), "%lf %lf %lf %lf %lf %lf %lf", &t, &x, &y, &z, &tx, &ty, &tz),
                  7);
        EXPECT_EQ(t, 0.5);
        EXPECT_TRUE(x == 0.0 && y == 0.0 && z == 0.0);
        EXPECT_TRUE(tx == 1.0 && ty == 2.0 && tz == 3.0);
    }
    for (int i = 0; i < 20; ++i) {
        double t, x, y, z;
        // Row 0 is the identity pose written first, so rotation i is found in row i + 1.
        ASSERT_EQ(std::sscanf(rows[i + 1].c_str(), "%lf %lf %lf %lf", &t, &x, &y, &z), 4);
        // The angles rebuild the rotation: compare rotations, which is free of the angle-wrap ambiguity.
        const Eigen::Matrix3d rebuilt =
            (Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        EXPECT_LT((rebuilt - rotations[i].cast<double>()).cwiseAbs().maxCoeff(), 1e-5) << i;
        // Eigen returns the angles in the order Z, Y, X and may pick another triple for the same
        // rotation. The single angles are therefore compared only where its Z agrees with the one
        // in the file.
        const Eigen::Vector3f eigenAngles = rotations[i].eulerAngles(2, 1, 0);
        if (std::abs(eigenAngles[0] - z) < 1e-3) {
            EXPECT_NEAR(eigenAngles[1], y, 1e-4);
            EXPECT_NEAR(eigenAngles[2], x, 1e-4);
        }
    }
}

TEST_F(CsvWriter, VisualInertialLogHeaderAndRows) {
    VL::CSVFileWriter writer(VL::CSVFileWriter::VisualInertialStates);
    ASSERT_TRUE(writer.startWritingToFile(file("vi.csv").c_str()));
    writer.writeCameraPose(VL::Matrix4::identity(), 1.0);  // no pose rows in this log

    VL::PoseAndOpticalInertialState state;
    VL::PoseAndOpticalInertialState::That& s = *state.that();
    s.timestamp = 1234.5678901234567;
    const Eigen::Quaternionf q =
        Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()));
    const Eigen::Matrix3f r = q.toRotationMatrix();
    for (int column = 0; column < 3; ++column) {
        // The first nine values hold the rotation column by column and the next three the
        // translation: r(1, 0) goes to index 1, r(0, 2) to index 6.
        for (int row = 0; row < 3; ++row) s.worldFromDevice[column * 3 + row] = r(row, column);
    }
    s.worldFromDevice[9] = 0.1;
    s.worldFromDevice[10] = 0.2;
    s.worldFromDevice[11] = 0.3;
    // The 24 values all differ (state[0] is 1, state[7] is 2), so two swapped columns cannot go
    // unnoticed.
    for (int i = 0; i < 24; ++i) s.state[i] = 1.0 + i / 7.0;
    VL::writeOpticalInertialState(writer, state);
    VL::writeOpticalInertialState(writer, VL::PoseAndOpticalInertialState());
    writer.finalizeWriting();

    const std::vector<std::string> rows = lines(file("vi.csv"));
    // Three header lines and two states; the camera pose handed over first has left no row.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0],
              "#{ \"dataFormat\": "
              "\"VisualInertial_Pose_Velocity_Biases_Gravity_ImuRotation_AccelScale_Latency_Confidence\", "
              "\"worldFromDevice\": \"standingTqWorldFromTqDriverRef\", \"source\": \"Pharion\", "
              "\"KVSV_version\": 1 }");
    EXPECT_EQ(
        rows[1],
        "#\"timestampInSeconds\", \"worldFromDevice.translation\",,, \"worldFromDevice.quaternion\",,,, "
        "\"linearVelocityOfDeviceInWorld\",,, \"angularVelocityOfDeviceInWorld\",,, "
        "\"gyroBiasesRadPerSec\",,, "
        "\"accelBiasesMetersPerSecSqr\",,, \"gravityInWorldInMetersPerSecSqr\",,, "
        "\"realImuFromPrecalibratedImu.quaternion\",,,, \"accelScaleFactor\",,, \"latencyInSeconds\", "
        "\"confidence\"");
    EXPECT_EQ(rows[2],
              "#\"ts\", \"tx\", \"ty\", \"tz\", \"qw\", \"qx\", \"qy\", \"qz\", \"vx\", \"vy\", \"vz\", "
              "\"wx\", \"wy\", "
              "\"wz\", \"bg_x\", \"bg_y\", \"bg_z\", \"ba_x\", \"ba_y\", \"ba_z\", \"gx\", \"gy\", \"gz\", "
              "\"imu_qw\", "
              "\"imu_qx\", \"imu_qy\", \"imu_qz\", \"accel_scale_x\", \"accel_scale_y\", \"accel_scale_z\", "
              "\"latency\", "
              "\"confidence\"");

    // The reference row: the state block is v, w, g, bg, ba, scale, q(x y z w), latency,
    // confidence; the columns put the biases before gravity and the quaternion's w first.
    const double* v = s.state;
    char expected[2048];
    // The translation is stored as double but is expected to pass through float: 0.1f prints as
    // 0.100000001 with nine digits, where the double 0.1 would print as 0.1. The time has 16
    // digits, gravity 12 and the other columns 9. The four zeros only hold the places of the pose
    // quaternion.
    std::snprintf(
        expected, sizeof expected,
        "%.16g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,"
        "%.9g,%.12g,%.12g,%.12g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g",
        s.timestamp, 0.1f + 0.0, 0.2f + 0.0, 0.3f + 0.0, 0.0, 0.0, 0.0, 0.0, v[0], v[1], v[2], v[3], v[4],
        v[5], v[9], v[10], v[11], v[12], v[13], v[14], v[6], v[7], v[8], v[21], v[18], v[19], v[20], v[15],
        v[16], v[17], v[22], v[23]);
    // Compare everything but the pose quaternion, which is checked against Eigen below.
    std::vector<std::string> got, want;
    // A field is added before each read and the loop ends when a read reaches the end of the text.
    // A trailing comma would thus give an extra empty field and fail the count of 32.
    for (std::stringstream in(rows[3]); in.good();) got.emplace_back(), std::getline(in, got.back(), ',');
    for (std::stringstream in(expected); in.good();) want.emplace_back(), std::getline(in, want.back(), ',');
    ASSERT_EQ(got.size(), 32u);
    ASSERT_EQ(want.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        if (i >= 4 && i <= 7) continue;
        EXPECT_EQ(got[i], want[i]) << "column " << i + 1;
    }
    // q and -q are the same rotation. If w in the file has the opposite sign to Eigen's, all four
    // parts are flipped before they are compared.
    const double sign = std::stod(got[4]) * q.w() < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * std::stod(got[4]), q.w(), 1e-6);
    EXPECT_NEAR(sign * std::stod(got[5]), q.x(), 1e-6);
    EXPECT_NEAR(sign * std::stod(got[6]), q.y(), 1e-6);
    EXPECT_NEAR(sign * std::stod(got[7]), q.z(), 1e-6);

    // The default state: every value is the library's unknown, which glibc prints as "-nan".
    std::string nanRow = "-nan";
    for (int i = 1; i < 32; ++i) nanRow += ",-nan";
    EXPECT_EQ(rows[4], nanRow);
}

TEST_F(CsvWriter, FilesThatCannotBeOpenedAndRowsWithoutAFile) {
    kv::test::LogRecorder log;
    VL::CSVFileWriter writer;
    writer.writeMatrix4(VL::Matrix4::identity(), 1.0);  // no file yet: dropped
    EXPECT_FALSE(writer.startWritingToFile(file("no/such/folder/x.csv").c_str()));
    int errors = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("Could not open the CSV file " + file("no/such/folder/x.csv")) != std::string::npos)
            ++errors;
    }
    EXPECT_EQ(errors, 1);
    writer.writeMatrix4(VL::Matrix4::identity(), 2.0);
    // A failed start leaves the writer usable. The file holds only the row for time 3, so the rows
    // for times 1 and 2 were dropped and not kept for the next file.
    ASSERT_TRUE(writer.startWritingToFile(file("later.csv").c_str()));
    writer.writeVector3f(VL::Vector3<float>{1, 2, 3}, 3.0);
    writer.finalizeWriting();
    EXPECT_EQ(contents(file("later.csv")), "3,1,2,3\n");
}

TEST_F(CsvWriter, StartingASecondFileCompletesTheFirst) {
    VL::CSVFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(file("first.csv").c_str()));
    // The row number serves as the time, so the last row, "499,1,2,3", shows that the tail of the
    // first file arrived before the writer moved on to the second.
    for (int i = 0; i < 500; ++i) writer.writeVector3f(VL::Vector3<float>{1, 2, 3}, i);
    ASSERT_TRUE(writer.startWritingToFile(file("second.csv").c_str()));
    writer.writeVector3f(VL::Vector3<float>{4, 5, 6}, 7.0);
    writer.finalizeWriting();
    const std::vector<std::string> first = lines(file("first.csv"));
    ASSERT_EQ(first.size(), 500u);
    EXPECT_EQ(first.back(), "499,1,2,3");
    EXPECT_EQ(contents(file("second.csv")), "7,4,5,6\n");
}

TEST_F(CsvWriter, DestroyingTheWriterWritesQueuedRows) {
    {
        // There is no finalizeWriting here: the end of this scope destroys the writer, and that
        // alone must bring all 200 rows to disk before the file is read.
        VL::CSVFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(file("drained.csv").c_str()));
        for (int i = 0; i < 200; ++i) writer.writeVector3f(VL::Vector3<float>{0, 0, 0}, i);
    }
    EXPECT_EQ(lines(file("drained.csv")).size(), 200u);
}

}  // namespace
