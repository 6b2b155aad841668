// Gateway sessions: each connected bot receives, in order, the dispatches Discord would send it
// for the intents it identified with. Every dispatch is its own task posted on the executor, so
// it never runs inside the REST call that caused it.
#pragma once
#include "emulator/settings.hpp"
#include "emulator/world.hpp"
#include "host/clock.hpp"
#include "host/transport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Clock;
}

namespace emulator {

// A session's part of a bot's guilds: those whose shard (guild_id >> 22) % count is `id`.
struct Shard {
    int id = 0;
    int count = 1;
};

// A bot's session starts as GET /gateway/bot reports them.
struct SessionStartLimit {
    int total = 1000;
    int remaining = 1000;
    double reset_after = 0;  // seconds until `remaining` is back to `total`
    int max_concurrency = 1;
};

class Gateway {
public:
    Gateway(host::Clock& clock, host::Executor executor, World& world, const Settings& settings);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    struct Session {
        Snowflake bot = 0;
        std::string session_id;
        host::GatewayReceiver* receiver = nullptr;  // null while disconnected
        host::intents::Intents intents = 0;         // as identified
        host::GatewayReceiver* closing = nullptr;   // refused, its close not delivered yet
        // Invalidated, its identify anew still to come: nothing is delivered meanwhile.
        host::GatewayReceiver* suspended = nullptr;
        Shard shard;
        bool in_process = false;  // a bot's own transport (open()), not a wire front's session
        // Lagging (lag_sessions): what is sent meanwhile waits here, in order, and comes late.
        bool lagging = false;
        std::vector<std::shared_ptr<const host::GatewayEvent>> lagged;
    };

    // A gateway connection for `bot`; READY and GUILD_CREATEs follow its connect(), or the close
    // Discord answers an identify with intents the application may not use.
    std::unique_ptr<host::GatewayTransport> open(Snowflake bot);
    // Checks the identify's intents, then greets the session or closes it (4013, 4014).
    void identify(const std::shared_ptr<Session>& session, host::GatewayReceiver& receiver,
                  host::intents::Intents wanted);
    // Why Discord refuses an identify, or none when it admits it: intents it does not know (4013)
    // or the application may not use (4014), a shard that does not exist (4010) or would carry
    // too many guilds (4011), and no session start left (4004, the token reset as Discord does).
    // An admitted identify uses one session start.
    std::optional<host::GatewayClose> admit(Snowflake bot, host::intents::Intents wanted, Shard shard);
    // A session for an identify admit() let through, sending to `receiver` from now on: READY
    // and one GUILD_CREATE per guild of its shard follow.
    std::shared_ptr<Session> start(Snowflake bot, host::intents::Intents wanted, Shard shard,
                                   host::GatewayReceiver& receiver);
    // Whether dispatches about this guild go to the session's shard.
    static bool on_shard(const Session& session, Snowflake guild_id);

    // What GET /gateway/bot reports: where to connect, the shard count to use, session starts.
    const std::string& url() const { return settings_.gateway_url; }
    int recommended_shards(Snowflake bot) const;
    SessionStartLimit session_start_limit(Snowflake bot);
    // Sets the bot's allowance, its window ending `limit.reset_after` seconds from now.
    void set_session_start_limit(Snowflake bot, const SessionStartLimit& limit);

    // Answers Request Guild Members with GUILD_MEMBERS_CHUNK events (up to 1000 members each),
    // each echoing the request's nonce: the members asked for by id (the rest as not_found), or
    // those whose username starts with the query (up to the limit, at most 100), or with an empty
    // query every member (up to the limit when one is given); presences when asked for and the
    // session has GUILD_PRESENCES. Nothing outside the guild, for a guild of another shard, or for
    // the whole list without the GUILD_MEMBERS intent.
    void request_members(const std::shared_ptr<Session>& session, const host::MemberRequest& request);

    // Sends to every connected session whose account is a member of the guild (and holds
    // `required` guild permissions, when given).
    void to_guild(const Guild& guild, const std::string& name, json data, std::uint64_t required = 0);
    // Sends to the sessions that can see the channel (guild channels) or take part in it (DMs).
    void to_channel(const Channel& channel, const std::string& name, json data);
    // Sends to the sessions of the given accounts.
    void to_users(const std::vector<Snowflake>& users, const std::string& name, json data);
    // Like to_guild, after `delay` on the clock (recipients chosen when it is sent).
    void to_guild_later(host::Duration delay, Snowflake guild_id, std::string name, json data,
                        std::uint64_t required);

    // Discord invalidates the bot's in-process sessions (op 9, not resumable): from now on
    // nothing reaches them, and `gap` later each identifies anew as a client does after op 9,
    // taking a session start; READY and its guilds follow, and what happened in between is never
    // delivered. (A wire front's sessions get op 9 itself: GatewayFront::send_invalid_session.)
    void invalidate_sessions(Snowflake bot, host::Duration gap);
    // The identify anew of an invalidated session, unless its transport went away meanwhile.
    void reidentify(const std::shared_ptr<Session>& session);
    // Discord's gateway lags behind for the bot's in-process sessions: for `gap`, nothing reaches
    // them, and then everything sent meanwhile comes at once, in order, as it does when the path
    // to a connection stalls and recovers without a drop. The session goes on; nothing is lost.
    void lag_sessions(Snowflake bot, host::Duration gap);
    // The lag of the session is over: what waited is delivered, in order.
    void catch_up(const std::shared_ptr<Session>& session);

    // Dispatches of this name no longer reach `bot` (any bot when 0): a session that did not
    // subscribe to them, or lost them across a reconnect, never sees them.
    void withhold(std::string name, Snowflake bot = 0);

    // Every dispatch sent so far, with the account it went to, for tests.
    struct Sent {
        Snowflake bot;
        std::shared_ptr<const host::GatewayEvent> event;  // as delivered, shared with the delivery
    };
    const std::vector<Sent>& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }

    World& world() { return world_; }

private:
    // Sends READY and one GUILD_CREATE per guild to a session that has just identified.
    void greet(const std::shared_ptr<Session>& session);
    // Each target gets the event as its intents shape it, or not at all.
    void post(std::vector<std::shared_ptr<Session>> targets, const std::string& name, json data);
    // The sessions of these accounts that carry `guild` (none: no guild, shard 0).
    std::vector<std::shared_ptr<Session>> sessions_of(const std::vector<Snowflake>& users, std::optional<Snowflake> guild);
    std::shared_ptr<Session> new_session(Snowflake bot);
    // The bot's allowance, its window restarted when the last one has ended.
    SessionStarts& session_starts(Snowflake bot);

    host::Clock& clock_;
    host::Executor executor_;
    World& world_;
    const Settings& settings_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::vector<Sent> sent_;
    std::vector<std::pair<std::string, Snowflake>> withheld_;  // (dispatch name, bot or 0)
    std::shared_ptr<Gateway*> self_;  // lets delayed sends notice the gateway is gone
    std::uint64_t session_counter_ = 0;
};

}  // namespace emulator
