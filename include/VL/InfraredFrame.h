#pragma once

#include <cstdint>

#include "VL/Export.h"
#include "VL/Intrinsics.h"

namespace VL {

// One 16-bit infrared image (10-bit samples) with its intrinsics and timestamps. Copies share the
// image record; a frame made by the default constructor has none.
class VL_EXPORT InfraredFrame {
  public:
    struct That;

    InfraredFrame();
    InfraredFrame(const InfraredFrame& other);
    // Adopts the record, which this frame then owns.
    explicit InfraredFrame(That* that);
    ~InfraredFrame();
    InfraredFrame& operator=(const InfraredFrame& other);

    // True when the frame holds an image record.
    bool isValid() const;
    // -1 without a record.
    int width() const;
    int height() const;
    // The first sample; null without a record.
    const std::uint16_t* data() const;
    Intrinsics intrinsics() const;
    // Seconds; NaN when unknown.
    double arrivalTimestamp() const;
    double timestamp() const;
    // A 16-bit grey PNG with the samples scaled from 10 to 16 bits. False without a record or when
    // the file cannot be written.
    bool saveImageToPngFile(const char* path) const;

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
