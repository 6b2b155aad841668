// How cache values travel to Redis and back: CBOR of JSON data, gzip-compressed where large.
// Reading back is data-only and bounded: anything that is not such a value, or that inflates past
// kMaxInflatedBytes, or nests deeper than kMaxNestingDepth, is an error.
#pragma once
#include "host/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace dovaraze {

inline constexpr std::size_t kMaxInflatedBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxNestingDepth = 128;

// One RFC 1952 gzip member of `data`.
std::string gzip_compress(std::string_view data, int level = 9);
// Inflates one gzip member; throws std::runtime_error for anything else, for trailing bytes, and
// when the output would pass `max_output` bytes.
std::string gzip_decompress(std::string_view data, std::size_t max_output = kMaxInflatedBytes);
// The value codec shared by every cache operation.
std::string encode_value(const host::json& value);
// Throws std::runtime_error (or a json exception) for bytes that are not one encoded data value.
host::json decode_value(std::string_view bytes);

}  // namespace dovaraze
