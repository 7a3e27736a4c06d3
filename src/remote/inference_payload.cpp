/*
 * Packs a JSON document and named matrices into a sequence of tagged, length-prefixed records, and
 * reads such a sequence back. The order is fixed: document, tensor count, then name, header and
 * data for each tensor; RecordCursor enforces it while reading. Large tensors can travel as
 * greyscale PNGs of their raw bytes, which restores them exactly because PNG is lossless. The hash
 * covers the document and the uncompressed tensors, so it does not depend on the compression
 * setting, and its hexadecimal form gives the cache name.
 */
#include "remote/inference_payload.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "remote/crc64.h"
#include "sensor/image/image.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

constexpr std::uint32_t kTagDocument = 0;
constexpr std::uint32_t kTagTensorCount = 1;
constexpr std::uint32_t kTagName = 2;
constexpr std::uint32_t kTagHeader = 3;
constexpr std::uint32_t kTagData = 4;
// Each record starts with a 32-bit tag and a 32-bit body length, both little-endian.
constexpr std::uint64_t kRecordHeaderSize = 8;
// Five 32-bit values: compressed flag, depth, rows, columns and channels.
constexpr std::uint64_t kTensorHeaderSize = 20;
constexpr std::uint64_t kInitialReserve = 16u << 20;
constexpr int kMaxChannels = 512;

// Indexed by OpenCV's depth code: for example 0 (CV_8U) takes 1 byte, 5 (CV_32F) takes 4 and 6
// (CV_64F) takes 8.
const std::uint64_t kBytesPerChannel[8] = {1, 1, 2, 2, 4, 4, 8, 2};

void storeLittleEndian32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t loadLittleEndian32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// A null document becomes an empty object. Sending and hashing both use this text, so the hash
// matches what is sent.
std::string documentText(const Json& document) {
    return document.is_null() ? "{}" : document.dump();
}

void appendRecord(MemoryBlockBuffer& buffer, std::uint32_t tag, const void* body, std::uint64_t length) {
    // The length field has 32 bits; a longer body would be stored with a wrapped length and put
    // the reader out of step.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("an inference payload record holds at most 4 GiB");
    }
    // Makes room for header and body together, so the two writes below need not grow the buffer
    // separately.
    buffer.reserve(buffer.size() + kRecordHeaderSize + length);
    std::uint8_t header[kRecordHeaderSize];
    storeLittleEndian32(header, tag);
    storeLittleEndian32(header + 4, static_cast<std::uint32_t>(length));
    writeToSerializationBuffer(buffer, header, sizeof header);
    // An empty body still gets its header, which keeps the record order intact, and body may then
    // be null.
    if (length > 0) writeToSerializationBuffer(buffer, body, length);
}

// The tensor's bytes row after row: its own memory when continuous, else a continuous copy.
cv::Mat continuousTensor(const cv::Mat& tensor) {
    if (tensor.dims > 2) throw std::invalid_argument("an inference tensor has at most two dimensions");
    // A region cut from a wider matrix has gaps between its rows. Cloning closes them, so the
    // callers can treat the data as one block of rawSize bytes.
    return tensor.isContinuous() ? tensor : tensor.clone();
}

std::uint64_t rawSize(const cv::Mat& tensor) {
    return static_cast<std::uint64_t>(tensor.total()) * static_cast<std::uint64_t>(tensor.elemSize());
}

