#pragma once

#include "VL/Export.h"

namespace VL {

// Kannala-Brandt fisheye camera: focal lengths, principal point and four coefficients (pixels),
// with the image size. Plain numbers, NaN (sizes 0) when unknown; copies hold their own values.
class VL_EXPORT KBIntrinsics {
  public:
    struct That;

    KBIntrinsics();
    KBIntrinsics(const KBIntrinsics& other);
    // Adopts the record, which this object then owns.
    explicit KBIntrinsics(That* that);
    ~KBIntrinsics();
    KBIntrinsics& operator=(const KBIntrinsics& other);

    float getFx() const;
    float getFy() const;
    float getCx() const;
    float getCy() const;
    float getK1() const;
    float getK2() const;
    float getK3() const;
    float getK4() const;
    int getWidth() const;
    int getHeight() const;

    void setKBIntrinsics(float fx, float fy, float cx, float cy, float k1, float k2, float k3, float k4,
                         int width, int height);

  private:
    That* that;
};

}  // namespace VL
