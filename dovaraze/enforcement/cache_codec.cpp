#include "dovaraze/enforcement/cache_codec.hpp"

#include "dovaraze/core/bounded_json.hpp"

#include <zlib.h>

#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>

namespace dovaraze {

std::string gzip_compress(std::string_view data, int level) {
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start compression");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_output) {
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot start decompression");
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > max_output)
            throw std::runtime_error("gzip: decompressed value exceeds " + std::to_string(max_output) + " bytes");
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR) throw std::runtime_error("gzip: truncated data");
        throw std::runtime_error(std::string("gzip: invalid data") + (zs.msg ? std::string(": ") + zs.msg : ""));
    }
    if (zs.avail_in != 0) throw std::runtime_error("gzip: trailing bytes after the compressed value");
    return out;
}

std::string encode_value(const host::json& value) {
    std::string out;
    host::json::to_cbor(value, out);
    return out;
}

host::json decode_value(std::string_view bytes) { return decode_bounded_cbor(bytes, kMaxNestingDepth); }

}  // namespace dovaraze
