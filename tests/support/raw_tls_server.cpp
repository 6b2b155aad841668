/*
 * Runs TLS servers on loopback whose misbehaviour a test controls. RawTlsServer takes one client
 * on its own thread and hands a script the Connection, with which it answers the WebSocket
 * upgrade, exchanges frames and ends the stream in a chosen way. Incoming bytes go from the socket
 * through pump into a memory BIO that OpenSSL reads, while outgoing records go straight to the
 * socket. An error in the script is stored in the shared state and thrown again by reached_end on
 * the test's thread. RefusingTlsServer instead takes client after client and fails each handshake
 * for want of a client certificate.
 */
#include "tests/support/raw_tls_server.hpp"

#include "host/transport/websocket_frames.hpp"
#include "tests/support/server_frame.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <strings.h>

namespace testing_support {

namespace {

// Nothing a script waits for takes this long on loopback: a client that never comes, or stops
// answering, fails the script rather than hanging the test.
constexpr int kPatienceSeconds = 10;

// On the script's thread the exception ends the script and is stored as its failure; from a
// listener's constructor it goes straight to whoever builds the server.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("raw TLS server: " + what); }

// A TLS server's context and its listening socket, on a loopback port the system picks.
struct TlsListener {
    TlsListener(const emulator::wire::TestCertificate& certificate, int backlog)
        : tls(emulator::wire::server_context(certificate)), listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port stays 0, which makes bind pick a free one; getsockname then reads back which it
        // was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, backlog) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // The destructor does not run for an object whose constructor throws, so the socket
            // has to be closed here.
            if (listener >= 0) ::close(listener);
            fail("cannot listen");
        }
        port = ntohs(address.sin_port);
    }
    ~TlsListener() { ::close(listener); }
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port); }

    // Declared before the listener and so built first: a certificate that cannot be used throws
    // before there is a socket to close.
    boost::asio::ssl::context tls;
    int listener;
    unsigned short port = 0;
};

}  // namespace

// Shared by the server object and its thread. The mutex guards the two flags and the failure, and
// `changed` is signalled whenever a flag is set.
struct RawTlsServer::State : TlsListener {
    explicit State(const emulator::wire::TestCertificate& certificate) : TlsListener(certificate, 1) {}

    std::mutex mutex;
    std::condition_variable changed;
    bool at_end = false;    // the script ended or holds the connection open
    bool released = false;  // the server is being destroyed
    std::exception_ptr failure;
};

struct RawTlsServer::Connection::Session {
    // SSL_free frees both BIOs with the session once SSL_set_bio has handed them over, and does
    // nothing for a null session.
    ~Session() { SSL_free(ssl); }
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // what the socket brought, owned by the session
};

// Starts the thread at once; the client may connect at any time after, since the socket is already
// listening. The connection lives inside the try block, so when a script returns or throws, its
// socket is closed before at_end is set.
RawTlsServer::RawTlsServer(const emulator::wire::TestCertificate& certificate, Script script)
    : state_(std::make_shared<State>(certificate)) {
    thread_ = std::thread([state = state_, script = std::move(script)] {
        try {
            Connection connection(*state);
            script(connection);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->at_end = true;
        state->changed.notify_all();
    });
}

// Wakes a script waiting in hold_open, then joins. A script waiting for its client instead runs
// into its own time limit first, which can hold the join up for some seconds.
RawTlsServer::~RawTlsServer() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    thread_.join();
}

std::string RawTlsServer::url() const { return state_->url(); }

// Returns false if the script is still running after `limit`. The failure is stored before at_end
// is set, so a script that threw is reported here by its exception and not as a normal end.
bool RawTlsServer::reached_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->at_end; })) return false;
    if (state_->failure) std::rethrow_exception(state_->failure);
    return true;
}

