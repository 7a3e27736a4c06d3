/*
 * Checks the inference payload in both directions: what the writer produces is compared with fixed
 * bytes, walked record by record and read back, while payloads built by hand drive the reader
 * through short headers, truncation and contradictory sizes. A payload is a run of records, each a
 * 32-bit tag, a 32-bit body length and the body, low byte first: document, tensor count, then
 * name, header and data for each tensor. The request hash is checked against a plain CRC loop kept
 * here, so an error in the optimised code can't hide in its own expected values.
 */
#include "remote/inference_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <stdexcept>
#include <vector>

#include "remote/crc64.h"

namespace kv {
namespace {

std::vector<std::uint8_t> payloadOf(const Json& document, const TensorMap& tensors,
                                    std::int32_t compression) {
    MemoryBlockBuffer buffer;
    serializeInferenceRequest(buffer, document, tensors, compression);
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// The copy is freed on return while the callers go on to inspect the tensors, so the reader must
// give them storage of their own and never point them into the payload.
Json readPayload(const std::vector<std::uint8_t>& bytes, TensorMap& tensors) {
    // An exactly sized heap copy, so the sanitizers see any read past the payload.
    std::vector<std::uint8_t> copy(bytes);
    return deserializeInferenceReply(byteBufferView(copy.data(), copy.size()), tensors);
}

// Shifting puts the low byte first whatever the host's order: 600 is 0x258 and becomes 58 02 00
// 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts the body alone, not the 8 bytes before it, and nothing is padded: a one-letter
// name takes 9 bytes and leaves the next record unaligned.
void record(std::vector<std::uint8_t>& out, std::uint32_t tag, const std::vector<std::uint8_t>& body) {
    put32(out, tag);
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// The cast keeps the two's complement bits, so -2 goes out as fe ff ff ff; the negative-size cases
// depend on that.
std::vector<std::uint8_t> ints(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::int32_t v : values) put32(out, static_cast<std::uint32_t>(v));
    return out;
}

// A payload of "{}" and one tensor "t" with the given header items and data bytes.
std::vector<std::uint8_t> handMade(std::initializer_list<std::int32_t> header,
                                   const std::vector<std::uint8_t>& data, bool withData = true) {
    // Tests patch the result at fixed offsets. The document record fills bytes 0 to 9 with its
    // body at 8, and the count record fills bytes 10 to 21 with its body at 18, so these two must
    // stay first and keep their sizes.
    std::vector<std::uint8_t> out;
    record(out, 0, {'{', '}'});
    record(out, 1, ints({1}));
    record(out, 2, {'t'});
    record(out, 3, ints(header));
    if (withData) record(out, 4, data);
    return out;
}

// One byte per step, shifting right, with the register inverted at the start and the end. Without
// input the two inversions cancel and the result is 0, which the zero-length case relies on.
std::uint64_t oneTableCrc64(const std::uint8_t* bytes, std::size_t size) {
    static std::uint64_t table[256];
    static bool built = false;
    if (!built) {
        for (std::uint64_t i = 0; i < 256; ++i) {
            std::uint64_t r = i;
            for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xC96C5795D7870F42ull : r >> 1;
            table[i] = r;
        }
        built = true;
    }
    std::uint64_t r = ~0ull;
    for (std::size_t i = 0; i < size; ++i) r = (r >> 8) ^ table[(r ^ bytes[i]) & 255];
    return ~r;
}

TEST(InferencePayload, GoldenBytesAndCacheName) {
    // The record sizes are 10, 12, 9, 28 and 10 bytes, 69 in all. The null document passed below
    // is written as the two characters of an empty object.
    const cv::Mat a = (cv::Mat_<std::uint8_t>(1, 2) << 7, 9);
    const TensorMap tensors{{"a", a}};
    const std::vector<std::uint8_t> expected = {
        0x00, 0, 0, 0, 0x02, 0, 0, 0, '{',  '}',                                 // document
        0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0,    0, 0,                          // one tensor
        0x02, 0, 0, 0, 0x01, 0, 0, 0, 'a',                                       // its name
        0x03, 0, 0, 0, 0x14, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // raw, depth 0, 1 row,
        2,    0, 0, 0, 1,    0, 0, 0,                                            // 2 columns, 1 channel
        0x04, 0, 0, 0, 0x02, 0, 0, 0, 0x07, 0x09,                                // its data
    };
    EXPECT_EQ(payloadOf(Json(), tensors, 0), expected);
    ASSERT_EQ(expected.size(), 69u);
    EXPECT_EQ(inferenceCacheName(hashInferenceRequest(Json(), tensors)), "178370b3de972821");
}

TEST(InferencePayload, Crc64MatchesTheCheckValueAndAOneTableLoop) {
    Crc64 crc;
    crc.update("123456789", 9);
    EXPECT_EQ(crc.finish(), 0x995dc9bbdf1939faull);

    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes(10000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // 7, 8 and 9 straddle an eight-byte step, where a loop over whole words hands over to single
    // bytes.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 1000u, 10000u}) {
        Crc64 split;
        // Cutting at a third checks that state carries over between updates at uneven places: 1000
        // splits into 333 and 667, while lengths 0 and 1 make the first update empty.
        const std::size_t cut = length / 3;
        split.update(bytes.data(), cut);
        split.update(bytes.data() + cut, length - cut);
        EXPECT_EQ(split.finish(), oneTableCrc64(bytes.data(), length)) << length;
    }
}

TEST(InferencePayload, RoundTripsWithAndWithoutCompression) {
    std::mt19937 random(5);
    cv::Mat grey(40, 40, CV_8UC1), floats(100, 100, CV_32FC1), quad(2, 4, CV_32FC4), halves(3, 5, CV_16FC2);
    cv::randu(grey, 0, 256);
    cv::randu(floats, -1e6, 1e6);
    cv::randu(quad, -5, 5);
    cv::randu(halves, 0, 100);
    cv::Mat big(64, 64, CV_16UC3);
    cv::randu(big, 0, 65536);
    // Its rows hold 20 x 6 = 120 bytes but start 64 x 6 = 384 bytes apart, so copying it as a
    // single block would pick up pixels from outside the region.
    const cv::Mat region = big(cv::Rect(3, 5, 20, 10));  // not continuous
    const TensorMap tensors{
        {"image10", grey}, {"image2", floats}, {"cam0", quad}, {"h", halves}, {"r", region}};
    std::string error;
    const Json document = Json::parse("{\"frameSize\": [320, 240], \"image_format\": \"BGR\"}", error);
    for (std::int32_t compression : {0, 2}) {
        // The stale entry must be gone after the read; merging into the map would leave six
        // tensors and fail the size check.
        TensorMap read{{"stale", cv::Mat(1, 1, CV_8UC1)}};
        const Json back = readPayload(payloadOf(document, tensors, compression), read);
        EXPECT_EQ(back, document);
        ASSERT_EQ(read.size(), tensors.size());
        for (const auto& entry : tensors) {
            const cv::Mat& got = read.at(entry.first);
            ASSERT_EQ(got.type(), entry.second.type()) << entry.first;
            ASSERT_EQ(got.size(), entry.second.size()) << entry.first;
            // Cloning packs the region's rows together, so one memcmp can cover the whole tensor.
            // Comparing bytes also holds the floats to exact equality, with no rounding allowed.
            const cv::Mat want = entry.second.clone();
            EXPECT_EQ(std::memcmp(got.data, want.data, want.total() * want.elemSize()), 0) << entry.first;
        }
    }
}

// Walks a payload's records: (tag, body) pairs.
std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records(
    const std::vector<std::uint8_t>& bytes) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
    // Meant for the writer's own output: a length is trusted to stay inside the payload. memcpy is
    // used because records may start at any offset, and it takes the host to be little-endian.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::uint32_t tag, length;
        std::memcpy(&tag, &bytes[at], 4);
        std::memcpy(&length, &bytes[at + 4], 4);
        out.emplace_back(tag,
                         std::vector<std::uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + length));
        at += 8 + length;
    }
    return out;
}

