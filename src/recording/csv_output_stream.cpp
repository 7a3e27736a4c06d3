/*
 * Turns timestamped poses, matrices, vectors and visual-inertial states into text rows of one
 * file. The output format is applied first, because both the header and the pose rows depend on
 * internalFormat; then the file is opened, rows are added and it is closed. Pose, matrix and
 * vector rows are assembled in a local string and end in writeLine, which flushes each of them.
 * Visual-inertial rows are formatted in one call and inserted directly, without that flush.
 */
#include "recording/csv_output_stream.h"

#include <charconv>

#include "core/files/format_string.h"
#include "core/math/rotation.h"
#include "core/math/small_svd.h"

namespace kv {

namespace {

// A number without a case, such as the initial -1, gives "unknown", so the header line stays well
// formed.
const char* frameName(std::int32_t number) {
    switch (number) {
        case 0:
            return "kvWorldFromKvRawRefCamera";
        case 1:
            return "kvWorldFromKvRectifiedRefCamera";
        case 2:
            return "standingTqWorldFromTqDriverRef";
        default:
            return "unknown";
    }
}

const char* sourceName(std::int32_t number) {
    switch (number) {
        case 0:
            return "VisualInertialTracker";
        case 1:
            return "SyntheticPharion";
        case 2:
            return "Pharion";
        default:
            return "unknown";
    }
}

struct ColumnGroup {
    const char* caption;
    int columns;
};

const ColumnGroup kColumnGroups[] = {
    {"timestampInSeconds", 1},
    {"worldFromDevice.translation", 3},
    {"worldFromDevice.quaternion", 4},
    {"linearVelocityOfDeviceInWorld", 3},
    {"angularVelocityOfDeviceInWorld", 3},
    {"gyroBiasesRadPerSec", 3},
    {"accelBiasesMetersPerSecSqr", 3},
    {"gravityInWorldInMetersPerSecSqr", 3},
    {"realImuFromPrecalibratedImu.quaternion", 4},
    {"accelScaleFactor", 3},
    {"latencyInSeconds", 1},
    {"confidence", 1},
};

// One name per column. These 32 names, the column counts in kColumnGroups (which also add up to
// 32) and the argument order in writeOpticalInertialStateRow describe the same row, so a change to
// one needs the same change in the other two.
const char* const kShortNames[] = {
    "ts",
    "tx",
    "ty",
    "tz",
    "qw",
    "qx",
    "qy",
    "qz",
    "vx",
    "vy",
    "vz",
    "wx",
    "wy",
    "wz",
    "bg_x",
    "bg_y",
    "bg_z",
    "ba_x",
    "ba_y",
    "ba_z",
    "gx",
    "gy",
    "gz",
    "imu_qw",
    "imu_qx",
    "imu_qy",
    "imu_qz",
    "accel_scale_x",
    "accel_scale_y",
    "accel_scale_z",
    "latency",
    "confidence",
};

// Numbers as the stream's precision 17 in default notation writes them (printf's "%.17g"), through
// std::to_chars, which gives the same bytes several times faster than the stream's own formatting.
void appendNumber(std::string& line, double value) {
    // The longest result takes 24 characters (sign, 17 digits, point and a five-character
    // exponent, as in e-308), so the conversion cannot run out of room. to_chars writes no
    // terminating zero, hence the append up to end.ptr.
    char text[32];
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    line.append(text, end.ptr);
}

// The 16 elements row by row, each after a comma; the bottom row as 0, 0, 0, 1 when asked.
void appendElements(std::string& line, const VL::Matrix4& m, bool affineOnly) {
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            float value = m.atRowCol(row, column);
            // Replaces whatever the matrix holds in its bottom row, so a pose row ends in exact 0,
            // 0, 0, 1.
            if (affineOnly && row == 3) value = column == 3 ? 1.0f : 0.0f;
            // The comma comes before each element because the caller has already put the timestamp
            // at the start of the line.
            line += ',';
            appendNumber(line, static_cast<double>(value));
        }
    }
}

}  // namespace

// Has to run before writeHeader, which reads all three fields. Format 42 selects the
// visual-inertial log (3) and its two header names; 1 stays 1, and any other value, such as 7,
// falls back to matrix rows (0).
void CSVOutputStream::applyOutputFormat(std::int32_t outputFormat) {
    if (outputFormat == 42) {
        internalFormat = 3;
        frameNumber = 2;
        sourceNumber = 2;
    } else {
        internalFormat = outputFormat == 1 ? 1 : 0;
        frameNumber = -1;
        sourceNumber = -1;
    }
}