// The grey layout: width cols x element size, one grey byte a pixel. False when the encoder
// cannot take the image, so the tensor goes raw instead.
bool encodeGreyLayout(const cv::Mat& tensor, ByteBuffer& png) {
    // A row of 640 elements with three float channels is 640 * 12 = 7680 bytes and becomes 7680
    // grey pixels. The limit is needed because the image width is a 32-bit signed value.
    const std::uint64_t width = static_cast<std::uint64_t>(tensor.cols) * tensor.elemSize();
    if (width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    Image<std::uint8_t, NoImageInfo> grey;
    grey.pixels = byteBufferView(tensor.data, rawSize(tensor));
    grey.width = static_cast<std::int32_t>(width);
    grey.height = tensor.rows;
    grey.stride = static_cast<std::int64_t>(width);
    return encodeGrayImageToPng(png, grey);
}

[[noreturn]] void throwTensorWithoutData(const std::string& name) {
    CV_Error(cv::Error::StsNullPtr, "inference tensor '" + name + "' has elements but no usable data");
}

// Records in their fixed order; once one is missing or out of order nothing more is read.
class RecordCursor {
  public:
    RecordCursor(const std::uint8_t* bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}

    bool intact() const { return !truncated_ && position_ == size_; }

    // On success body points into the payload itself, so it is valid only as long as those bytes
    // are. After a failure neither output may be used, since length can already hold the rejected
    // record's value.
    bool read(std::uint32_t tag, const std::uint8_t*& body, std::uint64_t& length) {
        if (truncated_) return false;
        // position_ never exceeds size_, so the subtraction cannot wrap. The length test below
        // also subtracts instead of adding, so a huge length cannot overflow past it.
        if (size_ - position_ < kRecordHeaderSize) return stop();
        const std::uint8_t* header = bytes_ + position_;
        length = loadLittleEndian32(header + 4);
        if (loadLittleEndian32(header) != tag || length > size_ - position_ - kRecordHeaderSize)
            return stop();
        body = header + kRecordHeaderSize;
        position_ += kRecordHeaderSize + length;
        return true;
    }

  private:
    bool stop() {
        // The failure is permanent: later reads fail at once and intact() stays false, so one
        // check at the end covers the whole sequence.
        truncated_ = true;
        return false;
    }

    const std::uint8_t* bytes_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    bool truncated_ = false;
};

// The width and height a PNG's header declares; false for bytes that are not a PNG.
bool pngDeclaredSize(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t& width,
                     std::uint64_t& height) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes reach just past the two sizes: the signature (8), the first chunk's length (4), its
    // type "IHDR" (4), then width and height (4 each), both big-endian.
    if (size < 24 || std::memcmp(bytes, kSignature, 8) != 0 || std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    const auto bigEndian = [&](int at) {
        return static_cast<std::uint64_t>(bytes[at]) << 24 | static_cast<std::uint64_t>(bytes[at + 1]) << 16 |
               static_cast<std::uint64_t>(bytes[at + 2]) << 8 | static_cast<std::uint64_t>(bytes[at + 3]);
    };
    width = bigEndian(16);
    height = bigEndian(20);
    return true;
}

// Consumes exactly one name, header and data record, and throws when they do not describe a usable
// tensor. A missing name alone does not throw here, but it stops the cursor, so the header read
// then fails and does.
cv::Mat readTensor(RecordCursor& cursor, std::string& name) {
    const std::uint8_t* body = nullptr;
    std::uint64_t length = 0;
    name.clear();
    if (cursor.read(kTagName, body, length)) name.assign(reinterpret_cast<const char*>(body), length);

    // Columns and channels default to 1, so a header of only three values describes a
    // single-column, single-channel tensor. Values after the fifth are ignored.
    std::int32_t items[5] = {0, 0, 0, 1, 1};
    std::uint64_t itemCount = 0;
    if (cursor.read(kTagHeader, body, length)) {
        itemCount = length / 4;
        for (std::uint64_t i = 0; i < itemCount && i < 5; ++i) {
            items[i] = static_cast<std::int32_t>(loadLittleEndian32(body + 4 * i));
        }
    }
    // Without rows, or with a shape no matrix has, the tensor cannot be described.
    if (itemCount < 3) throwTensorWithoutData(name);
    const bool compressed = items[0] != 0;
    const int depth = items[1] & 7;
    const std::int64_t rows = items[2];
    std::int64_t cols = itemCount >= 4 ? items[3] : 1;
    std::int64_t channels = itemCount >= 5 ? items[4] : 1;
    // More channels than a matrix type can carry are folded into the columns, which leaves the
    // byte count unchanged: 10 columns of 1024 channels become 10240 columns of one.
    if (channels > kMaxChannels) {
        cols *= channels;
        channels = 1;
    }
    if (rows < 0 || cols < 0 || channels < 1 || cols > std::numeric_limits<std::int32_t>::max()) {
        throwTensorWithoutData(name);
    }
    const std::uint64_t elementSize = kBytesPerChannel[depth] * static_cast<std::uint64_t>(channels);
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    // Dividing the maximum tests for overflow without causing it; a wrapped product would make the
    // size checks below pass for too little data.
    if (elements != 0 && elementSize > std::numeric_limits<std::uint64_t>::max() / elements)
        throwTensorWithoutData(name);
    const std::uint64_t raw = elements * elementSize;
    const int type = CV_MAKETYPE(depth, static_cast<int>(channels));

    // Read before the test for an empty tensor so that the cursor moves past the data record even
    // when its content is not needed.
    const bool hasData = cursor.read(kTagData, body, length);
    // An empty tensor keeps its shape and type. If its data record is missing, nothing is thrown,
    // but the cursor is stopped and the reply ends up reported as incomplete.
    if (raw == 0) return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type);
    if (!hasData) throwTensorWithoutData(name);
    // Allocated only once the bytes are known to hold the tensor, so a peer's sizes alone never
    // reserve memory.
    cv::Mat tensor;
    if (compressed) {
        std::uint64_t width = 0, height = 0;
        // The sizes in the PNG header have to match the tensor before decoding starts, so a small
        // PNG that declares a huge picture is refused without being unpacked. The decoded image is
        // checked again below.
        if (!pngDeclaredSize(body, length, width, height) ||
            width != static_cast<std::uint64_t>(cols) * elementSize ||
            height != static_cast<std::uint64_t>(rows)) {
            throwTensorWithoutData(name);
        }
        GrayImage grey;
        if (!decodeImageBytes(byteBufferView(body, length), grey) ||
            static_cast<std::uint64_t>(grey.width) != width ||
            static_cast<std::uint64_t>(grey.height) != height || grey.pixels.size < raw) {
            throwTensorWithoutData(name);
        }
        tensor.create(static_cast<int>(rows), static_cast<int>(cols), type);
        for (std::int64_t row = 0; row < rows; ++row) {
            // The decoded image may pad its rows, so each row is found through the stride and only
            // its width bytes are copied.
            std::memcpy(tensor.ptr(static_cast<int>(row)), grey.pixels.data + row * grey.stride, width);
        }
    } else {
        // Surplus bytes are tolerated and ignored; only too few are an error.
        if (length < raw) throwTensorWithoutData(name);
        tensor.create(static_cast<int>(rows), static_cast<int>(cols), type);
        std::memcpy(tensor.data, body, raw);
    }
    return tensor;
}

}  // namespace

