#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <opencv2/core.hpp>

#include "core/config/json.h"
#include "core/files/byte_buffer.h"
#include "sensor/serialization/serialization_buffer.h"

namespace kv {

// Named two-dimensional tensors, always written in byte-wise ascending name order.
using TensorMap = std::map<std::string, cv::Mat>;

// Tensors of more raw bytes than this are sent as grey PNG images when compression is on.
constexpr std::uint64_t kInferenceCompressionThreshold = 1024;

// Appends the payload of a JSON document and its tensors to the buffer. compression != 0 sends
// tensors above the threshold as PNG images in the grey layout (one byte per grey pixel, each
// row cols x element size bytes wide). Throws std::invalid_argument for a tensor of more than two
// dimensions.
void serializeInferenceRequest(MemoryBlockBuffer& buffer, const Json& document, const TensorMap& tensors,
                               std::int32_t compression);

// Reads a payload: returns its document (null when its text does not parse) and replaces the
// tensors. A payload that ends early is read as far as its records are whole. A tensor with
// elements but no usable data (missing or short records, a header that cannot describe a matrix,
// a PNG that does not decode to its size) throws cv::Exception and leaves the tensors unchanged.
// complete, when given, tells whether every record was whole, in order and the last one ended the
// payload, and the document parsed: what a stored payload must be to count as intact.
Json deserializeInferenceReply(const ByteBuffer& payload, TensorMap& tensors, bool* complete = nullptr);

// CRC-64/XZ of the document's text and every tensor's name, shape, type and raw bytes.
std::uint64_t hashInferenceRequest(const Json& document, const TensorMap& tensors);

// The hash as 16 lowercase hexadecimal digits: the name of a reply-cache file.
std::string inferenceCacheName(std::uint64_t hash);

}  // namespace kv
