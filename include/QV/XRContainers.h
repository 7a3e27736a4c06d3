#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QV/XRSessionTypes.h"
#include "VL/ColorFrame.h"
#include "VL/DepthFrame.h"
#include "VL/Export.h"
#include "VL/Matrix4.h"
#include "VL/MultiCameraColorFrame.h"
#include "VL/Vector.h"

namespace QV {

// What travels with frames, predictions and meshes on the channel to the tracking service.
// Every item is written by a two-pass writer: with a null cursor it writes nothing and returns
// the item's size; with a cursor it writes the item there, advances the cursor and returns the
// bytes written. Readers return the bytes consumed, or 0 when the item does not fit in the bytes
// available (the destination then holds nothing usable).

struct VL_EXPORT ColorFrameContainer {
    VL::ColorFrame frame;
    VL::Matrix4 matrix;

    // A bound on the container's size for the frame, for sizing replies.
    static std::uint64_t maxSizeOfContainerInBytes(const VL::ColorFrame& frame);
};

// A stereo pair (or more cameras). Its cameras' records lie beyond the size the container
// announces: with two cameras the second ends 16 bytes past it, and a reader needs those bytes.
struct VL_EXPORT MultiColorFrameContainer {
    VL::MultiCameraColorFrame frame;
    VL::Matrix4 matrix;

    static std::uint64_t maxSizeOfSerializedContainerInBytes(const VL::MultiCameraColorFrame& frame, int cameraCount,
                                                             VL::RequestedImage requestedImage);
};

struct VL_EXPORT DepthFrameContainer {
    VL::DepthFrame frame;

    // Computes the frame's depth image when it has none.
    static std::uint64_t maxSizeOfContainerInBytes(const VL::DepthFrame& frame);
};

struct TrackerPrediction {
    std::uint8_t flag = 0;
    VL::Matrix4 matrix;
    // Not carried across the channel.
    float extra[12] = {-std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    double value = -std::numeric_limits<double>::quiet_NaN();
    // Not carried across the channel.
    double extraValues[3] = {-std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
};

struct VL_EXPORT PredictionContainer {
    std::vector<TrackerPrediction> predictions;

    static std::size_t maxSizeOfContainerInBytes(const std::vector<TrackerPrediction>& predictions);
};

// A mesh as it crosses the channel. A container filled by the reader owns its arrays and frees
// them on clear; a copy never owns what it points at, so only the original frees the arrays.
struct VL_EXPORT MeshSharedMemoryContainer {
    bool ownsArrays = false;
    std::int32_t numVertices = 0;
    std::int32_t numNormals = 0;
    std::int32_t numLines = 0;
    VL::Vector3<float>* lineEndPoints = nullptr;  // two per line
    std::int32_t numIndices = 0;
    VL::Vector3<float>* vertices = nullptr;
    VL::Vector3<float>* normals = nullptr;
    std::uint32_t* indices = nullptr;

    MeshSharedMemoryContainer() = default;
    MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other);
    MeshSharedMemoryContainer& operator=(const MeshSharedMemoryContainer& other);
    ~MeshSharedMemoryContainer();

    // Frees the arrays it owns; every pointer null, every count 0.
    void clear();
    void debug_dumpToConsole(const char* label) const;
    int sizeOfContainerInBytes() const;
};

VL_EXPORT std::size_t writeRawDataAndAdvance(unsigned char*& cursor, const void* data, std::size_t n);
// The cursor must not be null.
VL_EXPORT std::size_t readRawDataAndAdvance(const unsigned char*& cursor, void* destination, std::size_t n);

// An invalid frame gives 0 in both passes.
VL_EXPORT std::size_t writeToBufferAndAdvance(const ColorFrameContainer& container, unsigned char*& cursor,
                                              VL::RequestedImage requestedImage);
VL_EXPORT std::size_t writeToBufferAndAdvance(const DepthFrameContainer& container, unsigned char*& cursor,
                                              VL::RequestedImage requestedImage);
// The size pass tests nothing; the writing pass writes nothing (0) unless cameras 0 and 1 are
// valid. capacity is not used.
VL_EXPORT std::size_t writeToBufferAndAdvance(const MultiColorFrameContainer& container, unsigned char*& cursor,
                                              std::size_t capacity, int cameraCount,
                                              VL::RequestedImage requestedImage);
// Counts must not be negative.
VL_EXPORT std::size_t writeToBufferAndAdvance(const MeshSharedMemoryContainer& container,
                                              unsigned char*& cursor);
VL_EXPORT std::size_t writeToBufferAndAdvance(const PredictionContainer& container, unsigned char*& cursor);
VL_EXPORT std::size_t writeToBufferAndAdvance(const PerformanceMetrics& metrics, unsigned char*& cursor);
VL_EXPORT std::size_t writeToBufferAndAdvance(const XRTrackingStatus& status, unsigned char*& cursor);
VL_EXPORT std::size_t writeToBufferAndAdvance(const std::string& text, unsigned char*& cursor);

// With Ownership::Reference the frame refers to the bytes read, which must outlive it.
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               ColorFrameContainer& container, VL::Ownership ownership);
// The depth pixels are always copied.
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               DepthFrameContainer& container, VL::Ownership ownership);
// At most two cameras; available must include the bytes the records reach past the total.
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               MultiColorFrameContainer& container, VL::Ownership ownership);
// Allocates the arrays the counts announce; the container then owns them.
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               MeshSharedMemoryContainer& container);
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               PredictionContainer& container);
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               PerformanceMetrics& metrics);
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               XRTrackingStatus& status);
// At most 4,096 characters; a longer string gives its first 4,096 and leaves the cursor after
// them. A string whose total exceeds the bytes available gives 0.
VL_EXPORT std::size_t readFromBufferAndAdvance(const unsigned char*& cursor, std::size_t available,
                                               std::string& text);
VL_EXPORT std::size_t readInternalStateAndAdvance(const unsigned char*& cursor, std::size_t available,
                                                  QorvaneInternalState& state);
VL_EXPORT std::size_t writeInternalStateAndAdvance(const QorvaneInternalState& state, unsigned char*& cursor);

}  // namespace QV
