// One WebSocket connection over TLS, as the gateway uses it: opened with the peer's certificate
// and host name verified, messages read and written whole, closed with a code. Reads are large
// and a wake takes every frame already in: a message that is in comes back from read() without
// a turn of the loop, so a backlog costs one socket read per TLS read buffer, not a system call
// per message. The TLS session under it is a TlsChannel (tls_channel.hpp).
#pragma once
#include "host/clock.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::transport {

// The connection could not be opened, or failed (reset, timed out, a frame over the limit).
class WireError : public std::runtime_error {
public:
    explicit WireError(const std::string& what, bool peer_alert = false)
        : std::runtime_error(what), peer_alert_(peer_alert) {}
    // The peer ended the TLS session with a fatal alert (named in what()): it refused the session
    // (a certificate it asks for, a handshake it cannot make) or broke it off for cause. Trying
    // again at once would meet the same.
    bool peer_alert() const noexcept { return peer_alert_; }

private:
    bool peer_alert_;
};

// The peer closed the WebSocket with a close frame.
class WireClosed : public std::runtime_error {
public:
    WireClosed(int code, std::string reason);
    int code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    int code_;
    std::string reason_;
};

struct WssOptions {
    // Resolving, connecting, TLS and the upgrade, on the host clock.
    Duration connect_timeout{10.0};
    // How long a close waits for the peer's close frame.
    Duration close_timeout{5.0};
    // A message larger than this fails the read (and the connection).
    std::size_t max_frame = 16u * 1024u * 1024u;
    // Virtual-time loops only: how long real socket work may hold virtual time (loopback_time.hpp).
    Duration virtual_grace{0.25};
};

class WssConnection {
public:
    struct Impl;
    explicit WssConnection(std::unique_ptr<Impl> impl);
    ~WssConnection();
    WssConnection(const WssConnection&) = delete;
    WssConnection& operator=(const WssConnection&) = delete;

    // Opens `url` (wss://host[:port][/path][?query]). Throws WireError.
    static Async<std::shared_ptr<WssConnection>> open(Clock& clock, asio::ssl::context& tls, std::string url,
                                                      WssOptions options);

    struct Message {
        std::string_view bytes;  // valid until the next read
        bool binary = false;
    };
    // The next message; pings are answered on the way. Throws WireClosed when the peer closed
    // (after answering its close frame), WireError on any other failure and once a close this
    // end began is over. A write that fails (a pong's, or the caller's) ends writing alone: the
    // reads go on to everything the peer sent before the end, in order (its messages, then its
    // close frame), then throw the failure, the write's when nothing more came. Once reading has
    // failed (on a read, the TLS session or the socket), every read and write throws that first
    // failure at once. Reads must not overlap one another; a read begun while a close reads for
    // the peer's answer waits for the close to hand it the next message and the reading.
    Async<Message> read();
    // The next message when one is already in, without suspending; none when read() has to wait
    // for the socket, answer a control frame or report a failure. A backlog is taken this way at
    // the cost of a function call per message.
    std::optional<Message> try_read();
    // One message; writes must not overlap one another. Once a close is under way (this end's,
    // or the answer to the peer's) a message is let go unsent rather than failed: the connection
    // is ending, and a failure would have the writer cut short the close it waits for. Throws
    // WireError.
    Async<void> write(std::string_view bytes, bool binary);
    // Sends a close frame with `code`, waits (at most `limit`, else close_timeout) for the
    // peer's, then closes the socket. Never throws. With no read in progress it reads for the
    // answer itself, letting go what comes before it, until a read begins.
    Async<void> close(int code, std::string reason = {}, std::optional<Duration> limit = std::nullopt);
    // Closes the socket at once: pending operations fail.
    void abort();
    bool is_open() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::transport