// Formats 0 and 1 get no header, so their first row is the first line of the file. When opening
// fails, the failbit turns the insertions below into no-ops and the result is false.
bool CSVOutputStream::writeHeader(const std::string& path) {
    file.open(path, std::ios::out | std::ios::trunc);
    if (file.is_open()) {
        file.clear();
    } else {
        file.setstate(std::ios::failbit);
    }
    file.precision(17);
    if (internalFormat == 3) {
        file << "#{ \"dataFormat\": "
             << "\"VisualInertial_Pose_Velocity_Biases_Gravity_ImuRotation_AccelScale_Latency_Confidence\", "
             << "\"worldFromDevice\": \"" << frameName(frameNumber) << "\", \"source\": \""
             << sourceName(sourceNumber) << "\", \"KVSV_version\": 1 }" << std::endl;
        // Header lines begin with '#', which sets them apart from the number rows.
        file << '#';
        const std::size_t groupCount = sizeof kColumnGroups / sizeof kColumnGroups[0];
        for (std::size_t i = 0; i < groupCount; ++i) {
            file << '"' << kColumnGroups[i].caption << '"';
            // A caption is followed by as many commas as its group has columns, which puts the
            // next caption at its own first column: the translation caption gets 3 commas, so the
            // quaternion caption starts at the column named "qw". The last group needs none.
            if (i + 1 < groupCount)
                file << std::string(static_cast<std::size_t>(kColumnGroups[i].columns), ',') << ' ';
        }
        file << std::endl;
        file << '#';
        for (std::size_t i = 0; i < sizeof kShortNames / sizeof kShortNames[0]; ++i) {
            if (i > 0) file << ", ";
            file << '"' << kShortNames[i] << '"';
        }
        file << std::endl;
    }
    return file.is_open();
}

void CSVOutputStream::close() {
    if (!file.is_open()) return;
    file.close();
    if (file.fail()) file.setstate(std::ios::failbit);
}

void CSVOutputStream::writeLine(std::string& line) {
    // As std::endl would end it: a line feed, then a flush.
    line += '\n';
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.flush();
}

// Format 0 gives the timestamp and 16 comma-separated elements, format 1 the timestamp, three
// angles and the translation separated by spaces. With format 3 nothing is written, since that log
// takes its rows from writeOpticalInertialStateRow.
void CSVOutputStream::writeCameraPose(const VL::Matrix4& pose, double timestamp) {
    std::string line;
    if (internalFormat == 0) {
        appendNumber(line, timestamp);
        appendElements(line, pose, true);
        writeLine(line);
    } else if (internalFormat == 1) {
        float rotation[9];
        for (int column = 0; column < 3; ++column) {
            // Stored column by column: row 2 of column 1 lands at index 1 * 3 + 2 = 5.
            for (int row = 0; row < 3; ++row) rotation[column * 3 + row] = pose.atRowCol(row, column);
        }
        // Removes scale and skew from the 3 x 3 part first, because Euler angles are only
        // meaningful for a true rotation.
        orthonormalizeRotation3x3(rotation);
        const VL::Vector3<float> angles = eulerAnglesZYXFromRotation(rotation);
        const float values[6] = {
            angles.x, angles.y, angles.z, pose.atRowCol(0, 3), pose.atRowCol(1, 3), pose.atRowCol(2, 3)};
        appendNumber(line, timestamp);
        for (float value : values) {
            line += ' ';
            appendNumber(line, static_cast<double>(value));
        }
        writeLine(line);
    }
}

// Unlike a pose row, this keeps the matrix's own bottom row and does not depend on internalFormat.
void CSVOutputStream::writeMatrix4(const VL::Matrix4& matrix, double timestamp) {
    std::string line;
    appendNumber(line, timestamp);
    appendElements(line, matrix, false);
    writeLine(line);
}

void CSVOutputStream::writeVector3f(const VL::Vector3<float>& vector, double timestamp) {
    std::string line;
    appendNumber(line, timestamp);
    for (float value : {vector.x, vector.y, vector.z}) {
        line += ',';
        appendNumber(line, static_cast<double>(value));
    }
    writeLine(line);
}

void writeOpticalInertialStateRow(CSVOutputStream& stream, double timestamp, const float* rotation,
                                  const float* translation, const double* inertial) {
    // The inertial array holds 24 doubles: 18 in six vectors, 4 in the quaternion, then latency at
    // 22 and confidence at 23.
    const Quaternionf q = quaternionFromRotationMatrix(rotation);
    const double* v = inertial;
    const double* w = inertial + 3;
    const double* g = inertial + 6;
    const double* bg = inertial + 9;
    const double* ba = inertial + 12;
    const double* scale = inertial + 15;
    const double* imuQ = inertial + 18;  // x, y, z, w
    // The row order differs from the input order: gravity moves behind both biases, the quaternion
    // goes ahead of the scale factors, and its w is printed first to match "imu_qw". Nine
    // significant digits are enough to restore a float exactly; the timestamp gets 16 and gravity
    // 12.
    const std::string line = formatString(
        "%.16g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%."
        "9g,"
        "%.12g,%.12g,%.12g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
        timestamp, static_cast<double>(translation[0]), static_cast<double>(translation[1]),
        static_cast<double>(translation[2]), static_cast<double>(q.w), static_cast<double>(q.x),
        static_cast<double>(q.y), static_cast<double>(q.z), v[0], v[1], v[2], w[0], w[1], w[2], bg[0], bg[1],
        bg[2], ba[0], ba[1], ba[2], g[0], g[1], g[2], imuQ[3], imuQ[0], imuQ[1], imuQ[2], scale[0], scale[1],
        scale[2], inertial[22], inertial[23]);
    stream.file << line;
}

}  // namespace kv
