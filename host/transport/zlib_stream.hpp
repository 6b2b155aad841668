// Discord's zlib-stream transport compression: one zlib context for a connection's whole life, every message flushed so that its bytes end with 00 00 ff ff (a message may come in
// several frames). The inflated size of one message is capped, so a small compressed frame cannot
// make the connection allocate without bound.
#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::transport {

// Bytes zlib refuses, a stream that ends, or a message over the cap. The context is unusable
// afterwards: the connection has to be opened again.
class ZlibStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A message over the cap: the stream itself was sound.
class ZlibStreamTooLarge : public ZlibStreamError {
public:
    using ZlibStreamError::ZlibStreamError;
};

class ZlibStreamInflater {
public:
    explicit ZlibStreamInflater(std::size_t max_message);
    ~ZlibStreamInflater();
    ZlibStreamInflater(const ZlibStreamInflater&) = delete;
    ZlibStreamInflater& operator=(const ZlibStreamInflater&) = delete;

    // Inflates one frame's bytes onto `message`, which holds what the frames of this message
    // gave so far (the caller empties it when a message is complete). True when the frame ends
    // the message.
    bool feed(std::string_view frame, std::string& message);

    static constexpr std::string_view flush_marker{"\x00\x00\xff\xff", 4};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t max_message_;
};

// The write side, as Discord sends: what the emulator's gateway front, the tests and the fuzz
// targets speak to the inflater.
class ZlibStreamDeflater {
public:
    ZlibStreamDeflater();
    ~ZlibStreamDeflater();
    ZlibStreamDeflater(const ZlibStreamDeflater&) = delete;
    ZlibStreamDeflater& operator=(const ZlibStreamDeflater&) = delete;

    // One message's compressed bytes, flushed so that they end with 00 00 ff ff. The text stays
    // valid until the next call.
    const std::string& compress(std::string_view text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::transport
