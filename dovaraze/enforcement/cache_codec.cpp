/*
 * Turns JSON values into CBOR bytes and back, and separately packs and unpacks byte strings as
 * gzip. The two layers do not call each other, so a caller that compressed an encoded value must
 * decompress it before decoding. Decoding feeds the parser's events to a builder that grows the
 * tree through a stack of open containers; an event answered with false stops the parse, and the
 * recorded reason becomes the exception's text. No state outlives a call.
 */
#include "dovaraze/enforcement/cache_codec.hpp"

#include <zlib.h>

#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovaraze {

namespace {

// Builds the value from the reader's events, refusing what is not cache data (binary strings)
// and nesting deep enough to threaten the stack of the recursive reader. A map's entries are
// appended as they come and found again through an index of their places, so a map of n entries
// costs n steps, not n squared, whether or not its keys repeat; a repeated key keeps its first
// place and takes the last value, as a plain parse would.
class DataOnlyBuilder final : public nlohmann::json_sax<host::json> {
public:
    explicit DataOnlyBuilder(host::json& root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return refuse("binary strings are not cache data"); }

    bool start_object(std::size_t) override { return open(host::json::object()); }
    // The key waits here until its value arrives, as a scalar or as an opening container, and
    // place() then files the two together.
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    // Only the frame goes: the container was put into its parent when it opened and has been
    // filled in place.
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(host::json::array()); }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        if (reason_.empty()) reason_ = error.what();
        return false;
    }

    const std::string& reason() const { return reason_; }

private:
    struct Frame {
        // Points into the tree being built. It stays valid because a parent gains no entries while
        // one of its children is open, so its storage cannot move under the child.
        host::json* value;
        std::unordered_map<std::string, std::size_t> places;  // for maps: each key's entry
    };

    bool open(host::json container) {
        // Counts the container about to open: with 127 open the 128th is accepted, with 128 open
        // the next is refused. Scalars add no depth.
        if (frames_.size() + 1 > kMaxNestingDepth) return refuse("value nested too deeply");
        host::json* made = place(std::move(container));
        frames_.push_back(Frame{made, {}});
        return true;
    }
    bool put(host::json value) {
        place(std::move(value));
        return true;
    }
    // Puts the value at the root, at the end of the open array or under the pending key, and
    // returns where it now lives so that open() can keep filling it.
    host::json* place(host::json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        auto& entries = top.value->get_ref<host::json::object_t&>();
        // The index copies the key, since the entry itself takes key_ by move further down. For
        // a:1, b:2, a:3 the places are a=0 and b=1; the third value finds place 0, and the result
        // is a:3, b:2.
        auto [place, added] = top.places.try_emplace(key_, entries.size());
        if (!added) {
            host::json& existing = std::next(entries.begin(), static_cast<std::ptrdiff_t>(place->second))->second;
            existing = std::move(value);
            return &existing;
        }
        entries.emplace_back(std::move(key_), std::move(value));
        return &entries.back().second;
    }
    bool refuse(const char* why) {
        reason_ = why;
        return false;
    }

    host::json& root_;
    std::vector<Frame> frames_;
    std::string key_;
    std::string reason_;
};

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
    // zlib counts input in a uInt, so a longer value would be cut short by the cast below.
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    // Adding 16 to the 15 window bits selects a gzip wrapper instead of a zlib one.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start compression");
    // The buffer has zlib's worst-case size, so a single deflate call can finish the stream and
    // any result but Z_STREAM_END is a failure.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked only after deflateEnd, so the stream's memory is released on failure too.
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_output) {
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot start decompression");
    // Releases the inflate state on every way out, the throws in the loop included.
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
        // Checked before appending, so the result never grows past the limit. At the default 16
        // MiB, 256 full chunks of 65536 bytes fit exactly and one more byte throws.
        if (out.size() + produced > max_output)
            throw std::runtime_error("gzip: decompressed value exceeds " + std::to_string(max_output) + " bytes");
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        // Each round offers a fresh output chunk, so no progress means the input ran out before
        // the stream's end; empty input ends here as well.
        if (rc == Z_BUF_ERROR) throw std::runtime_error("gzip: truncated data");
        throw std::runtime_error(std::string("gzip: invalid data") + (zs.msg ? std::string(": ") + zs.msg : ""));
    }
    // A second gzip member after the first counts as trailing bytes too.
    if (zs.avail_in != 0) throw std::runtime_error("gzip: trailing bytes after the compressed value");
    return out;
}

std::string encode_value(const host::json& value) {
    std::string out;
    host::json::to_cbor(value, out);
    return out;
}

host::json decode_value(std::string_view bytes) {
    host::json result;
    DataOnlyBuilder builder(result);
    // The final true makes the parse strict: bytes left over after the one value are an error.
    bool ok = host::json::sax_parse(bytes.begin(), bytes.end(), &builder, host::json::input_format_t::cbor, true);
    if (!ok) throw std::runtime_error(builder.reason().empty() ? "malformed cached value" : builder.reason());
    return result;
}

}  // namespace dovaraze
