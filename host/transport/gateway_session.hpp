// One shard's gateway session over WSS, kept alive the way Discord asks of a bot:
//   - Hello, then heartbeats at its interval (the first after a random part of it), each
//     acknowledged; a heartbeat due while the last one is unacknowledged and nothing at all was
//     read since it went out means a dead ("zombie") connection, closed with 4000 and resumed (a
//     reader working through a backlog has the acknowledgement still ahead of it, unread);
//   - Identify with the token, intents, properties and [shard_id, shard_count], in the shard's
//     turn of the identify limit (the connection read and kept alive while it waits for it; a
//     connection that ends meanwhile gives up its place, taking neither a session start nor the
//     turn); dispatches handed on in order, parsed;
//   - after any drop, Resume on READY's resume_gateway_url with the session id and the last
//     sequence number, and once RESUMED comes, the hooks told when the session last heard from
//     Discord before the drop (what came since was replayed, late); op 7 (reconnect) resumes; op 9 (invalid session) resumes when its d is true,
//     else identifies anew after 1-5 s; a session that three tries in a row could not resume is
//     dropped and identified anew on the address GET /gateway/bot gave;
//   - close codes 4004, 4010, 4011, 4012, 4013 and 4014 end the session for good with one error
//     naming the cause (retrying cannot mend them); 4007 and 4009 identify anew; every other drop
//     resumes. A drop of a connection that reached READY or RESUMED reconnects at once; waits
//     (1 s doubling to 60 s, jittered) grow only over connections in a row that failed before it.
//     A fatal TLS alert from the gateway (a session it refuses, or breaks off) is an error naming
//     the alert, and the connection counts as failed however far it got;
//   - zlib-stream compression, a message's inflated size capped: a message over the cap is lost
//     (a resume would only replay it), the session identified anew; commands other than
//     heartbeats within 120 a minute, the heartbeats' share kept free.
#pragma once
#include "host/clock.hpp"
#include "host/intents.hpp"
#include "host/snowflake.hpp"
#include "host/transport.hpp"
#include "host/transport/wss_connection.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace host::transport {

class IdentifyLimiter;

// A shard of a bot: the guilds whose (guild_id >> 22) % count is `id`.
struct ShardId {
    int id = 0;
    int count = 1;
};

// The shard that carries a guild's events.
inline int shard_of(Snowflake guild_id, int count) {
    return static_cast<int>((guild_id >> 22) % static_cast<std::uint64_t>(count));
}

struct GatewaySessionOptions {
    std::string token;  // never logged
    intents::Intents intents = 0;
    ShardId shard;
    bool compress = true;                          // zlib-stream transport compression
    std::size_t max_message = 16u * 1024u * 1024u;  // the largest message accepted, inflated
    Duration hello_timeout{20.0};
    WssOptions wire;
    std::uint64_t seed = 0;  // of the heartbeat jitter and back-off waits; 0: from the system
};

class GatewaySession {
public:
    struct Hooks {
        // Each dispatch, in the order Discord sent it, as the decoder parsed it.
        std::function<void(const ShardId&, const ParsedEvent&)> dispatch;
        // The session ended for good (a refused identify, no session start left); nothing follows.
        std::function<void(const ShardId&, GatewayClose)> ended;
        // The session resumed after a drop, having last heard from Discord at `heard_until` (the
        // clock's wall seconds) before it: called as RESUMED comes, after the events replayed.
        std::function<void(const ShardId&, double heard_until)> resumed;
    };

    GatewaySession(Clock& clock, asio::ssl::context& tls, IdentifyLimiter& identify, std::string url,
                   GatewaySessionOptions options, Hooks hooks, std::shared_ptr<spdlog::logger> log);
    ~GatewaySession();
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;

    // Connects, then keeps the session up until stop() or a fatal close.
    void start();
    // Closes the connection with 1000, which ends the session on Discord's side too.
    void stop();
    // Until the session has ended (stopped, or closed for good).
    bool running() const;
    // Request Guild Members (op 8), sent once the session is identified.
    void request_guild_members(const MemberRequest& request);

    const ShardId& shard() const;
    struct Counters {
        int connections = 0;
        int identifies = 0;
        int resumes = 0;
        int zombies = 0;  // connections closed for an unacknowledged heartbeat
    };
    const Counters& counters() const;
    std::optional<std::int64_t> sequence() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::transport
