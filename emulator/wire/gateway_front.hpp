// The emulator's gateway on the wire: a WebSocket server over TLS on 127.0.0.1 speaking Discord's
// gateway protocol, so a bot connects to it exactly as it would to Discord. Sessions are the
// emulator's own (emulator::Gateway), so the same events reach a wire session as an in-process one.
//
// What it speaks: Hello; heartbeats and their acknowledgements; Identify (the token checked: 4004;
// intents: 4013, 4014; the shard: 4010, 4011), then READY and the shard's guilds; dispatches with
// sequence numbers, filtered to the session's shard; Resume (the dispatches after the client's
// sequence replayed, then RESUMED; op 9 when the session is gone; 4007 for a sequence never sent);
// Request Guild Members; the protocol's own closes (4001 unknown opcode, 4002 decode error, 4003
// not authenticated, 4005 already authenticated, 4012 for an API version other than 10); and
// zlib-stream compression when the URL asks for it. A client's close with 1000 or 1001 ends its
// session; any other drop leaves it resumable.
//
// As Discord does, it serves on two addresses: the one GET /gateway/bot hands out while the front
// exists, and the one READY names as resume_gateway_url (a port of its own). Both serve the whole
// protocol; the stats tell them apart.
#pragma once
#include "emulator/wire/test_certificate.hpp"
#include "host/clock.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace emulator {
class Discord;
}

namespace emulator::wire {

struct GatewayFrontOptions {
    // Sent in Hello; Discord's is 41.25 s.
    host::Duration heartbeat_interval{41.25};
    // The dispatches a session keeps for a resume; a resume from further back gets op 9.
    std::size_t replay_limit = 10000;
    // The host its addresses name. "localhost" has clients send it as the TLS server name and
    // check the certificate against it; an IP address is neither sent nor checked as a name.
    std::string host = "127.0.0.1";
};

class GatewayFront {
public:
    // Serves on 127.0.0.1 (a free port) with `certificate`, on the Discord's loop.
    GatewayFront(Discord& discord, const TestCertificate& certificate, GatewayFrontOptions options = {});
    // Closes every connection; GET /gateway/bot hands out the address it did before.
    ~GatewayFront();
    GatewayFront(const GatewayFront&) = delete;
    GatewayFront& operator=(const GatewayFront&) = delete;

    // "wss://<host>:<port>"
    std::string url() const;
    // READY's resume_gateway_url: "wss://<host>:<another port>".
    std::string resume_url() const;

    // ---- fault knobs: each acts on the connections open now (and, for the first, the next ones) ----
    // After `dispatches` more dispatches have been written (on any connection), the connection
    // that wrote the last of them is dropped: its socket closed without a close frame.
    void drop_after(std::size_t dispatches);
    // Heartbeats are no longer acknowledged, or are again.
    void withhold_heartbeat_acks(bool withhold);
    // op 7 Reconnect.
    void send_reconnect();
    // op 9 Invalid Session; a session that may not resume is forgotten.
    void send_invalid_session(bool resumable);
    // A close frame with `code`.
    void close_connections(int code, std::string reason = {});
    // A binary message as it is (garbage for a compressed stream: a malformed frame).
    void send_raw(std::string bytes);
    // A message sent as the connection sends any, compressed when it compresses (to send one over
    // the client's size cap).
    void send_message(std::string text);
    // A dispatch to the session of each open connection, numbered and kept for a resume like any
    // other: a resume replays it.
    void send_dispatch(const std::string& name, const std::string& data);
    // The resume address takes each connection and closes it at once, as an address that cannot
    // be reached does; or serves again.
    void refuse_resumes(bool refuse);
    // The connections open now carry nothing more either way, as over a network path that stopped
    // passing packets without a reset: what their sessions are sent is kept for a resume and not
    // written, and what their clients send (heartbeats included) goes unanswered. Connections made
    // later are not touched.
    void stall_connections();

    // ---- what happened ----
    struct Stats {
        int connections = 0;
        int resume_address_connections = 0;  // of the connections, those to the resume address
        int refused_connections = 0;         // closed at once by refuse_resumes
        int identifies = 0;
        int resumes = 0;
        int heartbeats = 0;
        std::vector<double> identify_times;  // clock monotonic() readings
        std::vector<int> client_close_codes;  // the codes clients closed with
        std::vector<std::string> server_names;  // each TLS handshake's server name; "" when none
    };
    const Stats& stats() const;
    std::size_t open_connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace emulator::wire
