#include "host/transport/tls_channel.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

namespace host::transport {

namespace {

// One socket read: a backlog of small records comes in one call, and a record (16 KB) always fits.
constexpr std::size_t kSocketRead = 64 * 1024;
// The room for what the session writes, kept between writes up to this size.
constexpr std::size_t kKeptSending = 1024 * 1024;

int clamp_to_int(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

// The session's input: it reads the bytes of the last socket read where they lie. Empty means
// "more is coming", never the end of the stream, which the channel reports itself.
int input_read(BIO* bio, char* out, int size) {
    auto& input = *static_cast<TlsChannel::Input*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t n = std::min(input.left(), static_cast<std::size_t>(std::max(size, 0)));
    if (n == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    std::memcpy(out, input.bytes + input.taken, n);
    input.taken += n;
    return static_cast<int>(n);
}

long input_control(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<TlsChannel::Input*>(BIO_get_data(bio))->left());
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int input_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

TlsChannel::TlsChannel(const ReadySocket::executor_type& executor, asio::ssl::context& context)
    : socket_(executor), received_(new char[kSocketRead]) {
    input_.bytes = received_.get();
    // The method is the channel's own: a type index taken for every connection would run out.
    input_method_ = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "tls channel input");
    if (input_method_) {
        BIO_meth_set_read(input_method_, input_read);
        BIO_meth_set_ctrl(input_method_, input_control);
        BIO_meth_set_create(input_method_, input_create);
    }
    BIO* in = input_method_ ? BIO_new(input_method_) : nullptr;
    out_ = BIO_new(BIO_s_mem());
    ssl_ = SSL_new(context.native_handle());
    if (!ssl_ || !in || !out_) {
        BIO_free(in);
        BIO_free(out_);
        SSL_free(ssl_);
        BIO_meth_free(input_method_);
        throw std::bad_alloc();
    }
    BIO_set_data(in, &input_);
    SSL_set_bio(ssl_, in, out_);
    SSL_set_connect_state(ssl_);
    // The session takes in all the bytes at hand at once rather than a record's header and then
    // its body.
    SSL_set_read_ahead(ssl_, 1);
}

TlsChannel::~TlsChannel() {
    SSL_free(ssl_);
    BIO_meth_free(input_method_);
}

// Before each session call: the thread's error queue may hold what another OpenSSL user on the
// thread left there (another connection's failure), which would be taken for this call's. It is
// almost always empty, and looking costs a tenth of clearing: a backlog makes a call a record.
void TlsChannel::clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// A session call that returned `result` without making progress, when it does not want more
// input: the peer's close (its close_notify), or a failure, named by the error the call left. A
// fatal alert from the peer is such a failure, named after the alert. The caller breaks the
// connection with a failure once what the session owes the peer (its own alert) is written.
TlsChannel::error_code TlsChannel::failure(int result) {
    const int kind = SSL_get_error(ssl_, result);
    const unsigned long reason = ERR_peek_last_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (reason == 0) return asio::ssl::error::unexpected_result;
    return error_code(static_cast<int>(reason), asio::error::get_ssl_category());
}

bool TlsChannel::is_peer_alert(const error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return false;
    const auto code = static_cast<unsigned long>(ec.value());
    // OpenSSL names an alert received by its number past SSL_AD_REASON_OFFSET.
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET;
}

TlsChannel::error_code TlsChannel::read_failure() const {
    if (failed_) return failed_;
    const error_code state = socket_.read_failure();
    // The stream ended without the peer closing the session: what it sent may be cut short.
    if (state == asio::error::eof) return asio::ssl::error::stream_truncated;
    return state;
}

asio::mutable_buffer TlsChannel::receive_room() {
    // The session takes everything it is given before it asks for more; should it ever not, what
    // it left goes first.
    const std::size_t left = input_.left();
    if (left > 0 && input_.taken > 0) std::memmove(received_.get(), received_.get() + input_.taken, left);
    input_ = Input{received_.get(), left, 0};
    return asio::buffer(received_.get() + left, kSocketRead - left);
}

void TlsChannel::received(std::size_t n, error_code ec) {
    // The stream ended without the peer closing the session: what it sent may be cut short.
    if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
    // Nothing read into no room: a session that never takes its input.
    if (!ec && n == 0) ec = asio::error::no_buffer_space;
    if (ec) {
        if (!failed_) failed_ = ec;
        return;
    }
    input_.size += n;
}

Async<void> TlsChannel::fill() {
    error_code ec;
    const std::size_t n = co_await socket_.read_some(receive_room(), ec);
    received(n, ec);
}

Async<void> TlsChannel::flush(error_code& ec) {
    // Taken out before the write suspends: what the session writes meanwhile waits for the next.
    std::vector<char> bytes = std::move(sending_);
    bytes.resize(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (bytes.empty()) co_return;
    BIO_read(out_, bytes.data(), clamp_to_int(bytes.size()));
    co_await socket_.write(asio::buffer(bytes), ec);
    // The room of a large write is not kept.
    if (bytes.capacity() > kKeptSending) co_return;
    bytes.clear();
    sending_ = std::move(bytes);
}

Async<void> TlsChannel::handshake() {
    for (;;) {
        clear_errors();
        const int result = SSL_do_handshake(ssl_);
        error_code ec;
        const bool done = result == 1;
        if (!done && SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) ec = failure(result);
        // The session's messages (and an alert telling the peer why it gave up) go out first.
        error_code written;
        co_await flush(written);
        socket_.fail(ec);
        if (!ec) ec = written;
        if (ec) throw boost::system::system_error(ec);
        if (done) co_return;
        co_await fill();
        if (const error_code why = read_failure()) throw boost::system::system_error(why);
    }
}

Async<void> TlsChannel::write(std::string_view bytes, error_code& ec) {
    if (socket_.failure()) {
        ec = socket_.failure();
        co_return;
    }
    while (!bytes.empty()) {
        clear_errors();
        const int n = SSL_write(ssl_, bytes.data(), clamp_to_int(bytes.size()));
        if (n <= 0) {
            ec = failure(n);
            socket_.fail(ec);
            co_return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    co_await flush(ec);
}

bool TlsChannel::holds_input() const { return input_.left() > 0 || SSL_has_pending(ssl_); }

std::size_t TlsChannel::decrypt(asio::mutable_buffer room) {
    clear_errors();
    const int n = SSL_read(ssl_, room.data(), clamp_to_int(room.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return 0;
    failed_ = failure(n);
    // The peer's close ends reading alone; anything else breaks the connection.
    if (failed_ != asio::error::eof) socket_.fail(failed_);
    return 0;
}

std::size_t TlsChannel::read_buffered(asio::mutable_buffer room) {
    if (failed_ || room.size() == 0 || !holds_input()) return 0;
    return decrypt(room);
}

Async<std::size_t> TlsChannel::read_some(asio::mutable_buffer room, error_code& ec) {
    for (;;) {
        if (!failed_ && holds_input()) {
            if (const std::size_t n = decrypt(room)) co_return n;
        }
        if (const error_code why = read_failure()) {
            ec = why;
            co_return 0;
        }
        co_await fill();
    }
}

Async<void> TlsChannel::shutdown() {
    // A broken connection (a session that failed among others) sends no close.
    if (socket_.failure()) co_return;
    clear_errors();
    // 0: this end's close is written, the peer's has not been read.
    const int result = SSL_shutdown(ssl_);
    clear_errors();
    error_code ec;
    co_await flush(ec);
    if (ec || result != 0) co_return;
    // The peer's close is read like any record, from the bytes already in first: it may have come
    // with the last of them. What the peer sends before it is dropped.
    std::array<char, 1024> dropped;
    error_code ended;
    for (;;) {
        const std::size_t n = co_await read_some(asio::buffer(dropped), ended);
        if (n == 0) co_return;
    }
}

}  // namespace host::transport
