// A WebSocket server over TLS that a test scripts byte by byte, on a thread of its own: a blocking
// socket and an OpenSSL session driven by hand, so that it can end a connection the ways a peer
// may and a server library would not (a FIN in the segment that carries the last bytes, a reset
// right behind them, a close_notify behind the upgrade's answer, a fatal alert, headers the client
// never asked for).
#pragma once
#include "emulator/wire/test_certificate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace testing_support {

class RawTlsServer {
public:
    class Connection;
    using Script = std::function<void(Connection&)>;

    // Listens on 127.0.0.1 and serves the first connection with `script` once its TLS handshake
    // is done.
    RawTlsServer(const emulator::wire::TestCertificate& certificate, Script script);
    // Lets a script waiting in hold_open() end, and waits for it.
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    // "wss://127.0.0.1:<port>"
    std::string url() const;

    // Waits (at most `limit`) until the script has run to its end or to hold_open(); rethrows
    // what it threw. False when it is still running.
    bool reached_end(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class RawTlsServer::Connection {
public:
    explicit Connection(State& state);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads the client's upgrade request and answers 101 with the accept key its key asks for and
    // `extra_headers` (whole lines); `behind` goes out in the same TLS record, right after it.
    void accept_upgrade(std::string_view extra_headers = {}, std::string_view behind = {});
    // Encrypts `plaintext` and writes it.
    void write(std::string_view plaintext);
    // A frame as a server writes it: whole and unmasked.
    static std::string frame(std::uint8_t opcode, std::string_view payload);
    static std::string close_frame(int code);

    // Bytes written from now on leave only with the FIN: end_with_fin() sends them in one segment.
    void cork();
    // The session's close_notify.
    void send_close_notify();
    // The FIN: the socket shut for writing.
    void end_with_fin();
    // A reset: the socket closed with a linger time of zero.
    void end_with_reset();
    // Hands the session a record no peer can have sealed: it answers with a fatal alert.
    void provoke_fatal_alert();

    // The payload of the client's next frame (its messages are single frames).
    std::string read_frame();
    // The client's frames, read until its close frame: the opcodes of those before it and the
    // code it carries.
    struct ClientClose {
        std::string opcodes_before;  // one hex digit a frame
        int code = 0;
    };
    ClientClose read_until_close_frame();
    // Whether the client's next TLS record is its close_notify.
    bool read_close_notify();

    // The client's end of the connection, a socket of this process, reads from now on without the
    // kernel saying what each read left (TCP_INQ off), as on a kernel that cannot.
    void uncount_client_reads();

    // Keeps the connection as it is until the server is destroyed.
    void hold_open();

private:
    void pump();
    std::string read_plaintext();
    // The next client frame: its opcode and unmasked payload.
    std::pair<int, std::string> next_frame();

    State& state_;
    int fd_ = -1;
    struct Session;
    std::unique_ptr<Session> session_;
    std::string plaintext_;  // read and not taken yet
};

// A server that asks every client for a certificate and, getting none, ends the TLS handshake with
// a fatal alert, on a thread of its own until it is destroyed: certificate_required after a TLS 1.3
// handshake the client already counts as done, handshake_failure inside a TLS 1.2 one.
class RefusingTlsServer {
public:
    enum class Alert { certificate_required, handshake_failure };

    RefusingTlsServer(const emulator::wire::TestCertificate& certificate, Alert alert);
    ~RefusingTlsServer();
    RefusingTlsServer(const RefusingTlsServer&) = delete;
    RefusingTlsServer& operator=(const RefusingTlsServer&) = delete;

    // "wss://127.0.0.1:<port>"
    std::string url() const;
    // The clients refused so far.
    int refused() const { return refused_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::atomic<int> refused_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace testing_support
