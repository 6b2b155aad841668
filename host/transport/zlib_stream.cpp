#include "host/transport/zlib_stream.hpp"

#include <zlib.h>

#include <memory>

namespace host::transport {

struct ZlibStreamInflater::Impl {
    Impl() {
        if (inflateInit(&stream) != Z_OK) throw ZlibStreamError("zlib-stream: cannot start inflating");
        // The check value of a zlib stream is compared at its end, and this stream never ends
        // (an end breaks it): keeping the sum of every byte inflated would be work for nothing.
        // TLS vouches for the bytes.
        inflateValidate(&stream, 0);
    }
    ~Impl() { inflateEnd(&stream); }
    z_stream stream{};
    bool broken = false;
    // Inflated bytes land here first and are appended from here: the message grows by what came
    // out, with no filling of room it may never need.
    static constexpr std::size_t chunk_size = 16384;
    std::unique_ptr<char[]> chunk = std::make_unique<char[]>(chunk_size);
};

ZlibStreamInflater::ZlibStreamInflater(std::size_t max_message)
    : impl_(std::make_unique<Impl>()), max_message_(max_message) {}

ZlibStreamInflater::~ZlibStreamInflater() = default;

bool ZlibStreamInflater::feed(std::string_view frame, std::string& message) {
    Impl& m = *impl_;
    if (m.broken) throw ZlibStreamError("zlib-stream: the stream already failed");
    z_stream& z = m.stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    z.avail_in = static_cast<uInt>(frame.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(m.chunk.get());
        z.avail_out = static_cast<uInt>(Impl::chunk_size);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        const std::size_t produced = Impl::chunk_size - z.avail_out;
        if (message.size() + produced > max_message_) {
            m.broken = true;
            throw ZlibStreamTooLarge("zlib-stream: a message inflates to more than " + std::to_string(max_message_) +
                                  " bytes");
        }
        message.append(m.chunk.get(), produced);
        if (rc == Z_STREAM_END) {
            m.broken = true;
            throw ZlibStreamError("zlib-stream: the stream ended");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            m.broken = true;
            throw ZlibStreamError(std::string("zlib-stream: ") + (z.msg ? z.msg : "inflate failed"));
        }
        // Done once the input is used up and zlib left room in the output: nothing is pending;
        // or when zlib can make no progress at all.
        if (z.avail_out != 0 && (z.avail_in == 0 || rc == Z_BUF_ERROR)) break;
    }
    return frame.size() >= flush_marker.size() && frame.substr(frame.size() - flush_marker.size()) == flush_marker;
}

struct ZlibStreamDeflater::Impl {
    Impl() {
        if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
            throw ZlibStreamError("zlib-stream: cannot start deflating");
    }
    ~Impl() { deflateEnd(&stream); }
    z_stream stream{};
    std::string out;
};

ZlibStreamDeflater::ZlibStreamDeflater() : impl_(std::make_unique<Impl>()) {}

ZlibStreamDeflater::~ZlibStreamDeflater() = default;

const std::string& ZlibStreamDeflater::compress(std::string_view text) {
    z_stream& z = impl_->stream;
    std::string& out = impl_->out;
    out.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    std::size_t used = 0;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        deflate(&z, Z_SYNC_FLUSH);
        used = out.size() - z.avail_out;
        if (z.avail_out != 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
}

}  // namespace host::transport
