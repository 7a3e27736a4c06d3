/*
 * Converts and downsamples a camera frame in the order that the strategy selects. The result
 * replaces the input's content, except that the strategies with a single halving or with
 * conversion alone write to outputFrame when one is given. The other three ignore outputFrame.
 * Where a step cannot work in place, a local working frame holds the intermediate images.
 */
#include "QV/PrepareFrame.h"

#include <memory>

#include "sensor/frames/multi_camera_color_frame_that.h"

namespace QV {

namespace {

// Each strategy that converts comes through here, so the fixed flags are the same for all of them.
void convert(VL::MultiCameraColorFrame& frame, double focalLengthMultiplier, bool rectifyChroma) {
    frame.convertKBToPH(true, true, focalLengthMultiplier, false, rectifyChroma);
}

// The input's cameras become deep copies of the working frame's. The transform goes with them: the
// images are now the working frame's, rectified or not, and must not be read with the old one.
void copyBack(const VL::MultiCameraColorFrame& working, VL::MultiCameraColorFrame& input) {
    const kv::MultiCameraColorFrame& source = *working.that()->frame;
    kv::MultiCameraColorFrame& target = *input.that()->frame;
    // Writes into the existing frame object instead of replacing the pointer, so anyone else who
    // shares that object sees the new cameras too.
    source.deepCopyTo(target);
    target.rigTransform = source.rigTransform;
}

}  // namespace

void prepareFrame(VL::MultiCameraColorFrame* inputFrame, FramePreparationStrategy strategy,
                  double focalLengthMultiplier, VL::MultiCameraColorFrame* outputFrame,
                  bool lumaOnlyDownsampling, bool rectifyChroma) {
    // The unsigned cast turns a negative strategy into a huge number, so one comparison rejects
    // both ends of the range 0 to 8. A rejected call changes nothing and reports nothing.
    if (!inputFrame || !inputFrame->isValid(0) || static_cast<unsigned>(strategy) > 8u) return;
    VL::MultiCameraColorFrame& input = *inputFrame;

    switch (strategy) {
        case ConvertThenQuarter:
            convert(input, focalLengthMultiplier, rectifyChroma);
            input.downsample4x4InPlace(lumaOnlyDownsampling);
            break;
        case QuarterThenConvert:
            input.downsample4x4InPlace(lumaOnlyDownsampling);
            convert(input, focalLengthMultiplier, rectifyChroma);
            break;
        // Converts at the middle size: a width of 1280 is halved to 640, converted, then halved to
        // 320 straight back into the input.
        case HalveConvertHalve: {
            VL::MultiCameraColorFrame working;
            input.downsampleColorFrames2x(working, lumaOnlyDownsampling);
            convert(working, focalLengthMultiplier, rectifyChroma);
            working.downsampleColorFrames2x(input, lumaOnlyDownsampling);
            break;
        }
        case HalveThenConvert:
        case HalveThenConvertAlternative:
        case HalveOnly:
        case HalveOnlyAlternative: {
            VL::MultiCameraColorFrame working;
            // With an output frame the work happens directly in it and working stays unused.
            VL::MultiCameraColorFrame& target = outputFrame ? *outputFrame : working;
            input.downsampleColorFrames2x(target, lumaOnlyDownsampling);
            if (strategy == HalveThenConvert || strategy == HalveThenConvertAlternative)
                convert(target, focalLengthMultiplier, rectifyChroma);
            // Without an output frame the result exists only in working, which ends with this
            // block, so it has to be copied into the input.
            if (!outputFrame) copyBack(working, input);
            break;
        }
        case ConvertOnly:
        case ConvertOnlyAlternative:
            if (outputFrame) {
                // Held apart so that an output that is the input itself still has its cameras to copy.
                const std::shared_ptr<kv::MultiCameraColorFrame> source = input.that()->frame;
                // A new object instead of an overwrite, so other holders of the output's former
                // frame keep it unchanged.
                outputFrame->that()->frame = std::make_shared<kv::MultiCameraColorFrame>();
                source->deepCopyTo(*outputFrame->that()->frame);
                convert(*outputFrame, focalLengthMultiplier, rectifyChroma);
            } else {
                convert(input, focalLengthMultiplier, rectifyChroma);
            }
            break;
    }
}

}  // namespace QV
