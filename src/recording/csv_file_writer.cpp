/*
 * Writes poses, matrices and vectors with their timestamps as rows of a CSV file. The camera pose,
 * matrix and vector writers copy their arguments into a block and hand it to a dispatch queue, so
 * the caller need not wait for the file. Starting and finalizing run synchronously on that same
 * queue, which places them after the rows queued earlier. The stream lives as long as the writer,
 * so one writer can produce several files in turn.
 */
#include "VL/CSVFileWriter.h"

#include <memory>
#include <string>

#include "VL/PoseAndOpticalInertialState.h"
#include "core/dispatch/dispatch_queue.h"
#include "core/files/logging.h"
#include "recording/csv_output_stream.h"
#include "recording/enqueue_on_shared_queue.h"
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"

// Queued blocks hold a raw pointer to the stream, so the stream must outlive the queue; the
// destructor keeps that order by hand.
struct VL::CSVFileWriter::That {
    std::unique_ptr<kv::CSVOutputStream> stream;
    std::string path;
    kv::cxx_dispatch_queue_t queue;
};

namespace VL {

CSVFileWriter::CSVFileWriter(OutputFormat format) : that_(new That) {
    that_->stream = std::make_unique<kv::CSVOutputStream>();
    that_->queue = kv::cxx_dispatch_queue_create("CSVWriting", nullptr);
    that_->stream->applyOutputFormat(format);
}

CSVFileWriter::~CSVFileWriter() {
    // The queue drains as it goes, so rows still queued reach the stream before it is destroyed.
    that_->queue.reset();
    delete that_;
}

void CSVFileWriter::setOutputFormat(OutputFormat format) {
    that_->stream->applyOutputFormat(format);
}

bool CSVFileWriter::startWritingToFile(const char* path) {
    // A null path is stored as an empty string. The path is kept even when opening fails, so
    // path() then names the file that was attempted.
    that_->path = path != nullptr ? path : "";
    bool open = false;
    // On the queue, so the earlier file gets its queued rows before it is closed, and no queued
    // row ever sees the stream while it is being reopened.
    kv::CSVOutputStream& stream = *that_->stream;
    const std::string& file = that_->path;
    // The block captures locals by reference, which works because the call returns only after the
    // block has run; open is therefore set when it is read below.
    kv::cxx_dispatch_sync(that_->queue, [&] {
        stream.close();
        stream.file.clear();
        open = stream.writeHeader(file);
    });
    if (!open) kv::logMessage(kv::kLogError, "Could not open the CSV file %s", file.c_str());
    return open;
}

// The pose is captured by value, so the caller may change or destroy its matrix as soon as this
// returns.
void CSVFileWriter::writeCameraPose(const Matrix4& pose, double timestamp) {
    kv::CSVOutputStream* stream = that_->stream.get();
    kv::enqueueOnSharedQueue(that_->queue,
                             [stream, pose, timestamp] { stream->writeCameraPose(pose, timestamp); });
}

void CSVFileWriter::writeMatrix4(const Matrix4& matrix, double timestamp) {
    kv::CSVOutputStream* stream = that_->stream.get();
    kv::enqueueOnSharedQueue(that_->queue,
                             [stream, matrix, timestamp] { stream->writeMatrix4(matrix, timestamp); });
}

void CSVFileWriter::writeVector3f(const Vector3<float>& vector, double timestamp) {
    kv::CSVOutputStream* stream = that_->stream.get();
    kv::enqueueOnSharedQueue(that_->queue,
                             [stream, vector, timestamp] { stream->writeVector3f(vector, timestamp); });
}

// Waits for the close, so when this returns the rows queued before it have been handed to the
// stream and the stream is closed.
void CSVFileWriter::finalizeWriting() {
    kv::CSVOutputStream* stream = that_->stream.get();
    kv::cxx_dispatch_sync(that_->queue, [stream] { stream->close(); });
}

// The pointer belongs to the writer and becomes invalid with the next startWritingToFile() or the
// writer's destruction.
const char* CSVFileWriter::path() const {
    return that_->path.c_str();
}

// worldFromDevice holds twelve values: indices 0 to 8 are the rotation and 9 to 11 the
// translation. They are narrowed to float for the row, while the timestamp is passed on as it is.
void writeOpticalInertialState(CSVFileWriter& writer, const PoseAndOpticalInertialState& state) {
    const PoseAndOpticalInertialState::That& s = *state.that();
    float rotation[9];
    float translation[3];
    for (int i = 0; i < 9; ++i) rotation[i] = static_cast<float>(s.worldFromDevice[i]);
    for (int i = 0; i < 3; ++i) translation[i] = static_cast<float>(s.worldFromDevice[9 + i]);
    kv::writeOpticalInertialStateRow(*writer.that()->stream, s.timestamp, rotation, translation, s.state);
}

}  // namespace VL