TEST(InferencePayload, CompressionRuleNameOrderAndGreyLayout) {
    const TensorMap tensors{{"image2", cv::Mat(1, 1025, CV_8UC1, cv::Scalar(3))},
                            {"cam0", cv::Mat(1, 1024, CV_8UC1, cv::Scalar(4))},
                            {"image10", cv::Mat(40, 40, CV_8UC1, cv::Scalar(5))},
                            {"quad", cv::Mat(2, 4, CV_32FC4, cv::Scalar(1, 2, 3, 4))},
                            {"floats", cv::Mat(100, 100, CV_32FC1, cv::Scalar(0.25))}};
    for (std::int32_t compression : {0, 2}) {
        const auto recs = records(payloadOf(Json(), tensors, compression));
        // Document and count come first, then three records per tensor, so tensor i has its name
        // at 2 + 3i, its header at 3 + 3i and its data at 4 + 3i.
        ASSERT_EQ(recs.size(), 2u + 3u * tensors.size());
        std::vector<std::string> names;
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            const auto& name = recs[2 + 3 * i].second;
            const std::string n(name.begin(), name.end());
            names.push_back(n);
            std::int32_t compressed;
            std::memcpy(&compressed, recs[3 + 3 * i].second.data(), 4);
            // The expected set is the tensors above 1024 bytes: cam0 with exactly 1024 stays raw
            // and image2 with 1025 is compressed, while quad has only 2 x 4 x 16 = 128. The header
            // holds 1 for compressed data even though the setting passed is 2.
            const bool wantCompressed =
                compression != 0 && (n == "image2" || n == "image10" || n == "floats");
            EXPECT_EQ(compressed, wantCompressed ? 1 : 0) << n << " compression " << compression;
            if (!wantCompressed) continue;
            // The grey layout, read by an independent decoder: three equal channels holding the raw bytes.
            const std::vector<std::uint8_t>& png = recs[4 + 3 * i].second;
            const cv::Mat decoded = cv::imdecode(png, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(decoded.type(), CV_8UC3) << n;
            const cv::Mat& source = tensors.at(n);
            // A column of the picture is a byte of the tensor, not an element: floats has 100
            // columns of 4 bytes and becomes 400 wide.
            EXPECT_EQ(decoded.cols, source.cols * static_cast<int>(source.elemSize())) << n;
            EXPECT_EQ(decoded.rows, source.rows) << n;
            std::vector<cv::Mat> planes;
            cv::split(decoded, planes);
            // This header views the source's bytes without copying, which works because these
            // tensors are continuous.
            const cv::Mat raw(source.rows, decoded.cols, CV_8UC1, source.data);
            for (const cv::Mat& plane : planes) EXPECT_EQ(cv::norm(plane, raw, cv::NORM_INF), 0.0) << n;
        }
        // Names sort as text, not by number, so image10 comes before image2.
        EXPECT_EQ(names, (std::vector<std::string>{"cam0", "floats", "image10", "image2", "quad"}));
    }
}

