/*
 * Splits the image into horizontal strips, filters and deflates each independently, then joins the
 * results into one PNG. encodePng compresses the first strip itself and starts threads for the
 * others; each writes only to its own Strip, so no lock is needed. After the joins, the strip
 * checksums are combined and the chunks written. The output vector is touched only once all strips
 * have succeeded, so a false return leaves it unchanged.
 */
#include "sensor/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

namespace kv {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t kSubFilter = 1;
// Rows per strip below which another thread does not pay for itself.
constexpr int32_t kMinRowsPerStrip = 64;
constexpr unsigned kMaxStrips = 8;

void putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

// Appends the CRC of the chunk whose type starts at typeStart and whose data ends out.
void finishChunk(std::vector<uint8_t>& out, size_t typeStart) {
    // The CRC covers the chunk's type and data but not its length field, hence the start at
    // typeStart.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0L, out.data() + typeStart, static_cast<uInt>(out.size() - typeStart)));
    putBigEndian32(out, crc);
}

void beginChunk(std::vector<uint8_t>& out, uint32_t length, const char* type, size_t& typeStart) {
    putBigEndian32(out, length);
    typeStart = out.size();
    out.insert(out.end(), type, type + 4);
}

// One strip's row range and result. adler starts at 1, the Adler-32 of no bytes, and covers the
// filtered rows including their filter bytes.
struct Strip {
    int32_t firstRow = 0;
    int32_t rowCount = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    uLong rawBytes = 0;
    bool ok = false;
};

// Filters and deflates rows [firstRow, firstRow + rowCount) as raw deflate data, ending with a sync
// flush (or the final block for the last strip) so that strips can be concatenated.
void compressStrip(Strip& strip, int32_t width, int channels, bool last, const PngRowSource& rows) {
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    std::vector<uint8_t> raw(rowBytes), filtered(rowBytes + 1);
    z_stream z{};
    // Negative window bits leave out the zlib header and trailer, which encodePng writes once
    // around all strips.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    // The loop never adds output space, so the buffer must hold the whole strip. The 64 extra
    // bytes are there because deflateBound does not allow for a sync flush.
    const uLong bound = deflateBound(&z, static_cast<uLong>((rowBytes + 1) * strip.rowCount)) + 64;
    strip.deflated.resize(bound);
    z.next_out = strip.deflated.data();
    z.avail_out = static_cast<uInt>(bound);
    bool ok = true;
    for (int32_t i = 0; i < strip.rowCount && ok; ++i) {
        rows(strip.firstRow + i, raw.data());
        filtered[0] = kSubFilter;
        // The first pixel has no left neighbour, so its bytes are stored as they are.
        for (int c = 0; c < channels && static_cast<size_t>(c) < rowBytes; ++c) filtered[1 + c] = raw[c];
        // Each byte minus the same channel of the pixel to its left, modulo 256: 3 after 5 is
        // stored as 254.
        for (size_t k = channels; k < rowBytes; ++k)
            filtered[1 + k] = static_cast<uint8_t>(raw[k] - raw[k - channels]);
        strip.adler = adler32(strip.adler, filtered.data(), static_cast<uInt>(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        const bool lastRow = i + 1 == strip.rowCount;
        const int flush = lastRow ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        const int result = deflate(&z, flush);
        // Input left over means the output space ran out, even when deflate returns Z_OK.
        ok = z.avail_in == 0 && (lastRow && last ? result == Z_STREAM_END : result == Z_OK);
    }
    strip.rawBytes = static_cast<uLong>((rowBytes + 1) * strip.rowCount);
    strip.deflated.resize(bound - z.avail_out);
    deflateEnd(&z);
    strip.ok = ok;
}

}  // namespace

bool encodePng(int32_t width, int32_t height, int channels, const PngRowSource& rows,
               std::vector<uint8_t>& out) {
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || !rows) return false;
    const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) + 1;
    // zlib counts in 32 bits per call and strip; keep every strip and the whole image well inside.
    if (rowBytes * static_cast<uint64_t>(height) > (uint64_t(1) << 31)) return false;

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned byRows = static_cast<unsigned>(std::max<int32_t>(1, height / kMinRowsPerStrip));
    // With 200 rows, byRows is 200 / 64 = 3, so at most 3 strips are used; below 128 rows there is
    // one.
    const unsigned stripCount = std::min({hardware, byRows, kMaxStrips});
    std::vector<Strip> strips(stripCount);
    for (unsigned s = 0; s < stripCount; ++s) {
        // Each strip starts where the previous one ends, and the remainder is spread: 200 rows in
        // 3 strips start at 0, 66 and 133. The 64-bit product cannot overflow.
        strips[s].firstRow = static_cast<int32_t>(static_cast<int64_t>(height) * s / stripCount);
        const int32_t end = static_cast<int32_t>(static_cast<int64_t>(height) * (s + 1) / stripCount);
        strips[s].rowCount = end - strips[s].firstRow;
    }
    std::vector<std::thread> workers;
    try {
        for (unsigned s = 1; s < stripCount; ++s) {
            // The threads hold references into strips and to rows, so neither may move or end
            // before the joins.
            workers.emplace_back(compressStrip, std::ref(strips[s]), width, channels, s + 1 == stripCount,
                                 std::cref(rows));
        }
    } catch (const std::system_error&) {
        // Fewer threads than hoped: the strips without one are compressed here.
    }
    compressStrip(strips[0], width, channels, stripCount == 1, rows);
    // Worker i has strip i + 1, so with 2 workers started the first strip left over is 3.
    for (unsigned s = static_cast<unsigned>(workers.size()) + 1; s < stripCount; ++s) {
        compressStrip(strips[s], width, channels, s + 1 == stripCount, rows);
    }
    for (auto& w : workers) w.join();

    uLong adler = 1;
    uint64_t deflatedBytes = 0;
    for (const Strip& s : strips) {
        if (!s.ok) return false;
        // Strips must go top to bottom: the combination depends on order and needs the byte count
        // of the right-hand part.
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.rawBytes));
        deflatedBytes += s.deflated.size();
    }
    // Two bytes of zlib header before the strips and four of Adler-32 after them.
    const uint64_t idatLength = 2 + deflatedBytes + 4;
    if (idatLength > 0x7fffffffu) return false;

    out.clear();
    // Signature 8, IHDR 12 + 13 = 25, then 12 bytes of framing each for IDAT and IEND.
    out.reserve(8 + 25 + 12 + idatLength + 12);
    out.insert(out.end(), kSignature, kSignature + 8);
    size_t typeStart = 0;
    beginChunk(out, 13, "IHDR", typeStart);
    putBigEndian32(out, static_cast<uint32_t>(width));
    putBigEndian32(out, static_cast<uint32_t>(height));
    // Bit depth 8, colour type 6 for RGBA or 2 for RGB, then compression, filter and interlace
    // methods, all 0.
    const uint8_t header[5] = {8, static_cast<uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0};
    out.insert(out.end(), header, header + 5);
    finishChunk(out, typeStart);

    beginChunk(out, static_cast<uint32_t>(idatLength), "IDAT", typeStart);
    // zlib header: deflate with a 32 KiB window, fastest level.
    out.push_back(0x78);
    out.push_back(0x01);
    for (const Strip& s : strips) out.insert(out.end(), s.deflated.begin(), s.deflated.end());
    putBigEndian32(out, static_cast<uint32_t>(adler));
    finishChunk(out, typeStart);

    beginChunk(out, 0, "IEND", typeStart);
    finishChunk(out, typeStart);
    return true;
}

}  // namespace kv
