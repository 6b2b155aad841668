// Gateway sessions: each connected bot receives, in order, the dispatches Discord would send it
// for the intents it identified with. Every dispatch is its own task posted on the executor, so
// it never runs inside the REST call that caused it.
#pragma once
#include "emulator/world.hpp"
#include "host/clock.hpp"
#include "host/transport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace host {
class Clock;
}

namespace emulator {

class Gateway {
public:
    Gateway(host::Clock& clock, host::Executor executor, World& world);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    struct Session {
        Snowflake bot = 0;
        std::string session_id;
        host::GatewayReceiver* receiver = nullptr;  // null while disconnected
        host::intents::Intents intents = 0;         // as identified
        host::GatewayReceiver* closing = nullptr;   // refused, its close not delivered yet
    };

    // A gateway connection for `bot`; READY and GUILD_CREATEs follow its connect(), or the close
    // Discord answers an identify with intents the application may not use.
    std::unique_ptr<host::GatewayTransport> open(Snowflake bot);
    // Checks the identify's intents, then greets the session or closes it (4013, 4014).
    void identify(const std::shared_ptr<Session>& session, host::GatewayReceiver& receiver,
                  host::intents::Intents wanted);
    // Answers a request for a guild's whole member list with GUILD_MEMBERS_CHUNK events (up to
    // 1000 members each); nothing without the GUILD_MEMBERS intent or outside the guild.
    void request_members(const std::shared_ptr<Session>& session, Snowflake guild_id);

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
    std::vector<std::shared_ptr<Session>> sessions_of(const std::vector<Snowflake>& users);

    host::Clock& clock_;
    host::Executor executor_;
    World& world_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::vector<Sent> sent_;
    std::vector<std::pair<std::string, Snowflake>> withheld_;  // (dispatch name, bot or 0)
    std::shared_ptr<Gateway*> self_;  // lets delayed sends notice the gateway is gone
    std::uint64_t session_counter_ = 0;
};

}  // namespace emulator
