#include "recording/csv_output_stream.h"

#include "core/files/format_string.h"
#include "core/math/rotation.h"
#include "core/math/small_svd.h"

namespace kv {

namespace {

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

// The 16 elements row by row, each after a comma; the bottom row as 0, 0, 0, 1 when asked.
void writeElements(std::ofstream& file, const VL::Matrix4& m, bool affineOnly) {
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            float value = m.atRowCol(row, column);
            if (affineOnly && row == 3) value = column == 3 ? 1.0f : 0.0f;
            file << ',' << static_cast<double>(value);
        }
    }
}

}  // namespace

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
        file << '#';
        const std::size_t groupCount = sizeof kColumnGroups / sizeof kColumnGroups[0];
        for (std::size_t i = 0; i < groupCount; ++i) {
            file << '"' << kColumnGroups[i].caption << '"';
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

void CSVOutputStream::writeCameraPose(const VL::Matrix4& pose, double timestamp) {
    if (internalFormat == 0) {
        file << timestamp;
        writeElements(file, pose, true);
        file << std::endl;
    } else if (internalFormat == 1) {
        float rotation[9];
        for (int column = 0; column < 3; ++column) {
            for (int row = 0; row < 3; ++row) rotation[column * 3 + row] = pose.atRowCol(row, column);
        }
        orthonormalizeRotation3x3(rotation);
        const VL::Vector3<float> angles = eulerAnglesZYXFromRotation(rotation);
        file << timestamp << ' ' << static_cast<double>(angles.x) << ' ' << static_cast<double>(angles.y)
             << ' ' << static_cast<double>(angles.z) << ' ' << static_cast<double>(pose.atRowCol(0, 3)) << ' '
             << static_cast<double>(pose.atRowCol(1, 3)) << ' ' << static_cast<double>(pose.atRowCol(2, 3))
             << std::endl;
    }
}

void CSVOutputStream::writeMatrix4(const VL::Matrix4& matrix, double timestamp) {
    file << timestamp;
    writeElements(file, matrix, false);
    file << std::endl;
}

void CSVOutputStream::writeVector3f(const VL::Vector3<float>& vector, double timestamp) {
    file << timestamp << ',' << static_cast<double>(vector.x) << ',' << static_cast<double>(vector.y) << ','
         << static_cast<double>(vector.z) << std::endl;
}

void writeOpticalInertialStateRow(CSVOutputStream& stream, double timestamp, const float* rotation,
                                  const float* translation, const double* inertial) {
    const Quaternionf q = quaternionFromRotationMatrix(rotation);
    const double* v = inertial;
    const double* w = inertial + 3;
    const double* g = inertial + 6;
    const double* bg = inertial + 9;
    const double* ba = inertial + 12;
    const double* scale = inertial + 15;
    const double* imuQ = inertial + 18;  // x, y, z, w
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
