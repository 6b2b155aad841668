#include "host/transport/zlib_stream.hpp"

#include <zlib.h>

#include <algorithm>

namespace host::transport {

struct ZlibStreamInflater::Impl {
    Impl() {
        if (inflateInit(&stream) != Z_OK) throw ZlibStreamError("zlib-stream: cannot start inflating");
    }
    ~Impl() { inflateEnd(&stream); }
    z_stream stream{};
    bool broken = false;
};

ZlibStreamInflater::ZlibStreamInflater(std::size_t max_message)
    : impl_(std::make_unique<Impl>()), max_message_(max_message) {}

ZlibStreamInflater::~ZlibStreamInflater() = default;

bool ZlibStreamInflater::feed(std::string_view frame, std::string& message) {
    if (impl_->broken) throw ZlibStreamError("zlib-stream: the stream already failed");
    z_stream& z = impl_->stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    z.avail_in = static_cast<uInt>(frame.size());
    std::size_t used = message.size();
    // One byte past the cap is room enough to tell that a message is over it.
    const std::size_t limit = max_message_ + 1;
    for (;;) {
        if (message.size() - used < 4096 && message.size() < limit)
            message.resize(std::min(limit, std::max<std::size_t>(used + 16384, used * 2)));
        z.next_out = reinterpret_cast<Bytef*>(message.data() + used);
        z.avail_out = static_cast<uInt>(message.size() - used);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        used = message.size() - z.avail_out;
        if (used > max_message_) {
            impl_->broken = true;
            message.resize(used);
            throw ZlibStreamError("zlib-stream: a message inflates to more than " + std::to_string(max_message_) +
                                  " bytes");
        }
        if (rc == Z_STREAM_END) {
            impl_->broken = true;
            message.resize(used);
            throw ZlibStreamError("zlib-stream: the stream ended");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            impl_->broken = true;
            message.resize(used);
            throw ZlibStreamError(std::string("zlib-stream: ") + (z.msg ? z.msg : "inflate failed"));
        }
        // Done once the input is used up and zlib left room in the output: nothing is pending.
        if (z.avail_in == 0 && z.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
    }
    message.resize(used);
    return frame.size() >= flush_marker.size() && frame.substr(frame.size() - flush_marker.size()) == flush_marker;
}

}  // namespace host::transport