void serializeInferenceRequest(MemoryBlockBuffer& buffer, const Json& document, const TensorMap& tensors,
                               std::int32_t compression) {
    // One large reservation up front saves repeated growth while the records are appended.
    buffer.reserve(buffer.size() + kInitialReserve);
    const std::string text = documentText(document);
    appendRecord(buffer, kTagDocument, text.data(), text.size());
    std::uint8_t count[4];
    storeLittleEndian32(count, static_cast<std::uint32_t>(tensors.size()));
    appendRecord(buffer, kTagTensorCount, count, sizeof count);

    for (const auto& entry : tensors) {
        const cv::Mat tensor = continuousTensor(entry.second);
        const std::uint64_t raw = rawSize(tensor);
        ByteBuffer png;
        // The conditions run from cheap to costly, so the encoder is tried only for a tensor above
        // the threshold. When it declines, the flag stays 0 and the raw bytes are sent.
        const bool compressed =
            compression != 0 && raw > kInferenceCompressionThreshold && encodeGreyLayout(tensor, png);
        std::uint8_t header[kTensorHeaderSize];
        storeLittleEndian32(header, compressed ? 1 : 0);
        storeLittleEndian32(header + 4, static_cast<std::uint32_t>(tensor.depth()));
        storeLittleEndian32(header + 8, static_cast<std::uint32_t>(tensor.rows));
        storeLittleEndian32(header + 12, static_cast<std::uint32_t>(tensor.cols));
        storeLittleEndian32(header + 16, static_cast<std::uint32_t>(tensor.channels()));
        appendRecord(buffer, kTagName, entry.first.data(), entry.first.size());
        appendRecord(buffer, kTagHeader, header, sizeof header);
        if (compressed) {
            appendRecord(buffer, kTagData, png.data, png.size);
        } else {
            appendRecord(buffer, kTagData, tensor.data, raw);
        }
    }
}

