#pragma once

#include <memory>
#include <mutex>

#include "roomlayout/room_layout_data_source.h"

namespace kv {

// The front end's data source: the latest frame and pose, handed from the application's thread to
// the stages. No pixel is copied.
class TrackerRoomLayoutAdapter : public RoomLayoutDataSource {
  public:
    TrackerRoomLayoutAdapter();
    virtual ~TrackerRoomLayoutAdapter() = default;

    void setFrame(std::shared_ptr<MultiCameraColorFrame> frame);
    void setPose(const Affine3x4& pose);
    // True once a frame and a pose without NaN are held; infinite values pass.
    bool getLatest(FrameAndPose& out) override;

  private:
    struct Impl {
        std::shared_ptr<MultiCameraColorFrame> frame;
        Affine3x4 pose;
        std::mutex mutex;
    };
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv
