#pragma once

#include <cstdint>

#include "VL/Export.h"
#include "VL/Matrix4.h"
#include "VL/Vector.h"

namespace VL {

// Text logs of poses, matrices, vectors and tracker states: one file, one line per sample, the
// timestamp first. Rows are formatted and written on the writer's own serial queue, so callers
// never wait for the disk.
class VL_EXPORT CSVFileWriter {
  public:
    struct That;

    enum OutputFormat : std::int32_t {
        // Camera poses as the 16 matrix elements, row by row.
        MatrixRows = 0,
        // Camera poses as Z-Y-X Euler angles and the translation.
        EulerAnglesAndTranslation = 1,
        // The visual-inertial state log, with its three header lines.
        VisualInertialStates = 42,
    };

    explicit CSVFileWriter(OutputFormat format = MatrixRows);
    ~CSVFileWriter();
    CSVFileWriter(const CSVFileWriter&) = delete;
    CSVFileWriter& operator=(const CSVFileWriter&) = delete;

    // Takes effect for rows formatted afterwards; change it only while no rows are pending.
    void setOutputFormat(OutputFormat format);
    // Opens the file (after closing an earlier one once its queued rows are written) and writes
    // the header of the visual-inertial log. False, with an ERROR logged, when it cannot be opened;
    // rows given while no file is open are dropped.
    bool startWritingToFile(const char* path);

    void writeCameraPose(const Matrix4& pose, double timestamp);
    void writeMatrix4(const Matrix4& matrix, double timestamp);
    void writeVector3f(const Vector3<float>& vector, double timestamp);

    // Returns once every earlier row is written and the file is closed.
    void finalizeWriting();
    const char* path() const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
