// An in-process Discord: world, REST router, gateway, faults, journal and the fixture API tests,
// scenarios and the demo build guilds with. Everything runs on the caller's loop and clock.
#pragma once
#include "emulator/actor.hpp"
#include "emulator/audit_actions.hpp"
#include "emulator/effects.hpp"
#include "emulator/faults.hpp"
#include "emulator/gateway.hpp"
#include "emulator/journal.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rate_limits.hpp"
#include "emulator/rest/router.hpp"
#include "emulator/session.hpp"
#include "emulator/settings.hpp"
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Clock;
}

namespace emulator {

class Cdn;

// The two transports a host Bot needs.
struct Connection {
    std::unique_ptr<host::RestTransport> rest;
    std::unique_ptr<host::GatewayTransport> gateway;
};

struct UserOptions {
    std::optional<std::string> global_name;
    std::optional<std::string> avatar_bytes;  // stored as the avatar asset
    bool dms_closed = false;
};

struct RoleSpec {
    RoleSpec() = default;
    RoleSpec(std::string name, std::uint64_t permissions = 0, std::optional<int> position = std::nullopt)
        : name(std::move(name)), permissions(permissions), position(position) {}
    std::string name = "new role";
    std::uint64_t permissions = 0;
    int color = 0;
    bool hoist = false;
    bool mentionable = false;
    std::optional<int> position;  // none: just above @everyone (Discord's place for new roles)
    std::optional<std::string> unicode_emoji;
    std::optional<std::string> icon_bytes;
};

struct ChannelSpec {
    ChannelSpec() = default;
    ChannelSpec(std::string name, int type = guild_text, std::optional<Snowflake> parent = std::nullopt)
        : name(std::move(name)), type(type), parent(parent) {}
    std::string name;
    int type = guild_text;
    std::optional<Snowflake> parent;  // category
    std::vector<Overwrite> overwrites;
    std::optional<int> position;  // none: after the last channel of its sort bucket
    json fields = json::object();  // any further fields in Discord's key names (topic, nsfw, bitrate…)
};

// What standard_guild() builds.
struct GuildSetup {
    std::string name = "Test Guild";
    Snowflake bot = 0;  // 0: no bot
    std::uint64_t bot_permissions = perm::administrator;
    // Where the bot's managed role sits; none: at the top (above "Admin").
    std::optional<int> bot_role_position;
};

struct StandardGuild {
    Snowflake guild = 0;
    Snowflake owner = 0, admin = 0, member = 0;  // users
    Snowflake member_role = 0;                   // position 1, everyone's defaults
    Snowflake admin_role = 0;                    // position 2, Administrator
    Snowflake bot_role = 0;                      // the bot's managed role (0 without a bot)
    Snowflake category = 0, text = 0, voice = 0, announcement = 0, stage = 0, forum = 0;
    Snowflake thread = 0;  // a public thread in `text`
};

class Discord {
public:
    Discord(host::Clock& clock, host::Executor executor);
    ~Discord();
    Discord(const Discord&) = delete;
    Discord& operator=(const Discord&) = delete;

    // ---- accounts ----
    Snowflake create_user(std::string name, UserOptions options = {});
    Snowflake create_bot(std::string name, UserOptions options = {});

