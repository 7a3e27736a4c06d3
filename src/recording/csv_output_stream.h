#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "VL/Matrix4.h"
#include "VL/Vector.h"

namespace kv {

// The file side of a CSV writer; used on the writer's queue only, except for the visual-inertial
// rows, which callers write on their own thread.
struct CSVOutputStream {
    std::ofstream file;
    // 0 matrix rows, 1 Euler rows, 3 visual-inertial log.
    std::int32_t internalFormat = 0;
    // Select the header's frame-of-reference and source names; -1 until set.
    std::int32_t frameNumber = -1;
    std::int32_t sourceNumber = -1;

    void applyOutputFormat(std::int32_t outputFormat);
    // Opens the file, truncating it, and writes the header of the visual-inertial log. True when
    // the file is open.
    bool writeHeader(const std::string& path);
    void close();

    void writeCameraPose(const VL::Matrix4& pose, double timestamp);
    void writeMatrix4(const VL::Matrix4& matrix, double timestamp);
    void writeVector3f(const VL::Vector3<float>& vector, double timestamp);

  private:
    void writeLine(std::string& line);
};

// One row of the visual-inertial log on the calling thread. rotation: 3 x 3 column by column;
// inertial: linear velocity, angular velocity, gravity, gyroscope biases, accelerometer biases,
// accelerometer scale factors (3 each), the IMU rotation quaternion x, y, z, w, latency,
// confidence.
void writeOpticalInertialStateRow(CSVOutputStream& stream, double timestamp, const float* rotation,
                                  const float* translation, const double* inertial);

}  // namespace kv
