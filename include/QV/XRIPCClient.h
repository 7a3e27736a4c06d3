#pragma once

#include <functional>
#include <string>

#include "QV/XRSessionTypes.h"
#include "VL/ColorFrame.h"
#include "VL/DepthFrame.h"
#include "VL/Export.h"
#include "VL/Mesh.h"
#include "VL/MultiCameraColorFrame.h"

namespace QV {

// Called once with the stereo pair read in place (valid only during the call; null when no pair
// was received), or with the status of the failure.
using StereoPairCallback = std::function<void(XRStatus, const VL::MultiCameraColorFrame*, void*)>;

// The client end of the channel to the tracking service: the channel buffers, and a watchdog
// thread that notices when the service goes away, restores the channel when it comes back and
// then calls the reconnect callback (on the watchdog thread). The calls take no lock: the
// session serialises them per priority, in the process and machine-wide.
class VL_EXPORT XRIPCClient {
  public:
    struct That;

    XRIPCClient();
    // Starts the watchdog; opens nothing.
    explicit XRIPCClient(std::function<void()> onReconnect);
    // Adopts the record and starts no watchdog.
    explicit XRIPCClient(That* record);
    // Stops the watchdog, then the process's client presence (for every client of the process).
    ~XRIPCClient();
    XRIPCClient(const XRIPCClient&) = delete;
    XRIPCClient& operator=(const XRIPCClient&) = delete;

    // Raises the client presence and opens the service's buffers; false when one is missing.
    bool initialize();

    bool call_Start(const XRSessionSettings& settings);
    void call_Stop();
    void call_Reset();
    bool call_IsRunning();
    void call_SetTrackerPaused(bool paused);
    XRStatus call_ReadLastWorldPose(XRFrameOfReference frame, XRPose& pose, double time);
    void call_PredictWorldPose(XRFrameOfReference frame, double time, XRPose& pose);
    void call_UltraLowLatencyPredictWorldPose(XRFrameOfReference frame, double time, XRPose& pose,
                                              XRPose lastPose);
    void call_ReadWorldPoses(XRFrameOfReference frame, const std::function<void(const XRPose&)>& callback);
    void call_GetSparseMap(VL::Mesh& points, VL::Mesh& lines);
    void call_GetGlobalSparseLineMap(VL::Mesh& lines);
    void call_GetDenseMap(VL::Mesh& mesh);
    void call_GetRoomLayout(VL::Mesh& first, VL::Mesh& second);
    XRStatus call_ReadLastVisibleFrame(VL::ColorFrame& frame, double time);
    XRStatus call_ReadLastDepthFrame(VL::DepthFrame& frame, double time);
    XRStatus call_ReadLastStereoPair(VL::MultiCameraColorFrame& frame, double time,
                                     VL::RequestedImage requestedImage);
    void call_ReadLastStereoPair(double time, VL::RequestedImage requestedImage, const StereoPairCallback& callback,
                                 void* userData);
    void call_ReadTrackingStatus(XRTrackingStatus& status, const std::string& text);
    // More than 15 values, or a negative count, give -1 without a request.
    XRStatus call_SetNumericalProperty(XRNumericalProperty property, const float* values, int count);
    // values must have room for 15.
    XRStatus call_GetNumericalProperty(XRNumericalProperty property, float* values, int& count);
    void call_GetCurrentMetrics(PerformanceMetrics& metrics);
    XRStatus call_SetDynamicOptions(const std::string& options);
    void call_GetCurrentQorvaneInternalState(QorvaneInternalState& state);
    void call_ResetPlaneDetection();
    const char* call_LastError() const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace QV