TEST(InferencePayload, ReaderEdgeCases) {
    TensorMap read;
    // An empty payload: the empty object and no tensors.
    read["x"] = cv::Mat(1, 1, CV_8UC1);
    const Json empty = deserializeInferenceReply(ByteBuffer(), read);
    EXPECT_TRUE(empty.is_object());
    EXPECT_TRUE(read.empty());

    // Channels above 512 read as one channel of cols x channels columns.
    readPayload(handMade({0, 0, 1, 2, 600}, std::vector<std::uint8_t>(1200, 1)), read);
    EXPECT_EQ(read.at("t").type(), CV_8UC1);
    EXPECT_EQ(read.at("t").cols, 1200);
    // A 12-byte header reads with one column and one channel; a 16-byte one with one channel.
    readPayload(handMade({0, 2, 3}, {1, 0, 2, 0, 3, 0}), read);
    EXPECT_EQ(read.at("t").type(), CV_16UC1);
    EXPECT_EQ(read.at("t").size(), cv::Size(1, 3));
    readPayload(handMade({0, 5, 1, 2}, std::vector<std::uint8_t>(8, 0)), read);
    EXPECT_EQ(read.at("t").size(), cv::Size(2, 1));
    // A JSON record that does not parse is a null document; the tensors are still read.
    std::vector<std::uint8_t> bad = handMade({0, 0, 1, 1, 1}, {42});
    // Byte 8 is the first of the document's body, so the text becomes "[}" while its length stays
    // right and the later records are still found.
    bad[8] = '[';
    EXPECT_TRUE(readPayload(bad, read).is_null());
    EXPECT_EQ(read.at("t").at<std::uint8_t>(0), 42);
    // Cut inside the last data record: fails when the tensor has elements, reads when it has none.
    std::vector<std::uint8_t> cut = handMade({0, 0, 2, 2, 1}, {1, 2, 3, 4});
    // The record still announces 4 bytes with 3 left, unlike the short data case of the next test,
    // whose length honestly says 3.
    cut.resize(cut.size() - 1);
    EXPECT_THROW(readPayload(cut, read), cv::Exception);
    readPayload(handMade({0, 0, 0, 5, 1}, {}, false), read);
    EXPECT_EQ(read.at("t").total(), 0u);

    // Whether a stored payload is intact: every record whole and the last one ending it.
    const std::vector<std::uint8_t> whole = handMade({0, 0, 1, 2, 1}, {1, 2});
    bool complete = false;
    std::vector<std::uint8_t> copy = whole;
    deserializeInferenceReply(byteBufferView(copy.data(), copy.size()), read, &complete);
    EXPECT_TRUE(complete);
    // A single extra byte is too short to be a record. The tensors still read without an
    // exception, and only the flag reports it.
    copy.push_back(0);
    deserializeInferenceReply(byteBufferView(copy.data(), copy.size()), read, &complete);
    EXPECT_FALSE(complete);
    // Bytes 4 to 7, read as a length, reach far past the 14 bytes present. This must clear the
    // flag without throwing, since no tensor was announced.
    const char garbage[] = "not a payload";
    deserializeInferenceReply(byteBufferView(garbage, sizeof garbage), read, &complete);
    EXPECT_FALSE(complete);
}

