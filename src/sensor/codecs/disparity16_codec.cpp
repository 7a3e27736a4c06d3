/*
 * Packs 16-bit samples into two bit streams, one for the upper twelve bits and one for the lower
 * four, coding each value as a repeat, a small step or a literal. The packed form is a 4-byte
 * length of the high stream, the high stream, then the low stream. Decoding must run high first:
 * it stores whole samples with zero low bits, and the low pass ORs its bits in. Encoders and
 * decoders start from a previous value of 0, and the tables, encoders and decoding branches must
 * agree on each code.
 */
#include "sensor/codecs/disparity16_codec.h"

#include <algorithm>
#include <cstring>

#include "sensor/codecs/bit_reader.h"
#include "sensor/codecs/bit_writer.h"
#include "sensor/codecs/short_code_table.h"

namespace kv {

namespace {

// A run code takes 10 bits and covers 9 to 40 repeats; a rest below 9 goes out as single 0 bits. A
// run of 45 becomes one code with k = 31 (40 repeats) and five 0 bits.
void flushHighRun(BitWriter& writer, std::uint64_t run) {
    while (run >= 9) {
        const std::uint64_t k = std::min<std::uint64_t>(run - 9, 31);
        writer.put((0b11100u << 5) | static_cast<std::uint32_t>(k), 10);
        run -= k + 9;
    }
    for (; run > 0; --run) writer.put(0b0u, 1);
}

// A run code takes 8 bits and covers 5 to 36 repeats, against 2 bits for each single one. A run of
// 40 becomes 36 by code plus four singles, 16 bits.
void flushLowRun(BitWriter& writer, std::uint64_t run) {
    while (run >= 5) {
        const std::uint64_t k = std::min<std::uint64_t>(run - 5, 31);
        writer.put((0b111u << 5) | static_cast<std::uint32_t>(k), 8);
        run -= k + 5;
    }
    for (; run > 0; --run) writer.put(0b00u, 2);
}

// High stream: 0 repeat, 10 plus two, 110 minus two, 11110 minus four, 11111 plus four, 11100 +
// 5 bits a run.
const auto kHighShortCodes =
    buildShortCodeTable([](std::uint32_t bits, int available, int& delta, int& repeat) {
        // The first n of the available bits, or -1 if fewer are left, so a code cut off at the end
        // of the window matches nothing.
        auto top = [&](int n) { return n <= available ? static_cast<int>(bits >> (available - n)) : -1; };
        if (top(1) == 0) return delta = 0, 1;
        if (top(2) == 0b10) return delta = 2, 2;
        if (top(3) == 0b110) return delta = -2, 3;
        if (top(5) == 0b11110) return delta = -4, 5;
        if (top(5) == 0b11111) return delta = 4, 5;
        if (top(5) == 0b11100 && available >= 10) return repeat = (top(10) & 31) + 9, 10;
        // No complete short code: either the bits ran out or this is the 17-bit literal 11101,
        // which the decoder's long branch handles.
        return 0;
    });

// Low stream: 00 repeat, 01 plus two, 10 minus two, 111 + 5 bits a run.
const auto kLowShortCodes =
    buildShortCodeTable([](std::uint32_t bits, int available, int& delta, int& repeat) {
        auto top = [&](int n) { return n <= available ? static_cast<int>(bits >> (available - n)) : -1; };
        switch (top(2)) {
            case 0b00:
                delta = 0;
                return 2;
            case 0b01:
                delta = 2;
                return 2;
            case 0b10:
                delta = -2;
                return 2;
            default:
                break;
        }
        if (top(3) == 0b111 && available >= 8) return repeat = (top(8) & 31) + 5, 8;
        return 0;
    });

}  // namespace

std::uint64_t encodeDisparityHigh(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                                  std::uint64_t capacity) {
    BitWriter writer(output, capacity);
    int previous = 0;
    std::uint64_t run = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const int h = samples[i] >> 4;
        // previous starts at 0, so leading samples below 16 already count as repeats.
        if (h == previous) {
            ++run;
            continue;
        }
        // Pending repeats refer to the old value, so they must go out before the code that changes
        // it.
        flushHighRun(writer, run);
        run = 0;
        switch (h - previous) {
            case 2:
                writer.put(0b10u, 2);
                break;
            case -2:
                writer.put(0b110u, 3);
                break;
            case -4:
                writer.put(0b11110u, 5);
                break;
            case 4:
                writer.put(0b11111u, 5);
                break;
            default:
                // Other steps send the value itself: prefix 11101 plus 12 bits. A first sample
                // 0x1234 has h = 0x123 and takes 17 bits; a following 0x1250 has h = 0x125 and
                // takes 2.
                writer.put((0b11101u << 12) | static_cast<std::uint32_t>(h), 17);
                break;
        }
        previous = h;
    }
    flushHighRun(writer, run);
    return writer.finish();
}

