#pragma once

#include "VL/Export.h"
#include "VL/MultiCameraColorFrame.h"

namespace QV {

// The order in which prepareFrame shrinks a fisheye frame and turns it into rectified pinhole
// images. Pairs 3/4, 5/6 and 7/8 do the same.
enum FramePreparationStrategy : int {
    // Rectify at full size, then quarter the images.
    ConvertThenQuarter = 0,
    // Quarter the images, then rectify them.
    QuarterThenConvert = 1,
    // Halve, rectify at half size, halve again; the input gets new data.
    HalveConvertHalve = 2,
    // Halve into the output (or the input), then rectify.
    HalveThenConvert = 3,
    HalveThenConvertAlternative = 4,
    // Halve into the output (or the input), without rectifying.
    HalveOnly = 5,
    HalveOnlyAlternative = 6,
    // Rectify at full size, into a copy in the output when one is given.
    ConvertOnly = 7,
    ConvertOnlyAlternative = 8,
};

// Brings inputFrame into the form the depth-from-stereo front end expects, on the calling thread.
// focalLengthMultiplier scales the fisheye focal lengths into the pinhole cameras the rectification
// starts from; lumaOnlyDownsampling computes only the luma of halved images; rectifyChroma also
// rectifies the colour, which is neutral grey otherwise. Strategies 3 to 8 write outputFrame when
// it is given and leave the input as it was; the others, or a null outputFrame, change the input.
// Nothing happens for a null input, an input whose camera 0 is not valid, or an unknown strategy.
VL_EXPORT void prepareFrame(VL::MultiCameraColorFrame* inputFrame, FramePreparationStrategy strategy,
                            double focalLengthMultiplier, VL::MultiCameraColorFrame* outputFrame,
                            bool lumaOnlyDownsampling, bool rectifyChroma);

}  // namespace QV