RawTlsServer::Connection::Connection(State& state) : state_(state), session_(std::make_unique<Session>()) {
    // accept4 has no time limit of its own, so poll does the waiting and a client that never
    // connects becomes a failure after ten seconds.
    pollfd waiting{state.listener, POLLIN, 0};
    if (::poll(&waiting, 1, kPatienceSeconds * 1000) != 1) fail("no client came");
    fd_ = ::accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) fail("accept");
    // The limit holds for each recv, not for the script as a whole. TCP_NODELAY sends small writes
    // at once instead of waiting to join them, so the script decides what travels together.
    const timeval patience{kPatienceSeconds, 0};
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The session reads from memory the socket's bytes are put in, so that a script can hand it
    // bytes of its own; it writes to the socket itself.
    Session& s = *session_;
    s.ssl = SSL_new(state.tls.native_handle());
    s.in = BIO_new(BIO_s_mem());
    // BIO_NOCLOSE leaves the descriptor to the Connection; otherwise freeing the session would
    // close it too, and it would be closed twice.
    BIO* out = BIO_new_socket(fd_, BIO_NOCLOSE);
    if (!s.ssl || !s.in || !out) fail("no TLS session");
    SSL_set_bio(s.ssl, s.in, out);
    SSL_set_accept_state(s.ssl);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry there could turn a
        // plain want-read into a failure. The same clearing stands before the other OpenSSL calls.
        ERR_clear_error();
        const int result = SSL_do_handshake(s.ssl);
        if (result == 1) break;
        if (SSL_get_error(s.ssl, result) != SSL_ERROR_WANT_READ) fail("the TLS handshake failed");
        // An empty memory BIO reports want-read, the cue to bring in more bytes from the socket
        // and try again.
        pump();
    }
}

// The session goes before the descriptor its write BIO uses. After end_with_reset the descriptor
// is -1 and is not closed again.
RawTlsServer::Connection::~Connection() {
    session_.reset();
    if (fd_ >= 0) ::close(fd_);
}

// Moves what one recv gives from the socket to the session, waiting if nothing is there. A stream
// ended without being expected and a timeout both fail the script.
void RawTlsServer::Connection::pump() {
    char bytes[16 * 1024];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    if (n <= 0) fail(n == 0 ? "the client ended the stream" : "recv");
    BIO_write(session_->in, bytes, static_cast<int>(n));
}

// Returns what one SSL_read gives, which may be part of a message or more than one, so callers
// gather it in plaintext_. An empty string means the client sent close_notify.
std::string RawTlsServer::Connection::read_plaintext() {
    char bytes[16 * 1024];
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(session_->ssl, bytes, sizeof bytes);
        if (n > 0) return std::string(bytes, static_cast<std::size_t>(n));
        const int error = SSL_get_error(session_->ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return {};
        if (error != SSL_ERROR_WANT_READ) fail("reading the client's records");
        pump();
    }
}

// Up to 16 KiB passed in one call leaves as a single TLS record, so a script chooses by its calls
// what shares a record.
void RawTlsServer::Connection::write(std::string_view plaintext) {
    ERR_clear_error();
    if (SSL_write(session_->ssl, plaintext.data(), static_cast<int>(plaintext.size())) != static_cast<int>(plaintext.size()))
        fail("SSL_write");
}

// Answers the client's upgrade request. Each line in extra_headers must bring its own CRLF, as the
// blank line is added right after them. `behind` goes out in the same write, so the client can get
// its first frames together with the response.
void RawTlsServer::Connection::accept_upgrade(std::string_view extra_headers, std::string_view behind) {
    while (plaintext_.find("\r\n\r\n") == std::string::npos) {
        const std::string more = read_plaintext();
        if (more.empty()) fail("the client closed before its upgrade request");
        plaintext_ += more;
    }
    const std::size_t end = plaintext_.find("\r\n\r\n") + 4;
    const std::string request = plaintext_.substr(0, end);
    // Whatever the client sent after its request stays in plaintext_ for next_frame.
    plaintext_.erase(0, end);
    // The leading CRLF ties the match to the start of a header line, and the comparison ignores
    // case as header names do.
    static constexpr std::string_view name = "\r\nSec-WebSocket-Key:";
    std::size_t at = 0;
    while (at < request.size() && strncasecmp(request.c_str() + at, name.data(), name.size()) != 0) ++at;
    if (at == request.size()) fail("an upgrade request without a key");
    // The search starts at at + 2 to step over the CRLF that belongs to the match. With at = 100
    // and a name of 20 characters the value begins at 120; if its line ends at 145, the length is
    // 145 - 100 - 20 = 25, a space and a 24-character key.
    std::string key = request.substr(at + name.size(), request.find("\r\n", at + 2) - at - name.size());
    key.erase(0, key.find_first_not_of(' '));
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    answer += "Sec-WebSocket-Accept: " + host::transport::websocket::accept_key(key) + "\r\n";
    answer += extra_headers;
    answer += "\r\n";
    answer += behind;
    write(answer);
}

