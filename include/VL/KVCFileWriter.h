#pragma once

#include <cstdint>

#include "VL/Export.h"
#include "VL/MultiCameraColorFrame.h"

namespace VL {

// A recording of multi-camera colour frames: a file of "kelvarin" records, one a frame. Frames are
// compressed on one queue and appended on another, so the caller never waits for the encoder or
// the disk; when the file side falls behind, frames are dropped and counted. The record that opens
// and closes a recording is made by its opener.
class VL_EXPORT KVCFileWriter {
  public:
    struct That;

    // Adopts the record, which the writer then owns.
    explicit KVCFileWriter(That* that);
    ~KVCFileWriter();
    KVCFileWriter(const KVCFileWriter&) = delete;
    KVCFileWriter& operator=(const KVCFileWriter&) = delete;

    That* that() const { return that_; }

  private:
    That* that_;
};

// Hands a frame to the writer: a deep copy is queued for encoding, so the caller may change or
// release its frame at once. Ignored with a WARNING while the writer is not recording.
VL_EXPORT void writeMultiCameraColorFrame(KVCFileWriter* writer, const MultiCameraColorFrame& frame);

// Every camera's RGB pixels stacked from top to bottom in one width x height picture, written as a
// PNG. False, writing nothing, when a camera is not valid or the cameras do not fit the picture.
VL_EXPORT bool writeMultiCameraColorFrameAsPng(const char* path, const MultiCameraColorFrame& frame,
                                               int width, int height);

// The luma plane of an image file, in a new[] array the caller releases with delete[]. A file that
// cannot be read gives width = height = 0 and no pixels.
VL_EXPORT void readPngImage(const char* path, std::uint8_t*& pixels, int& width, int& height);

}  // namespace VL
