/*
 * Builds a 256-entry colour table on first use and returns the same table on later calls.
 */
#include "roomlayout/label_palette.h"

namespace kv {

namespace {

std::array<LabelColour, 256> buildPalette() {
    std::array<LabelColour, 256> palette{};
    for (int i = 0; i < 256; ++i) {
        LabelColour colour = {0, 0, 0};
        int c = i;
        for (int k = 0; k < 8; ++k) {
            // Each round uses up three label bits and fills one lower bit per channel: label 9
            // sets bits 7 and 6 of the first byte, giving (192, 0, 0).
            for (int channel = 0; channel < 3; ++channel)
                colour[channel] =
                    static_cast<std::uint8_t>(colour[channel] | (((c >> channel) & 1) << (7 - k)));
            c >>= 3;
        }
        palette[static_cast<std::size_t>(i)] = colour;
    }
    return palette;
}

}  // namespace

const std::array<LabelColour, 256>& labelPalette() {
    // A function-local static: its initialisation is thread-safe.
    static const std::array<LabelColour, 256> palette = buildPalette();
    return palette;
}

}  // namespace kv