    // ---- building guilds: no audit entries, no journal; connected bots get the events ----
    Snowflake create_guild(std::string name, Snowflake owner);
    Snowflake create_role(Snowflake guild, RoleSpec spec = {});
    void add_member(Snowflake guild, Snowflake user, std::vector<Snowflake> roles = {});
    // Installs a bot with its managed role; returns the role id.
    Snowflake add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions = perm::administrator,
                      std::optional<int> role_position = std::nullopt);
    Snowflake create_channel(Snowflake guild, ChannelSpec spec);
    Snowflake create_thread(Snowflake parent, std::string name, Snowflake owner, int type = public_thread);
    Snowflake create_webhook(Snowflake channel, std::optional<Snowflake> creator, std::string name);
    std::string create_invite(Snowflake channel, Snowflake inviter, int max_age = 86400, int max_uses = 0);
    Snowflake create_emoji(Snowflake guild, std::string name, bool animated = false,
                           std::optional<Snowflake> creator = std::nullopt);
    Snowflake create_sticker(Snowflake guild, std::string name, std::optional<Snowflake> creator = std::nullopt);
    void ban_quietly(Snowflake guild, Snowflake user, std::optional<std::string> reason = std::nullopt);
    void set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated = false);
    void set_premium_tier(Snowflake guild, int tier);
    // The guild's features as its settings (Community, boosts, ...) would list them.
    void set_guild_features(Snowflake guild, std::vector<std::string> features);
    void set_guild_name(Snowflake guild, std::string name);
    void set_role_permissions(Snowflake guild, Snowflake role, std::uint64_t permissions);
    // The user's privacy setting for direct messages from bots: closed, they are refused (50007).
    void set_dms_closed(Snowflake user, bool closed);
    // The member leaves by themselves, as Discord shows it: GUILD_MEMBER_REMOVE and no audit entry
    // (a bot takes its integration and managed role with it).
    void remove_member(Snowflake guild, Snowflake user);
    // A fresh snowflake on the emulator's clock, for ids a test makes up (forum tags, ...).
    Snowflake new_id();
    // A message as if sent `age` seconds ago (its snowflake carries that time); no permission checks.
    Snowflake seed_message(Snowflake channel, Snowflake author, std::string content, double age = 0);
    // An audit entry written directly (for stamps, actors and targets no action would give),
    // dated `age` seconds ago; sent as GUILD_AUDIT_LOG_ENTRY_CREATE unless it is dated in the past.
    Snowflake write_audit_entry(Snowflake guild, int action_type, std::optional<Snowflake> user,
                                std::optional<Snowflake> target, json changes = json::array(),
                                std::optional<std::string> reason = std::nullopt, double age = 0,
                                json options = nullptr);
    // Owner, an Administrator, a plain member, the bot (when given) and a channel of each kind; a
    // Community guild, as its announcement and stage channels require.
    StandardGuild standard_guild(GuildSetup setup = {});
    StandardGuild standard_guild(Snowflake bot, std::optional<int> bot_role_position = std::nullopt);

    // ---- bots and actors ----
    Connection connect(Snowflake bot);
    // The bot's token (made when the bot is created); throws std::out_of_range for an unknown bot
    // and std::invalid_argument for a person.
    const std::string& token(Snowflake bot) const;
    // The bot a token belongs to; none for a token no bot holds (a made-up or reset one).
    std::optional<Snowflake> account_of_token(std::string_view token) const;
    // A new token for the bot, as resetting it on its application's page does: the old one is
    // refused from then on.
    const std::string& reset_token(Snowflake bot);
    // The account that owns the bot's application, as its application describes it (without one,
    // a developer account is made when the application is first asked for).
    void set_application_owner(Snowflake bot, Snowflake owner);
    Actor actor(Snowflake user);
    // Runs one request as `account` now, as an actor would (journaled, no latency).
    Answer request(Snowflake account, Request request);

    // ---- reading the world back (Discord's JSON shapes) ----
    json guild(Snowflake guild) const;
    json channels(Snowflake guild) const;  // every channel and thread, in creation order
    json channel(Snowflake channel) const;  // null when gone
    json roles(Snowflake guild) const;     // by position, @everyone first
    json role(Snowflake guild, Snowflake role) const;  // null when gone
    json members(Snowflake guild) const;
    json member(Snowflake guild, Snowflake user) const;  // null when not a member
    json bans(Snowflake guild) const;
    json messages(Snowflake channel) const;  // newest first
    json audit_log(Snowflake guild) const;   // every entry, visible or not, newest first
    json webhooks(Snowflake guild) const;
    json invites(Snowflake guild) const;
    json emojis(Snowflake guild) const;
    json stickers(Snowflake guild) const;
    // Messages shown to this user alone (ephemeral answers), newest first.
    json ephemeral_messages(Snowflake user) const;
    // A press or submission and its answer; null when unknown.
    const InteractionRecord* interaction(Snowflake id) const;
    // The gateway sessions, for a front that serves them on the wire.
    Gateway& gateway() { return gateway_; }
    // Gateway dispatches delivered so far (to any bot), in order.
    const std::vector<Gateway::Sent>& dispatched() const { return gateway_.sent(); }
    std::vector<std::string> dispatched_names(Snowflake bot = 0) const;

    // ---- knobs ----
    void set_latency(double seconds) { latency_ = seconds; }
    double latency() const { return latency_; }
    void set_audit_delay(double seconds) { settings_.audit_visibility_delay = seconds; }
    // Discord's clock runs this far ahead of the machine's: the machine's clock stepped back by as
    // much (set_wall_time on the loop's clock) leaves Discord's times as they were.
    void set_clock_ahead(double seconds) { world_.set_clock_ahead(seconds); }
    // The next `answers` answers to bots are dated `seconds` off Discord's clock, as one of its
    // servers with a clock of its own would date them; nothing else about them changes.
    void date_answers_off(double seconds, int answers) { date_off_ = {seconds, answers}; }
    // Dispatches of this name (e.g. "GUILD_AUDIT_LOG_ENTRY_CREATE") no longer reach the bot's
    // sessions (every bot's when 0), as for a bot that did not subscribe to them.
    void withhold_dispatch(std::string name, Snowflake bot = 0) { gateway_.withhold(std::move(name), bot); }
    // The bot's sessions are invalidated and identify anew `gap` later: the events in between
    // are lost (Gateway::invalidate_sessions).
    void invalidate_sessions(Snowflake bot, host::Duration gap) { gateway_.invalidate_sessions(bot, gap); }
    // Discord's gateway lags `gap` behind for the bot's sessions: what is sent meanwhile comes at
    // its end, in order (Gateway::lag_sessions).
    void lag_sessions(Snowflake bot, host::Duration gap) { gateway_.lag_sessions(bot, gap); }
    // The bot's application is not approved for these privileged intents (host::intents bits):
    // an identify asking for one is closed with 4014, the member list is refused and messages
    // are read without their content. Throws std::invalid_argument for any other bit.
    void withhold_intents(Snowflake bot, std::uint64_t privileged);
    RateLimits& rate_limits() { return limits_.limits(); }
    // Where GET /gateway/bot sends bots to connect, and READY's resume_gateway_url (a wire
    // front sets its own address while it serves).
    void set_gateway_url(std::string url) { settings_.gateway_url = std::move(url); }
    // READY's resume_gateway_url, when resumes go elsewhere (empty: the gateway URL).
    void set_resume_gateway_url(std::string url) { settings_.resume_gateway_url = std::move(url); }
    const std::string& resume_gateway_url() const { return settings_.resume_gateway_url; }
    // The shard count GET /gateway/bot recommends (0: one per 1,000 of the bot's guilds).
    void set_recommended_shards(int shards) { settings_.recommended_shards = shards; }
    // The most guilds one shard may carry before an identify is closed with 4011.
    void set_max_guilds_per_shard(std::size_t guilds) { settings_.max_guilds_per_shard = guilds; }
    // The bot's session starts as GET /gateway/bot reports them; each identify takes one.
    void set_session_start_limit(Snowflake bot, SessionStartLimit limit) {
        gateway_.set_session_start_limit(bot, limit);
    }
    SessionStartLimit session_start_limit(Snowflake bot) { return gateway_.session_start_limit(bot); }
    void add_fault(Fault fault) { faults_.add(std::move(fault)); }
    void clear_faults() { faults_.clear(); }
    Journal& journal() { return journal_; }
    // The local CDN, started on first use; assets stored from then on (and those before) are served.
    Cdn& cdn();

    // Used by actors: faults, rate limits, the router, the journal. The outcome is Discord's
    // answer, or a dropped connection when a fault says so.
    RestOutcome execute(Snowflake account, Request request, bool from_bot);
    // The same for a bot's connection, answered as text; none when the connection drops. The
    // journal takes the request's body and the answer's without copying them.
    std::optional<host::RestResponse> execute_for_bot(Snowflake account, Request request);
    host::Clock& clock() { return clock_; }

private:
    // An actor's presses and submissions reach the bot without a REST request, and it reads the
    // messages it presses buttons on.
    friend class Actor;

    Guild& guild_ref(Snowflake id);
    RestOutcome outcome_of(Snowflake account, const Request& request, bool from_bot);
    void record(Snowflake account, Request request, bool from_bot, int status, json response);

    host::Clock& clock_;
    host::Executor executor_;
    World world_;
    Settings settings_;
    Gateway gateway_;
    Effects effects_;
    rest::Router router_;
    Journal journal_;
    Faults faults_;
    RateLimiter limits_;
    double latency_ = 0;
    struct DateOff {
        double seconds = 0;
        int answers = 0;
    } date_off_;
    std::unique_ptr<Cdn> cdn_;
    std::shared_ptr<Discord*> self_;
};

}  // namespace emulator