std::string RawTlsServer::Connection::frame(std::uint8_t opcode, std::string_view payload) {
    // 0x80 is the FIN bit, so each frame is a whole message: opcode 0x8 gives a first byte of
    // 0x88.
    return server_frame(static_cast<std::uint8_t>(0x80 | opcode), payload);
}

std::string RawTlsServer::Connection::close_frame(int code) {
    return frame(0x8, host::transport::websocket::close_payload(code, {}));
}

// Makes the kernel hold back partly filled segments, so that several small writes can leave
// together. Linux lets them go after 200 ms at the latest.
void RawTlsServer::Connection::cork() {
    const int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) fail("TCP_CORK");
}

void RawTlsServer::Connection::send_close_notify() {
    ERR_clear_error();
    // A result of 0 is success here: our close_notify is sent and the client's has not come yet.
    // The session can still be read for it afterwards.
    if (SSL_shutdown(session_->ssl) < 0) fail("SSL_shutdown");
}

// Ends the sending half alone, so the client's bytes can still be read. No close_notify is sent
// from here; a script that wants one calls send_close_notify first.
void RawTlsServer::Connection::end_with_fin() {
    if (::shutdown(fd_, SHUT_WR) != 0) fail("shutdown");
}

void RawTlsServer::Connection::end_with_reset() {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of a FIN.
    const linger at_once{1, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) != 0) fail("SO_LINGER");
    session_.reset();
    ::close(fd_);
    // Keeps the destructor from closing a number the system may have given to another descriptor
    // by then. The session is gone as well, so the connection can carry nothing more.
    fd_ = -1;
}

void RawTlsServer::Connection::provoke_fatal_alert() {
    // Application data under keys nobody holds: the session cannot open it and says so.
    std::string record = {0x17, 0x03, 0x03, 0x00, 0x20};
    // Must match the length in the header's last two bytes, 0x0020 = 32, or the session would wait
    // for more instead of trying to open the record.
    record.append(32, '\x5a');
    BIO_write(session_->in, record.data(), static_cast<int>(record.size()));
    char bytes[64];
    ERR_clear_error();
    // The failing read itself sends the alert, through the session's socket BIO. Genuine client
    // data still unread would be returned here first and fail the script.
    if (SSL_read(session_->ssl, bytes, sizeof bytes) > 0) fail("a forged record was read");
    ERR_clear_error();
}

// Takes one frame off plaintext_, reading more as needed, and returns its opcode and unmasked
// payload. The FIN bit is not looked at, so a fragmented message comes back as separate frames.
std::pair<int, std::string> RawTlsServer::Connection::next_frame() {
    // A client's frames are masked and, in these scripts, small: a 7- or 16-bit length.
    auto need = [&](std::size_t bytes) {
        while (plaintext_.size() < bytes) {
            const std::string more = read_plaintext();
            if (more.empty()) fail("the client closed TLS inside a frame");
            plaintext_ += more;
        }
    };
    need(2);
    std::size_t length = static_cast<unsigned char>(plaintext_[1]) & 0x7f;
    // Two fixed bytes and the four of the masking key; a 16-bit length adds two more, which makes
    // 8.
    std::size_t header = 6;
    if (length == 127) fail("a client frame too large for the script");
    if (length == 126) {
        need(4);
        header = 8;
        // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300.
        length = (std::size_t(static_cast<unsigned char>(plaintext_[2])) << 8) | static_cast<unsigned char>(plaintext_[3]);
    }
    need(header + length);
    const int opcode = plaintext_[0] & 0x0f;
    std::string payload = plaintext_.substr(header, length);
    // The masking key is the last four bytes of the header, used over and over along the payload.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ plaintext_[header - 4 + i % 4]);
    // Bytes past this frame belong to the next one and stay for the next call.
    plaintext_.erase(0, header + length);
    return std::make_pair(opcode, std::move(payload));
}

std::string RawTlsServer::Connection::read_frame() { return next_frame().second; }

RawTlsServer::Connection::ClientClose RawTlsServer::Connection::read_until_close_frame() {
    ClientClose out;
    for (;;) {
        auto frame = next_frame();
        if (frame.first == 0x8) {
            const std::string& payload = frame.second;
            // A close frame may have no payload, and then `code` keeps its default. Otherwise the
            // first two bytes are the code: 0x03 and 0xE8 give 1000.
            if (payload.size() >= 2)
                out.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            return out;
        }
        // One hex digit for each earlier frame, in order: a text frame and then a pong give "1a".
        out.opcodes_before += "0123456789abcdef"[frame.first];
    }
}

