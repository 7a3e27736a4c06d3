/*
 * Packs 11-bit samples into variable-length codes relative to the previous sample, and unpacks
 * them. The encoder only counts repeats and writes them out before the next change and at the end.
 * The decoder looks up several codes at once while plenty of samples remain, and takes one code at
 * a time for literals and near the end. Both sides start from a previous value of 0 and must move
 * it on in step.
 */
#include "sensor/codecs/shift11_codec.h"

#include <algorithm>
#include <cstdio>

#include "sensor/codecs/bit_reader.h"
#include "sensor/codecs/bit_writer.h"
#include "sensor/codecs/short_code_table.h"

namespace kv {

namespace {

// Splits a run into codes of 5 to 36 repeats and writes a rest below 5 as single repeats: 40
// becomes one code for 36 (k = 31) and four 00 codes, 16 bits in all.
void flushRun(BitWriter& writer, std::uint64_t run) {
    while (run >= 5) {
        const std::uint64_t k = std::min<std::uint64_t>(run - 5, 31);
        writer.put((0b010u << 5) | static_cast<std::uint32_t>(k), 8);
        run -= k + 5;
    }
    for (; run > 0; --run) writer.put(0b00u, 2);
}

// 00 repeat, 10 minus one, 11 plus one, 01100 minus two, 01101 plus two, 010 + 5 bits a run.
const auto kShortCodes = buildShortCodeTable([](std::uint32_t bits, int available, int& delta, int& repeat) {
    // Gives -1 when fewer than n bits are left, which matches no code, so a code cut off by the
    // peek ends the entry.
    auto top = [&](int n) { return n <= available ? static_cast<int>(bits >> (available - n)) : -1; };
    switch (top(2)) {
        case 0b00:
            delta = 0;
            return 2;
        case 0b10:
            delta = -1;
            return 2;
        case 0b11:
            delta = 1;
            return 2;
        default:
            break;
    }
    if (top(5) == 0b01100) return delta = -2, 5;
    if (top(5) == 0b01101) return delta = 2, 5;
    // The run length needs all 8 bits, not just the prefix. The peek 10 11 01000011 thus becomes
    // offsets -1 and 0 and a repeat of 3 + 5 = 8: ten samples from 12 bits.
    if (top(3) == 0b010 && available >= 8) return repeat = (top(8) & 31) + 5, 8;
    return 0;
});

}  // namespace

std::uint64_t encodeShift11(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                            std::uint64_t capacity) {
    BitWriter writer(output, capacity);
    int previous = 0;
    std::uint64_t run = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const int sample = samples[i];
        if (sample >= 2048) {
            std::fprintf(stderr, "Cannot encode shift value %d\n", sample);
            ++run;
            continue;
        }
        // An unencodable sample leaves previous alone, since the decoder repeats that value and
        // the next difference must start from it.
        if (sample == previous) {
            ++run;
            continue;
        }
        flushRun(writer, run);
        run = 0;
        switch (sample - previous) {
            case -1:
                writer.put(0b10u, 2);
                break;
            case 1:
                writer.put(0b11u, 2);
                break;
            case -2:
                writer.put(0b01100u, 5);
                break;
            case 2:
                writer.put(0b01101u, 5);
                break;
            default:
                // Holds the sample itself, not the difference: going from 100 to 103 writes 0111
                // and then 103 in 11 bits.
                writer.put((0b0111u << 11) | static_cast<std::uint32_t>(sample), 15);
                break;
        }
        previous = sample;
    }
    flushRun(writer, run);
    return writer.finish();
}

std::uint64_t decodeShift11(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                            std::uint16_t* out) {
    BitReader reader(input, inputBytes);
    std::uint16_t previous = 0;
    std::uint64_t produced = 0;
    while (produced < count) {
        // The table path stores whole slots beyond the entry's samples, so it needs room for 52.
        // That many samples take at least two run codes, 16 bits, so a complete stream cannot end
        // inside the 12-bit peek here.
        if (count - produced >= kShortCodeRoom) {
            const ShortCodeRun& run = kShortCodes[reader.peek(kShortCodePeekBits)];
            if (run.bits) {
                reader.skip(run.bits);
                if (reader.exhausted()) break;
                writeShortCodeRun<0, false>(run, previous, out + produced);
                produced += run.count + run.repeat;
                previous = static_cast<std::uint16_t>(previous + run.offsets[11]);
                continue;
            }
        }
        const std::uint32_t bits = reader.peek(15);
        std::uint64_t repeat = 0;
        int length;
        std::uint16_t value = previous;
        switch (bits >> 13) {
            case 0b00:
                length = 2;
                repeat = 1;
                break;
            case 0b10:
                length = 2;
                value = static_cast<std::uint16_t>(previous - 1);
                break;
            case 0b11:
                length = 2;
                value = static_cast<std::uint16_t>(previous + 1);
                break;
            default:
                // After 01, a third bit of 0 means a run, a fourth bit of 0 a step of two with its
                // sign in the fifth, and otherwise the low 11 bits are a literal.
                if (((bits >> 12) & 1u) == 0) {
                    length = 8;
                    repeat = ((bits >> 7) & 31u) + 5;
                } else if (((bits >> 11) & 1u) == 0) {
                    length = 5;
                    value = static_cast<std::uint16_t>(((bits >> 10) & 1u) ? previous + 2 : previous - 2);
                } else {
                    length = 15;
                    value = static_cast<std::uint16_t>(bits & 0x7FFu);
                }
                break;
        }
        reader.skip(length);
        if (reader.exhausted()) break;
        if (repeat) {
            const std::uint64_t n = std::min(repeat, count - produced);
            std::fill(out + produced, out + produced + n, previous);
            produced += n;
        } else {
            out[produced++] = value;
            previous = value;
        }
    }
    // Also clears slots that the table path wrote past the last decoded sample.
    std::fill(out + produced, out + count, std::uint16_t{0});
    return produced;
}

ByteBuffer decodeShift11(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count) {
    ByteBuffer samples;
    if (count > maxSamplesInCodedBytes(inputBytes)) return samples;
    samples.resize(count * 2);
    decodeShift11(input, inputBytes, count, reinterpret_cast<std::uint16_t*>(samples.data));
    return samples;
}

}  // namespace kv
