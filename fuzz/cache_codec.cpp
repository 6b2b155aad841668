// Bytes as a Redis server hands them back for a cache key: read as a plain encoded value (the
// records) and as a gzip member holding one (the message and guild lists). Checked: no crash, no
// sanitizer report, bounded work, and a value that decodes encodes to bytes that decode to it.
#include "dovaraze/enforcement/cache_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<host::json> try_decode(std::string_view bytes) {
    try {
        return dovaraze::decode_value(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decoding what an encode wrote gives the same bytes again (compared as bytes: a NaN read from
// the input is not equal to itself as a value).
void check_round_trip(const host::json& value) {
    std::string encoded = dovaraze::encode_value(value);
    std::optional<host::json> again = try_decode(encoded);
    if (!again || dovaraze::encode_value(*again) != encoded) {
        std::string text = value.dump(-1, ' ', false, host::json::error_handler_t::replace);
        std::fprintf(stderr, "an encoded value does not decode to itself: %s\n", text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto value = try_decode(bytes)) check_round_trip(*value);

    std::string inflated;
    try {
        inflated = dovaraze::gzip_decompress(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    if (auto value = try_decode(inflated)) {
        check_round_trip(*value);
        // The lists go back compressed; what the compression writes inflates to what went in.
        if (dovaraze::gzip_decompress(dovaraze::gzip_compress(inflated, 9)) != inflated) {
            std::fprintf(stderr, "gzip does not give back what it compressed\n");
            std::abort();
        }
    }
    return 0;
}