// Returns the document and replaces the tensors. Damage to a tensor throws, while an unreadable
// document gives null JSON and sets complete to false, with the tensors still read.
Json deserializeInferenceReply(const ByteBuffer& payload, TensorMap& tensors, bool* complete) {
    // An empty payload is no exception: it gives an empty object, no tensors and complete set to
    // false.
    if (payload.size == 0) {
        if (complete != nullptr) *complete = false;
        tensors.clear();
        std::string error;
        return Json::parse("{}", error);
    }
    RecordCursor cursor(payload.data, payload.size);
    const std::uint8_t* body = nullptr;
    std::uint64_t length = 0;
    std::string text;
    if (cursor.read(kTagDocument, body, length)) text.assign(reinterpret_cast<const char*>(body), length);
    std::string error;
    Json document = Json::parse(text, error);
    if (!error.empty()) document = Json();

    std::int32_t count = 0;
    if (cursor.read(kTagTensorCount, body, length) && length >= 4) {
        // The count is read as signed, so a value of 2^31 or more turns negative and the loop does
        // not run. A positive count larger than the tensors present ends in an exception from
        // readTensor.
        count = static_cast<std::int32_t>(loadLittleEndian32(body));
    }
    // Collected separately and swapped in at the end, so an exception leaves the caller's map as
    // it was. If a name occurs twice, the later tensor wins.
    TensorMap read;
    for (std::int32_t i = 0; i < count; ++i) {
        std::string name;
        cv::Mat tensor = readTensor(cursor, name);
        read[name] = tensor;
    }
    tensors.swap(read);
    // Complete also requires that no bytes are left after the last expected record.
    if (complete != nullptr) *complete = cursor.intact() && error.empty();
    return document;
}

std::uint64_t hashInferenceRequest(const Json& document, const TensorMap& tensors) {
    Crc64 crc;
    const std::string text = documentText(document);
    crc.update(text.data(), text.size());
    for (const auto& entry : tensors) {
        // Hashing the continuous form keeps row padding out of the result, so a region and its
        // clone hash alike.
        const cv::Mat tensor = continuousTensor(entry.second);
        crc.update(entry.first.data(), entry.first.size());
        std::uint8_t shape[12];
        storeLittleEndian32(shape, static_cast<std::uint32_t>(tensor.rows));
        storeLittleEndian32(shape + 4, static_cast<std::uint32_t>(tensor.cols));
        // The type combines depth and channel count, so equal bytes with a different element
        // layout give different input to the checksum.
        storeLittleEndian32(shape + 8, static_cast<std::uint32_t>(tensor.type()));
        crc.update(shape, sizeof shape);
        crc.update(tensor.data, rawSize(tensor));
    }
    return crc.finish();
}

std::string inferenceCacheName(std::uint64_t hash) {
    // Sixteen digits and the terminating zero. Leading zeros are kept, so names have equal length:
    // 0xAB gives "00000000000000ab".
    char name[17];
    std::snprintf(name, sizeof name, "%016" PRIx64, hash);
    return name;
}

}  // namespace kv
