// A TLS client session over one TCP socket, driven by hand: the session reads and writes memory,
// and the channel moves the bytes between that memory and the socket itself.
//
// Asio's TLS stream runs every read through a chain of handlers (its engine asks for input, reads
// the socket into a buffer of its own, hands it to the session and tries again), and a quiet
// connection pays for that chain, cold, at every wake. Here a wake is one socket read of up to
// 64 KB, handed to the session whole, and the records it holds are decrypted with plain calls
// until it needs more. The gateway reads this way; the REST client, whose reads are few and
// large, keeps Asio's stream.
//
// The connection's state is the socket's (ready_socket.hpp): a session that fails (a fatal alert
// sent or received, a record that cannot be read) breaks it as a reset a read meets does, and from
// then on every read, write, handshake and shutdown fails at once with the first error. A write
// that fails ends writing alone: the records the peer sent ahead of its end are still read and
// decrypted. The peer's close_notify ends reading only: this end may still answer and send its own.
//
// One reader and one writer at a time: reads, writes, the handshake and the shutdown never
// overlap others of their kind, and the shutdown overlaps nothing.
#pragma once
#include "host/async.hpp"
#include "host/transport/ready_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace host::transport {

class TlsChannel {
public:
    using error_code = boost::system::error_code;

    // The bytes of the last socket read, as the session takes them.
    struct Input {
        const char* bytes = nullptr;
        std::size_t size = 0;
        std::size_t taken = 0;
        std::size_t left() const { return size - taken; }
    };

    TlsChannel(const ReadySocket::executor_type& executor, asio::ssl::context& context);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    ReadySocket& next_layer() { return socket_; }
    asio::ip::tcp::socket& socket() { return socket_.socket(); }

    SSL* native_handle() { return ssl_; }

    // Throws boost::system::system_error; "certificate verify failed" when the peer's
    // certificate is refused.
    Async<void> handshake();

    // Encrypts `bytes` and writes them whole. An answer the session owes the peer (after a key
    // update) goes out with them.
    Async<void> write(std::string_view bytes, error_code& ec);

    // The plaintext the session can give without reading the socket, into `room`: 0 when it
    // needs more bytes, or reading is over (read_failure() says why).
    std::size_t read_buffered(asio::mutable_buffer room);

    // A wake's socket read, made by a reader that awaits the socket itself (next_layer()) so that
    // nothing stands between the loop and it: the room it reads into, then what it read (or its
    // failure) handed to the session. The reader decrypts with read_buffered().
    asio::mutable_buffer receive_room();
    void received(std::size_t n, error_code ec);

    // Why reading is over, once it is: the peer closed the session (eof), the stream ended
    // without that (stream_truncated), the peer sent what cannot be read or a fatal alert (named
    // by the alert), or the connection broke (the socket's error: a write's, when a write met it
    // before the reads came to the end).
    error_code read_failure() const;

    // Whether `ec` is a fatal alert the peer sent (a session it refused, or ended for cause).
    static bool is_peer_alert(const error_code& ec);

    // Plaintext into `room`, reading the socket when the session holds none; fails with
    // read_failure().
    Async<std::size_t> read_some(asio::mutable_buffer room, error_code& ec);

    // Sends the session's close and waits for the peer's, which may already be in; never fails,
    // and sends nothing once the connection is broken. The caller bounds the wait (closing the
    // socket ends it).
    Async<void> shutdown();

private:
    // One SSL_read; 0 when the session needs bytes or failed (then `failed_` is set).
    std::size_t decrypt(asio::mutable_buffer room);
    // One socket read, handed to the session.
    Async<void> fill();
    // Writes what the session has written out.
    Async<void> flush(error_code& ec);
    // Before each session call.
    static void clear_errors();
    // What a session call that returned `result` and wants no input means (the peer's close, or
    // why the session failed), with the thread's error queue cleared.
    error_code failure(int result);
    bool holds_input() const;

    ReadySocket socket_;
    std::unique_ptr<char[]> received_;
    Input input_;
    BIO_METHOD* input_method_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* out_ = nullptr;  // ciphertext to write, owned by the session
    std::vector<char> sending_;
    error_code failed_;  // reading is over: why
};

}  // namespace host::transport
