// The gateway seam over the wire: GET /gateway/bot for the address, the recommended shard count
// and the session starts left, then one WSS session per shard of this process, all on the one
// loop and all delivering to the one receiver.
//
// Several shards: each shard's events are handed on as they come, its own READY (naming its own
// guilds) first, so that a shard that is ready never waits for another to identify (the receiver
// learns from shards() how many READYs to expect). A fatal close of any shard ends every shard,
// and the receiver hears of it once.
#pragma once
#include "host/clock.hpp"
#include "host/transport.hpp"
#include "host/transport/gateway_session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace host::transport {

// The shards FIRST..LAST (inclusive) of a bot split into `count`.
struct ShardRange {
    int first = 0;
    int last = 0;
    int count = 1;
};

// "FIRST-LAST" (or one number) of `count` shards. Throws std::invalid_argument with a message
// naming what is wrong.
ShardRange parse_shard_range(std::string_view first_last, int count);

// Discord counts a bot's global request limit over all its processes: a process running `range`
// takes its shards' share of `per_bot` (at least one request a second), so that processes
// splitting one bot stay within the limit together.
int global_limit_share(const ShardRange& range, int per_bot);

struct WssGatewayOptions {
    std::string token;                    // never logged
    // The server's certificate must chain to this one alone; none: the system's trust store.
    std::optional<std::string> trusted_certificate_pem;
    // This process's shards; none: every shard of the count Discord recommends.
    std::optional<ShardRange> shards;
    bool compress = true;
    std::size_t max_message = 16u * 1024u * 1024u;
    Duration hello_timeout{20.0};
    WssOptions wire;
    std::uint64_t seed = 0;  // of the jitter and back-off waits; 0: from the system
    std::shared_ptr<spdlog::logger> log;  // none: the loop's logger
};

class WssGateway : public GatewayTransport {
public:
    // GET /gateway/bot goes through `rest`, which must stay alive while this does.
    WssGateway(Clock& clock, RestTransport& rest, WssGatewayOptions options);
    ~WssGateway() override;

    // Fetches where to connect, then opens the shards' sessions. A start that cannot be made
    // (Discord unreachable or refusing the token, no session start left, a shard range the
    // count does not hold) ends with closed() on the receiver, code 0 and the cause.
    void connect(GatewayReceiver& receiver, intents::Intents intents) override;
    // Closes every session with 1000; no event follows.
    void disconnect() override;
    void request_guild_members(const MemberRequest& request) override;
    // This process's shards, once GET /gateway/bot has answered (1 before).
    int shards() const override;

    // Until connect()'s start has ended and every session with it.
    bool running() const;
    // The sessions of this process's shards, once started (for tests and the runner).
    std::vector<const GatewaySession*> sessions() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace host::transport