// Tells whether the next thing the client sends is a close_notify. Data, a reset, a bare end of
// stream or a timeout gives false. It receives for itself because pump would throw at an end that
// is a valid answer here.
bool RawTlsServer::Connection::read_close_notify() {
    char bytes[64];
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(session_->ssl, bytes, sizeof bytes);
        if (n > 0) return false;
        const int error = SSL_get_error(session_->ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return true;
        if (error != SSL_ERROR_WANT_READ) return false;
        char raw[16 * 1024];
        const ssize_t got = ::recv(fd_, raw, sizeof raw, 0);
        if (got <= 0) return false;
        BIO_write(session_->in, raw, static_cast<int>(got));
    }
}

// Turns TCP_INQ off on the client's own socket, so its reads no longer report how many bytes are
// still waiting. This works because client and server share a process, and it must be called while
// the client is connected.
void RawTlsServer::Connection::uncount_client_reads() {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&client), &size) != 0) fail("getpeername");
    // The client's socket is the one of this process bound where this connection's peer is.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t local_size = sizeof local;
        // Skips the server's end and whatever is not a socket, such as open files and the
        // directory being listed.
        if (fd == fd_ || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (local_size != sizeof local || local.sin_family != AF_INET || local.sin_port != client.sin_port ||
            local.sin_addr.s_addr != client.sin_addr.s_addr)
            continue;
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &off, sizeof off) != 0) fail("TCP_INQ");
        return;
    }
    fail("the client's socket is not in this process");
}

// Reports the end early, so that reached_end returns while the connection stays open, then waits
// for the server's destructor. The wait gives up the mutex, which both of those need.
void RawTlsServer::Connection::hold_open() {
    std::unique_lock<std::mutex> lock(state_.mutex);
    state_.at_end = true;
    state_.changed.notify_all();
    state_.changed.wait(lock, [&] { return state_.released; });
}

struct RefusingTlsServer::State : TlsListener {
    // Room for the clients a wait of the server's thread lets pile up.
    explicit State(const emulator::wire::TestCertificate& certificate) : TlsListener(certificate, 16) {}
};

RefusingTlsServer::RefusingTlsServer(const emulator::wire::TestCertificate& certificate, Alert alert)
    : state_(std::make_shared<State>(certificate)) {
    State& st = *state_;
    SSL_CTX* context = st.tls.native_handle();
    // No certificate will do: the client is asked for one and has none to give.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Under TLS 1.2 a client without a certificate gets the handshake_failure alert; TLS 1.3 has
    // the separate certificate_required alert for it. The context is set up before the thread
    // starts using it.
    if (alert == Alert::handshake_failure) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    thread_ = std::thread([this, state = state_] {
        while (!stopping_) {
            pollfd waiting{state->listener, POLLIN, 0};
            // Waits 20 ms at a time, so that with no client about the thread soon sees stopping_
            // and the destructor's join is short.
            if (::poll(&waiting, 1, 20) != 1) continue;
            const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A client that never comes to its end holds the next one up for a second at most.
            const timeval patience{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            SSL* ssl = SSL_new(state->tls.native_handle());
            if (ssl && SSL_set_fd(ssl, fd) == 1) {
                ERR_clear_error();
                // Fails, sending the alert.
                if (SSL_accept(ssl) != 1) ++refused_;
                ERR_clear_error();
            }
            // SSL_set_fd does not hand the descriptor over, so it is still open for the shutdown
            // and the draining below.
            SSL_free(ssl);
            // The alert is read before the end: the client's last bytes are taken in until it
            // closes, so that closing here sends a FIN rather than a reset.
            ::shutdown(fd, SHUT_WR);
            char drained[4096];
            while (::recv(fd, drained, sizeof drained, 0) > 0) {
            }
            ::close(fd);
        }
    });
}

// The thread uses members of this object, so it has to be told to stop and joined before they are
// destroyed.
RefusingTlsServer::~RefusingTlsServer() {
    stopping_ = true;
    thread_.join();
}

std::string RefusingTlsServer::url() const { return state_->url(); }

}  // namespace testing_support
