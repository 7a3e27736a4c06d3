#pragma once

#include "VL/Export.h"

namespace VL {

// Colour gains of a colour camera, NaN when unknown; copies hold their own values.
class VL_EXPORT WhiteBalanceGains {
  public:
    struct That;

    WhiteBalanceGains();
    WhiteBalanceGains(const WhiteBalanceGains& other);
    // Adopts the record, which this object then owns.
    explicit WhiteBalanceGains(That* that);
    ~WhiteBalanceGains();
    WhiteBalanceGains& operator=(const WhiteBalanceGains& other);

    float getRedGain() const;
    float getGreenGain() const;
    float getBlueGain() const;

    void setWhiteBalanceGains(float red, float green, float blue);

  private:
    That* that;
};

}  // namespace VL