std::uint64_t encodeDisparityLow(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* output,
                                 std::uint64_t capacity) {
    BitWriter writer(output, capacity);
    int previous = 0;
    std::uint64_t run = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const int l = samples[i] & 0xF;
        if (l == previous) {
            ++run;
            continue;
        }
        flushLowRun(writer, run);
        run = 0;
        switch (l - previous) {
            case 2:
                writer.put(0b01u, 2);
                break;
            case -2:
                writer.put(0b10u, 2);
                break;
            default:
                writer.put((0b110u << 4) | static_cast<std::uint32_t>(l), 7);
                break;
        }
        previous = l;
    }
    flushLowRun(writer, run);
    return writer.finish();
}

std::uint64_t decodeDisparityHigh(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                                  std::uint16_t* samples) {
    BitReader reader(input, inputBytes);
    std::uint16_t previous = 0;
    std::uint64_t produced = 0;
    while (produced < count) {
        // One table entry can yield several samples, so it is used just while kShortCodeRoom
        // samples remain; the tail takes the branch below, which clips runs to count.
        if (count - produced >= kShortCodeRoom) {
            const ShortCodeRun& run = kHighShortCodes[reader.peek(kShortCodePeekBits)];
            if (run.bits) {
                reader.skip(run.bits);
                // Checked before storing, so codes read from the zeros past the input's end
                // produce no samples.
                if (reader.exhausted()) break;
                writeShortCodeRun<4, false>(run, previous, samples + produced);
                produced += run.count + run.repeat;
                previous = static_cast<std::uint16_t>(previous + run.offsets[11]);
                continue;
            }
        }
        // The longest code has 17 bits, so one peek holds a full code of whatever kind.
        const std::uint32_t bits = reader.peek(17);
        std::uint64_t repeat = 0;
        int length;
        std::uint16_t value = previous;
        if ((bits >> 16) == 0) {
            length = 1;
            repeat = 1;
        } else if ((bits >> 15) == 0b10) {
            length = 2;
            value = static_cast<std::uint16_t>(previous + 2);
        } else if ((bits >> 14) == 0b110) {
            length = 3;
            value = static_cast<std::uint16_t>(previous - 2);
        } else {
            // The prefix is 111 here, and the next two bits pick the code. In 11100 00001 the last
            // five bits are 1, giving 10 repeats.
            switch ((bits >> 12) & 3u) {
                case 0b00:
                    length = 10;
                    repeat = ((bits >> 7) & 31u) + 9;
                    break;
                case 0b01:
                    length = 17;
                    value = static_cast<std::uint16_t>(bits & 0xFFFu);
                    break;
                case 0b10:
                    length = 5;
                    value = static_cast<std::uint16_t>(previous - 4);
                    break;
                default:
                    length = 5;
                    value = static_cast<std::uint16_t>(previous + 4);
                    break;
            }
        }
        reader.skip(length);
        if (reader.exhausted()) break;
        if (repeat) {
            const std::uint64_t n = std::min(repeat, count - produced);
            std::fill(samples + produced, samples + produced + n, static_cast<std::uint16_t>(previous << 4));
            produced += n;
        } else {
            samples[produced++] = static_cast<std::uint16_t>(value << 4);
            previous = value;
        }
    }
    // The low pass ORs into these samples, so undecoded ones must not keep the buffer's earlier
    // contents.
    std::fill(samples + produced, samples + count, std::uint16_t{0});
    return produced;
}

