#pragma once

#include "VL/Export.h"

namespace VL {

// Translation and rotation quaternion (x, y, z, w: scalar last) of a camera or sensor relative to
// another. Plain numbers, NaN when unknown; copies hold their own values.
class VL_EXPORT Extrinsics {
  public:
    struct That;

    Extrinsics();
    Extrinsics(const Extrinsics& other);
    // Adopts the record, which this object then owns.
    explicit Extrinsics(That* that);
    ~Extrinsics();
    Extrinsics& operator=(const Extrinsics& other);

    float getTx() const;
    float getTy() const;
    float getTz() const;
    float getQx() const;
    float getQy() const;
    float getQz() const;
    float getQw() const;

    void setExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw);

  private:
    That* that;
};

}  // namespace VL
