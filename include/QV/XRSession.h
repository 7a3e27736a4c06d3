#pragma once

#include <functional>

#include "QV/XRIPCClient.h"
#include "QV/XRSessionTypes.h"
#include "VL/ColorFrame.h"
#include "VL/Export.h"
#include "VL/Mesh.h"

namespace QV {

// The application's handle on the tracking service. Every method that talks to the service
// holds the session's lock of its priority, then the machine-wide mutex of that priority, for
// the whole call; methods of different priorities run concurrently. No method throws because
// of the service or the channel: a failure leaves a text for lastSessionError.
class VL_EXPORT XRSession {
  public:
    struct That;

    XRSession();
    // Adopts the record; null gives a new one.
    explicit XRSession(That* record);
    ~XRSession();
    XRSession(const XRSession&) = delete;
    XRSession& operator=(const XRSession&) = delete;

    // onReconnect runs on the channel's watchdog thread each time the connection is restored;
    // it must not connect or disconnect this session.
    XRStatus connectToServer(const std::function<void()>& onReconnect);
    XRStatus disconnectFromServer();
    bool isConnectedToServer() const;
    // The text of the last failure, once; "none" when no failure happened since.
    const char* lastSessionError() const;

    XRStatus startTracking(const XRSessionSettings& settings);
    XRStatus stopTracking();
    XRStatus resetTracking();
    XRStatus pauseTracking() const;
    XRStatus resumeTracking() const;
    bool isTrackingRunning() const;
    XRStatus resetPlaneDetection();

    XRStatus readLastWorldFromCameraPose(XRFrameOfReference frame, XRPose& pose, double time);
    XRStatus predictWorldFromCameraPose(XRFrameOfReference frame, double time, XRPose& pose);
    XRStatus ultraLowLatencyPredictWorldFromCameraPose(XRFrameOfReference frame, double time, XRPose& pose,
                                                       XRPose lastPose);
    XRStatus readWorldFromCameraPoses(XRFrameOfReference frame,
                                      const std::function<void(const XRPose&)>& callback);

    XRStatus readLastVisibleFrame(VL::ColorFrame& frame, double time);
    XRStatus readLastDepthFrame(VL::DepthFrame& frame, double time);
    XRStatus readLastStereoPair(VL::MultiCameraColorFrame& frame, double time, VL::RequestedImage requestedImage);
    // The pair is read in place, its pixels not copied: the frame given to the callback is valid
    // only during the callback, which runs on this thread while the Mid channel is held, so a
    // Mid-priority call from inside it fails at once. Called exactly once.
    void readLastStereoPairWithoutCopy(double time, VL::RequestedImage requestedImage,
                                       const StereoPairCallback& callback, void* userData);

    XRStatus getSparseMap(VL::Mesh& points, VL::Mesh& lines) const;
    XRStatus getGlobalSparseLineMap(VL::Mesh& lines) const;
    XRStatus getDenseMap(VL::Mesh& mesh) const;
    XRStatus getRoomLayout(VL::Mesh& first, VL::Mesh& second);
    XRStatus readTrackingStatus(XRTrackingStatus& status, const char* text);
    XRStatus setDynamicOptions(const char* options);

    XRStatus setNumericalProperty(XRNumericalProperty property, const float* values, int count);
    XRStatus setNumericalProperty(XRNumericalProperty property, int value);
    XRStatus setNumericalProperty(XRNumericalProperty property, float value);
    XRStatus setNumericalProperty(XRNumericalProperty property, bool value);
    XRStatus setVisibleExposureAndGain(float exposure, float gain, bool flag);
    XRStatus setAppUsageHint(XRAppUsageHint hint);
    // values needs room for 15; count is set to the number received.
    XRStatus getNumericalProperty(XRNumericalProperty property, float* values, int& count);
    XRStatus getNumericalProperty(XRNumericalProperty property, float& value);
    XRStatus getNumericalProperty(XRNumericalProperty property, int& value);
    XRStatus getNumericalProperty(XRNumericalProperty property, bool& value);

    XRStatus getCurrentMetrics(PerformanceMetrics& metrics);
    XRStatus getCurrentQorvaneInternalState(QorvaneInternalState& state);

    static bool isTheServiceProcessCurrentlyRunning();
    static bool isThereASessionRunningInAnotherProcess();
    static bool isThereASessionRunningInAnyProcess();
    // Seconds on the monotonic clock the service stamps poses and frames with.
    static double currentTime();

  private:
    That* that_;
};

}  // namespace QV