TEST(InferencePayload, TensorsThatCannotBeReadLeaveTheMapUnchanged) {
    std::vector<std::uint8_t> png;
    cv::imencode(".png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(9, 9, 9)), png);
    // Most cases break one thing only. The negative sizes come with 4 data bytes, which would fit
    // if the sign were lost, and the overflow case needs about 2 to the power 74 bytes, more than
    // 64 bits can count.
    const struct {
        const char* what;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"no header record",
         [] {
             std::vector<std::uint8_t> out;
             record(out, 0, {'{', '}'});
             record(out, 1, ints({1}));
             record(out, 2, {'t'});
             return out;
         }()},
        {"header of 8 bytes", handMade({0, 0}, {1})},
        {"negative rows", handMade({0, 0, -2, 2, 1}, {1, 2, 3, 4})},
        {"negative columns", handMade({0, 0, 2, -2, 1}, {1, 2, 3, 4})},
        {"no channels", handMade({0, 0, 2, 2, 0}, {1, 2, 3, 4})},
        {"raw size overflows", handMade({0, 6, 0x7fffffff, 0x7fffffff, 512}, {1})},
        {"short data", handMade({0, 0, 2, 2, 1}, {1, 2, 3})},
        {"a PNG of another size", handMade({1, 0, 2, 2, 1}, png)},
        {"not a PNG", handMade({1, 0, 2, 9, 1}, std::vector<std::uint8_t>(40, 7))},
        {"a count past the records",
         [] {
             std::vector<std::uint8_t> out = handMade({0, 0, 1, 1, 1}, {5});
             // The first tensor here is sound and the failure comes at the second, so the reader
             // may touch the caller's map only once all announced tensors have been read.
             out[18] = 0xff;  // 255 tensors announced, one present
             return out;
         }()},
    };
    for (const auto& k : cases) {
        TensorMap read{{"kept", cv::Mat(1, 1, CV_8UC1, cv::Scalar(1))}};
        EXPECT_THROW(readPayload(k.payload, read), cv::Exception) << k.what;
        ASSERT_EQ(read.size(), 1u) << k.what;
        EXPECT_EQ(read.count("kept"), 1u) << k.what;
    }
    // A PNG of exactly the declared grey-layout size reads.
    std::vector<std::uint8_t> fitting;
    // Nine columns match the declared 2 x 9 single-byte tensor, and the three equal channels
    // shrink back to one value per byte.
    cv::imencode(".png", cv::Mat(2, 9, CV_8UC3, cv::Scalar(9, 9, 9)), fitting);
    TensorMap read;
    readPayload(handMade({1, 0, 2, 9, 1}, fitting), read);
    EXPECT_EQ(read.at("t").at<std::uint8_t>(1, 8), 9);
}

TEST(InferencePayload, WriterRefusesMoreThanTwoDimensions) {
    // A header has room for rows and columns only. The writer reports this with
    // std::invalid_argument, whereas the reader's failures are cv::Exception.
    const int sizes[] = {2, 2, 2};
    MemoryBlockBuffer buffer;
    EXPECT_THROW(serializeInferenceRequest(buffer, Json(), {{"cube", cv::Mat(3, sizes, CV_8UC1)}}, 0),
                 std::invalid_argument);
}

TEST(InferencePayload, HashCoversContentOnly) {
    cv::Mat image(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    std::string error;
    const Json document = Json::parse("{\"k\": 1}", error);
    const std::uint64_t base = hashInferenceRequest(document, {{"image0", image}});
    // With a null document and no tensors the hash is the CRC of these two characters alone; no
    // tensor count is mixed in.
    Crc64 braces;
    braces.update("{}", 2);
    EXPECT_EQ(hashInferenceRequest(Json(), {}), braces.finish());
    // A plain Mat assignment would share pixels and alter the image that the later comparisons
    // still use.
    cv::Mat changed = image.clone();
    changed.at<cv::Vec3b>(7, 7)[2] = 4;
    EXPECT_NE(hashInferenceRequest(document, {{"image0", changed}}), base);
    EXPECT_NE(hashInferenceRequest(document, {{"image1", image}}), base);
    // Both reshapes keep the same 192 bytes, as 4 x 16 with three channels and then 8 x 24 with
    // one, so rows, columns and channels must enter the hash along with the data.
    EXPECT_NE(hashInferenceRequest(document, {{"image0", image.reshape(3, 4)}}), base);
    EXPECT_NE(hashInferenceRequest(document, {{"image0", image.reshape(1)}}), base);
    EXPECT_NE(hashInferenceRequest(Json::parse("{\"k\": 2}", error), {{"image0", image}}), base);
}

}  // namespace
}  // namespace kv