// samples must already hold the high parts with their low four bits zero, as decodeDisparityHigh
// leaves them. If the input ends early, the remaining samples stay as they are.
std::uint64_t decodeDisparityLow(const std::uint8_t* input, std::uint64_t inputBytes, std::uint64_t count,
                                 std::uint16_t* samples) {
    BitReader reader(input, inputBytes);
    std::uint16_t previous = 0;
    std::uint64_t produced = 0;
    while (produced < count) {
        if (count - produced >= kShortCodeRoom) {
            const ShortCodeRun& run = kLowShortCodes[reader.peek(kShortCodePeekBits)];
            if (run.bits) {
                reader.skip(run.bits);
                if (reader.exhausted()) break;
                writeShortCodeRun<0, true>(run, previous, samples + produced);
                produced += run.count + run.repeat;
                previous = static_cast<std::uint16_t>(previous + run.offsets[11]);
                continue;
            }
        }
        const std::uint32_t bits = reader.peek(8);
        std::uint64_t repeat = 0;
        int length;
        std::uint16_t value = previous;
        switch (bits >> 6) {
            case 0b00:
                length = 2;
                repeat = 1;
                break;
            case 0b01:
                length = 2;
                value = static_cast<std::uint16_t>(previous + 2);
                break;
            case 0b10:
                length = 2;
                value = static_cast<std::uint16_t>(previous - 2);
                break;
            default:
                if (((bits >> 5) & 1u) == 0) {
                    length = 7;
                    // The literal sits in bits 4 to 1; bit 0 already belongs to the next code and
                    // is not skipped.
                    value = static_cast<std::uint16_t>((bits >> 1) & 0xFu);
                } else {
                    length = 8;
                    repeat = (bits & 31u) + 5;
                }
                break;
        }
        reader.skip(length);
        if (reader.exhausted()) break;
        if (repeat) {
            const std::uint64_t end = produced + std::min(repeat, count - produced);
            // previous is not wrapped to four bits: 15 plus 2 is kept as 17, and the mask gives 1.
            const std::uint16_t low = previous & 0xF;
            for (; produced < end; ++produced) samples[produced] |= low;
        } else {
            samples[produced++] |= static_cast<std::uint16_t>(value & 0xF);
            previous = value;
        }
    }
    return produced;
}

void encodeDisparity16(const std::uint16_t* samples, std::uint64_t count, ByteBuffer& out) {
    const std::uint64_t capacity = disparity16EncodedCapacity(count);
    out.resize(capacity);
    // The high stream's length is known after encoding it, so its four bytes are left free first
    // and filled in below; the low stream then starts right behind it.
    const std::uint64_t n = encodeDisparityHigh(samples, count, out.data + 4, capacity - 4);
    const std::uint32_t n32 = static_cast<std::uint32_t>(n);
    std::memcpy(out.data, &n32, 4);
    const std::uint64_t low = encodeDisparityLow(samples, count, out.data + 4 + n, capacity - 4 - n);
    out.resize(4 + n + low, true);
}

void decodeDisparity16(const std::uint8_t* input, std::uint64_t inputBytes, std::uint16_t* samples,
                       std::uint64_t count) {
    std::uint32_t n = 0;
    // With fewer than 4 bytes both streams count as empty, and the samples all become 0.
    if (inputBytes >= 4) std::memcpy(&n, input, 4);
    const std::uint64_t rest = inputBytes >= 4 ? inputBytes - 4 : 0;
    // A stored length beyond the remaining bytes is cut to them, which leaves nothing for the low
    // stream.
    const std::uint64_t high = std::min<std::uint64_t>(n, rest);
    decodeDisparityHigh(rest ? input + 4 : nullptr, high, count, samples);
    decodeDisparityLow(rest > high ? input + 4 + high : nullptr, rest - high, count, samples);
}

}  // namespace kv
