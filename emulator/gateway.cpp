/*
 * Emulates Discord's gateway for bots: sessions identify, get READY and their guilds, then receive
 * the dispatches that membership, permissions, shard and intents let through. The to_* methods and
 * request_members() pick target sessions and hand them to post(), which shapes the event per
 * session and delivers it later on the executor. The gateway holds sessions weakly, so whoever
 * opened one keeps it alive. A session's receiver pointer decides whether it is live: admission
 * must succeed before it is set, and it must be set before the greeting is delivered. Delayed work
 * holds weak handles and rechecks them when it wakes.
 */
#include "emulator/gateway.hpp"

#include "emulator/intents.hpp"
#include "emulator/permissions.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"
#include "host/text.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace emulator {

namespace {

// Client's end of an in-process session. It owns the session, while the gateway is reached through
// a weak handle, so a transport that outlives the gateway turns connect() and requests into
// no-ops.
class SessionTransport final : public host::GatewayTransport {
public:
    SessionTransport(std::shared_ptr<Gateway::Session> session, std::weak_ptr<Gateway*> gateway)
        : session_(std::move(session)), gateway_(std::move(gateway)) {}
    ~SessionTransport() override { disconnect(); }

    void connect(host::GatewayReceiver& receiver, host::intents::Intents wanted) override {
        if (auto g = gateway_.lock()) (*g)->identify(session_, receiver, wanted);
    }
    // Clears the live receiver, the one awaiting a posted refusal and the one waiting to identify
    // anew. These are raw pointers, and queued work tests them before calling, so clearing them
    // here keeps that work from reaching a receiver that is gone.
    void disconnect() override {
        session_->receiver = nullptr;
        session_->closing = nullptr;
        session_->suspended = nullptr;
    }
    void request_guild_members(const host::MemberRequest& request) override {
        if (auto g = gateway_.lock()) (*g)->request_members(session_, request);
    }

private:
    std::shared_ptr<Gateway::Session> session_;
    std::weak_ptr<Gateway*> gateway_;
};

// Discord's identify refusals.
constexpr int authentication_failed = 4004;
constexpr int invalid_shard = 4010;
constexpr int sharding_required = 4011;
constexpr int invalid_intents = 4013;
constexpr int disallowed_intents = 4014;

// How long a bot's session starts last before they are all back.
constexpr double session_start_window = 24 * 3600;

// The bits above the low 22 of the id, modulo the shard count: an id of 20971520 shifts to 5,
// which is shard 1 of 2. The count must be at least 1, or this divides by zero; admit() tests that
// before it gets here.
int shard_of(Snowflake guild_id, int count) { return static_cast<int>((guild_id >> 22) % static_cast<unsigned>(count)); }

// The guild a dispatch is about: the guild itself for the guild's own events, else its
// "guild_id"; none for direct messages and the bot's own account.
std::optional<Snowflake> guild_of_dispatch(const std::string& name, const json& data) {
    const char* key = name == "GUILD_CREATE" || name == "GUILD_UPDATE" || name == "GUILD_DELETE" ? "id" : "guild_id";
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    // std::stoull throws on text without leading digits or out of range; such an id counts as no
    // guild, which routes the dispatch to shard 0.
    try {
        return std::stoull(it->get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Without GUILD_PRESENCES a GUILD_CREATE lists the bot's own member (and members in voice, which
// the emulator has none of); with it, a guild over the large threshold lists those with a role or
// a nickname (nobody is online here).
constexpr std::size_t large_threshold = 50;

// Takes the data by value because the kept members are moved out of it. The member_count field is
// left as it was, so it can exceed the length of the trimmed list.
json guild_create_for(const Gateway::Session& s, json data) {
    const std::string me = id_str(s.bot);
    bool presences = s.intents & intents::guild_presences;
    // Strictly above the threshold: 50 members still go out in full to a session with presences,
    // 51 are trimmed.
    bool large = data.value("member_count", std::size_t{0}) > large_threshold;
    if (presences && !large) return data;
    json kept = json::array();
    for (auto& m : data["members"]) {
        bool mine = m["user"].value("id", "") == me;
        // A missing "roles" or "nick" reads as null here, which counts as having none.
        bool listed = presences && (!m["roles"].empty() || !m["nick"].is_null());
        if (mine || listed) kept.push_back(std::move(m));
    }
    data["members"] = std::move(kept);
    return data;
}

// The event as this session receives it, as text; none when its intents leave it out. Sessions
// that get it unchanged share one text (`plain`, made on first use).
std::shared_ptr<const host::GatewayEvent> shape_for(const Gateway::Session& s, const std::string& name, const json& data,
                                                    std::shared_ptr<const host::GatewayEvent>& plain) {
    // Zero means the event needs no intent. When several bits are set, holding one of them is
    // enough.
    intents::Intents needed = intent_of(name, data);
    // A bot hears of changes to its own member even without the intent that covers other members.
    bool about_self = name == "GUILD_MEMBER_UPDATE" && data.contains("user") && data["user"].value("id", "") == id_str(s.bot);
    if (needed && !(s.intents & needed) && !about_self) return nullptr;
    // Built per session, since the text depends on the receiving bot; the last argument is true
    // when the message has no guild, as in a direct message.
    if ((name == "MESSAGE_CREATE" || name == "MESSAGE_UPDATE") && !(s.intents & intents::message_content))
        return std::make_shared<host::GatewayEvent>(
            host::GatewayEvent{name, without_content(data, s.bot, !data.contains("guild_id")).dump()});
    if (name == "GUILD_CREATE" && data.contains("members"))
        return std::make_shared<host::GatewayEvent>(host::GatewayEvent{name, guild_create_for(s, data).dump()});
    // The caller passes the same pointer for all targets of one event, so three sessions with
    // unchanged data cost one dump() and share the result.
    if (!plain) plain = std::make_shared<host::GatewayEvent>(host::GatewayEvent{name, data.dump()});
    return plain;
}

// The handles are taken by value because the coroutine outlives the call that starts it. The clock
// is a reference and must last until the sleep ends. Sessions dropped during the gap are skipped.
host::Async<void> reidentify_later(host::Clock& clock, host::Duration gap, std::weak_ptr<Gateway*> gateway,
                                   std::vector<std::weak_ptr<Gateway::Session>> sessions) {
    co_await clock.sleep(gap);
    auto g = gateway.lock();
    if (!g) co_return;
    for (const auto& weak : sessions)
        if (auto session = weak.lock()) (*g)->reidentify(session);
}

// Same lifetime rules as reidentify_later(), but wakes the sessions through catch_up().
host::Async<void> end_lag_later(host::Clock& clock, host::Duration gap, std::weak_ptr<Gateway*> gateway,
                                std::vector<std::weak_ptr<Gateway::Session>> sessions) {
    co_await clock.sleep(gap);
    auto g = gateway.lock();
    if (!g) co_return;
    for (const auto& weak : sessions)
        if (auto session = weak.lock()) (*g)->catch_up(session);
}

host::Async<void> send_later(host::Clock& clock, host::Duration delay, std::weak_ptr<Gateway*> gateway,
                             Snowflake guild_id, std::string name, json data, std::uint64_t required) {
    co_await clock.sleep(delay);
    auto g = gateway.lock();
    if (!g) co_return;
    World& world = (*g)->world();
    // The guild is looked up after the sleep, so one deleted meanwhile drops the dispatch, and
    // membership and permissions are judged as they stand at delivery, not at scheduling.
    if (auto* guild = world.find_guild(guild_id)) (*g)->to_guild(*guild, name, std::move(data), required);
}

}  // namespace

// self_ is a lifetime token: queued lambdas and coroutines keep weak copies of it, which stop
// locking once the gateway is destroyed.
Gateway::Gateway(host::Clock& clock, host::Executor executor, World& world, const Settings& settings)
    : clock_(clock),
      executor_(std::move(executor)),
      world_(world),
      settings_(settings),
      self_(std::make_shared<Gateway*>(this)) {}

Gateway::~Gateway() = default;

// The counter keeps ids distinct even for one bot's repeated sessions. The caller must hold on to
// the result: sessions_ stores a weak pointer, and expired ones are swept out here.
std::shared_ptr<Gateway::Session> Gateway::new_session(Snowflake bot) {
    auto session = std::make_shared<Session>();
    session->bot = bot;
    session->session_id = fmt::format("emulated-session-{}-{}", bot, ++session_counter_);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& w) { return w.expired(); }),
                    sessions_.end());
    sessions_.push_back(session);
    return session;
}

std::unique_ptr<host::GatewayTransport> Gateway::open(Snowflake bot) {
    auto session = new_session(bot);
    // Marks the session as one that invalidate_sessions() and lag_sessions() act on. It has no
    // receiver yet, so dispatches pass it by until connect().
    session->in_process = true;
    return std::make_unique<SessionTransport>(std::move(session), self_);
}

void Gateway::identify(const std::shared_ptr<Session>& session, host::GatewayReceiver& receiver,
                       host::intents::Intents wanted) {
    auto refusal = admit(session->bot, wanted, session->shard);
    if (!refusal) {
        // Receiver and intents go in before greet(), because post() shapes the greeting by the
        // session's intents and delivery needs the receiver.
        session->receiver = &receiver;
        session->intents = wanted;
        greet(session);
        return;
    }
    // With no live receiver the refused session gets no dispatches; the pointer is parked in
    // closing for the posted refusal.
    session->receiver = nullptr;
    session->closing = &receiver;
    std::weak_ptr<Session> weak = session;
    // Posted rather than called, so closed() does not run inside the client's own connect(). A
    // disconnect() before it runs clears closing and cancels it.
    boost::asio::post(executor_, [weak, close = std::move(*refusal)]() {
        auto s = weak.lock();
        if (!s || !s->closing) return;
        host::GatewayReceiver* r = s->closing;
        // Cleared before the callback, which may connect again and be refused again; clearing
        // afterwards would wipe the newly parked receiver.
        s->closing = nullptr;
        r->closed(close);
    });
}

// Returns the refusal, or nothing when admitted. The allowance is checked and charged last, so a
// start refused for its intents or shard costs nothing.
std::optional<host::GatewayClose> Gateway::admit(Snowflake bot, host::intents::Intents wanted, Shard shard) {
    if (wanted & ~intents::all) return host::GatewayClose{invalid_intents, "Invalid intent(s)."};
    if (wanted & ~approved_intents(world_, bot)) return host::GatewayClose{disallowed_intents, "Disallowed intent(s)."};
    if (shard.count < 1 || shard.id < 0 || shard.id >= shard.count)
        return host::GatewayClose{invalid_shard, "Invalid shard."};
    std::size_t carried = 0;
    // Adds 1 for each guild on this shard: for shard 1 of 2, ids that shift to 4, 5 and 7 give 2.
    for (Snowflake id : world_.guild_ids_of(bot)) carried += shard_of(id, shard.count) == shard.id;
    if (carried > settings_.max_guilds_per_shard) return host::GatewayClose{sharding_required, "Sharding required."};
    SessionStarts& starts = session_starts(bot);
    // Past its allowance Discord also resets the bot's token: every later identify fails the same way.
    if (starts.remaining <= 0) return host::GatewayClose{authentication_failed, "Authentication failed."};
    --starts.remaining;
    // The window opens with the first charged start, not at a fixed hour; zero stands for no open
    // window.
    if (starts.window_end == 0) starts.window_end = clock_.monotonic() + session_start_window;
    return std::nullopt;
}

// Greets at once without consulting admit(), so refusals and the charge are up to the caller, and
// the shard count must already be at least 1. The session lives as long as the returned pointer is
// held.
std::shared_ptr<Gateway::Session> Gateway::start(Snowflake bot, host::intents::Intents wanted, Shard shard,
                                                 host::GatewayReceiver& receiver) {
    auto session = new_session(bot);
    session->shard = shard;
    session->receiver = &receiver;
    session->intents = wanted;
    greet(session);
    return session;
}

bool Gateway::on_shard(const Session& session, Snowflake guild_id) {
    return shard_of(guild_id, session.shard.count) == session.shard.id;
}

int Gateway::recommended_shards(Snowflake bot) const {
    if (settings_.recommended_shards > 0) return settings_.recommended_shards;
    constexpr std::size_t guilds_per_shard = 1000;
    std::size_t guilds = world_.guild_ids_of(bot).size();
    // Rounds up, with a floor of one: 0 or 1000 guilds give 1 shard, 1001 give 2.
    return static_cast<int>(std::max<std::size_t>(1, (guilds + guilds_per_shard - 1) / guilds_per_shard));
}

// Refills lazily, with no timer: an elapsed window is noticed on the next call. Code that reads
// the allowance should come through here, or it may see a spent count after the window has ended.
SessionStarts& Gateway::session_starts(Snowflake bot) {
    SessionStarts& starts = world_.user(bot).session_starts;
    if (starts.window_end != 0 && clock_.monotonic() >= starts.window_end) {
        starts.remaining = starts.total;
        starts.window_end = 0;
    }
    return starts;
}

SessionStartLimit Gateway::session_start_limit(Snowflake bot) {
    const SessionStarts& starts = session_starts(bot);
    SessionStartLimit out;
    out.total = starts.total;
    out.remaining = starts.remaining;
    // Turns the absolute end into seconds left: an end of 86500 at clock time 100 gives 86400.
    out.reset_after = starts.window_end == 0 ? 0 : starts.window_end - clock_.monotonic();
    out.max_concurrency = starts.max_concurrency;
    return out;
}

// Writes the fields directly, since they are all replaced and a refill first would be pointless.
// The relative reset_after becomes an absolute end; zero or less leaves no window open, so the
// next admitted start opens a full one.
void Gateway::set_session_start_limit(Snowflake bot, const SessionStartLimit& limit) {
    SessionStarts& starts = world_.user(bot).session_starts;
    starts.total = limit.total;
    starts.remaining = limit.remaining;
    starts.max_concurrency = limit.max_concurrency;
    starts.window_end = limit.reset_after > 0 ? clock_.monotonic() + limit.reset_after : 0;
}

// Serves three kinds of request: by ids, by username prefix, or the whole list when both are
// empty. Ids win if a query is given too. A request the session may not make is dropped without an
// answer.
void Gateway::request_members(const std::shared_ptr<Session>& session, const host::MemberRequest& request) {
    constexpr std::size_t chunk_size = 1000;
    constexpr std::size_t most_found = 100;  // for a query or a list of ids
    constexpr std::size_t longest_nonce = 32;
    if (!session->receiver) return;
    const bool by_id = !request.user_ids.empty();
    const bool whole_list = !by_id && request.query.empty();
    // The whole list needs the members intent; ids and prefixes do not.
    if (whole_list && !(session->intents & intents::guild_members)) return;
    const Guild* guild = world_.find_guild(request.guild_id);
    if (!guild || !guild->members.count(session->bot) || !on_shard(*session, request.guild_id)) return;

    std::vector<json> members;
    json not_found = json::array();
    if (by_id) {
        std::vector<Snowflake> ids;
        // Drops duplicates in order of first appearance and stops at 100: 7, 7, 9 becomes 7, 9.
        // The cap keeps the linear search short.
        for (Snowflake id : request.user_ids)
            if (ids.size() < most_found && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        for (Snowflake id : ids) {
            auto m = guild->members.find(id);
            if (m == guild->members.end()) not_found.push_back(id_str(id));
            else members.push_back(world_.member_json(*guild, m->second));
        }
    } else {
        // Zero or less means no limit for the whole list but 100 for a query. A limit of 500 stays
        // 500 for the whole list and becomes 100 for a query.
        std::size_t limit = request.limit > 0 ? static_cast<std::size_t>(request.limit) : 0;
        if (!whole_list) limit = limit == 0 ? most_found : std::min(limit, most_found);
        // Both sides are lowercased, so the match ignores case. It looks at the username, not the
        // guild nickname.
        const std::string prefix = host::unicode_lower(request.query);
        for (const auto& [id, m] : guild->members) {
            if (limit && members.size() >= limit) break;
            auto user = world_.users.find(id);
            if (!whole_list && (user == world_.users.end() || !host::unicode_lower(user->second.username).starts_with(prefix)))
                continue;
            members.push_back(world_.member_json(*guild, m));
        }
    }
    // An invalid nonce is ignored: the chunks come without one.
    const bool with_nonce = request.nonce && request.nonce->size() <= longest_nonce;
    // Nobody is online here: the presences of those sent are none.
    const bool with_presences = request.presences && (session->intents & intents::guild_presences);
    // Rounds up, with at least one chunk so that an empty result is still answered: 2500 members
    // make chunks of 1000, 1000 and 500, and none make a single empty chunk.
    std::size_t count = std::max<std::size_t>(1, (members.size() + chunk_size - 1) / chunk_size);
    for (std::size_t i = 0; i < count; ++i) {
        json chunk = json::array();
        for (std::size_t k = i * chunk_size; k < std::min(members.size(), (i + 1) * chunk_size); ++k)
            chunk.push_back(std::move(members[k]));
        json data = {{"guild_id", id_str(request.guild_id)}, {"members", std::move(chunk)}, {"chunk_index", i},
                     {"chunk_count", count}};
        if (by_id) data["not_found"] = not_found;  // one chunk: at most 100 ids
        if (with_presences) data["presences"] = json::array();
        if (with_nonce) data["nonce"] = *request.nonce;
        post({session}, "GUILD_MEMBERS_CHUNK", std::move(data));
    }
}

// READY goes first and names the shard's guilds as unavailable; a GUILD_CREATE per guild then
// fills them in. Both use the same filtered ids, so the two agree. They pass through post(), so
// intents and withheld names apply here too.
void Gateway::greet(const std::shared_ptr<Session>& session) {
    json guilds = json::array();
    auto ids = world_.guild_ids_of(session->bot);
    std::erase_if(ids, [&](Snowflake id) { return !on_shard(*session, id); });
    for (Snowflake id : ids) guilds.push_back({{"id", id_str(id)}, {"unavailable", true}});
    json ready;
    ready["v"] = 10;
    ready["user"] = world_.user_json(session->bot);
    ready["user"]["verified"] = true;
    ready["user"]["mfa_enabled"] = false;
    ready["user"]["flags"] = 0;
    ready["user"]["email"] = nullptr;
    ready["guilds"] = guilds;
    ready["session_id"] = session->session_id;
    ready["resume_gateway_url"] =
        settings_.resume_gateway_url.empty() ? settings_.gateway_url : settings_.resume_gateway_url;
    ready["shard"] = json::array({session->shard.id, session->shard.count});
    ready["application"] = {{"id", id_str(session->bot)}, {"flags", application_flags(world_, session->bot)}};
    ready["private_channels"] = json::array();
    ready["relationships"] = json::array();
    ready["presences"] = json::array();
    ready["guild_join_requests"] = json::array();
    ready["geo_ordered_rtc_regions"] = json::array();
    post({session}, "READY", std::move(ready));
    for (Snowflake id : ids) post({session}, "GUILD_CREATE", world_.guild_create_json(world_.guilds.at(id)));
}

// Finds the live sessions of the given bots. Suspended and refused ones have no receiver and are
// left out.
std::vector<std::shared_ptr<Gateway::Session>> Gateway::sessions_of(const std::vector<Snowflake>& users,
                                                                     std::optional<Snowflake> guild) {
    std::vector<std::shared_ptr<Session>> out;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver) continue;
        // A sharded bot gets a guild's dispatches on that guild's shard, the rest on shard 0.
        if (guild ? !on_shard(*s, *guild) : s->shard.id != 0) continue;
        if (std::find(users.begin(), users.end(), s->bot) != users.end()) out.push_back(std::move(s));
    }
    return out;
}

void Gateway::to_guild(const Guild& guild, const std::string& name, json data, std::uint64_t required) {
    std::vector<std::shared_ptr<Session>> targets;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver || !guild.members.count(s->bot) || !on_shard(*s, guild.id)) continue;
        // All required bits must be held: needing 6 with only 2 granted leaves 2, which differs
        // from 6, so the session is skipped. Zero asks for no permission.
        if (required && (perm::base(world_, guild, s->bot) & required) != required) continue;
        targets.push_back(std::move(s));
    }
    post(std::move(targets), name, std::move(data));
}

void Gateway::to_channel(const Channel& channel, const std::string& name, json data) {
    // Without a guild the recipients are the audience, and shard 0 carries the event.
    if (!channel.guild_id) {
        post(sessions_of(channel.recipients, std::nullopt), name, std::move(data));
        return;
    }
    const Guild* guild = world_.find_guild(*channel.guild_id);
    if (!guild) return;
    std::vector<std::shared_ptr<Session>> targets;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver || !guild->members.count(s->bot) || !on_shard(*s, guild->id)) continue;
        // Uses the permissions within this channel, where to_guild() uses the guild-wide ones.
        if (!(perm::in_channel(world_, *guild, channel, s->bot) & perm::view_channel)) continue;
        targets.push_back(std::move(s));
    }
    post(std::move(targets), name, std::move(data));
}

void Gateway::to_users(const std::vector<Snowflake>& users, const std::string& name, json data) {
    // The guild is read from the data to pick the shard, before the data is moved away.
    auto guild = guild_of_dispatch(name, data);
    post(sessions_of(users, guild), name, std::move(data));
}

// Takes an id instead of a Guild reference, since the guild may be gone when the delay ends.
void Gateway::to_guild_later(host::Duration delay, Snowflake guild_id, std::string name, json data,
                             std::uint64_t required) {
    host::spawn(executor_, send_later(clock_, delay, self_, guild_id, std::move(name), std::move(data), required),
                "emulated gateway dispatch");
}

void Gateway::invalidate_sessions(Snowflake bot, host::Duration gap) {
    std::vector<std::weak_ptr<Session>> invalidated;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || s->bot != bot || !s->in_process || !s->receiver) continue;
        // Parking the receiver makes the session deaf for the gap: new dispatches skip it and
        // those already queued are dropped at delivery, not kept as they are for a lagging
        // session.
        s->suspended = std::exchange(s->receiver, nullptr);
        invalidated.push_back(s);
    }
    host::spawn(executor_, reidentify_later(clock_, gap, self_, std::move(invalidated)), "emulated identify anew");
}

void Gateway::reidentify(const std::shared_ptr<Session>& session) {
    host::GatewayReceiver* receiver = std::exchange(session->suspended, nullptr);
    // Nothing is parked if the client disconnected during the gap.
    if (!receiver) return;
    // The new id must be set before greet(), which sends it in READY. Going through admit() again
    // means this costs a session start and can be refused.
    session->session_id = fmt::format("emulated-session-{}-{}", session->bot, ++session_counter_);
    if (auto refusal = admit(session->bot, session->intents, session->shard)) {
        receiver->closed(*refusal);
        return;
    }
    session->receiver = receiver;
    greet(session);
}

void Gateway::lag_sessions(Snowflake bot, host::Duration gap) {
    std::vector<std::weak_ptr<Session>> lagging;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || s->bot != bot || !s->in_process || !s->receiver) continue;
        // The receiver stays in place, so the session is still chosen as a target; post() sees the
        // flag at delivery and stores the event instead.
        s->lagging = true;
        lagging.push_back(s);
    }
    host::spawn(executor_, end_lag_later(clock_, gap, self_, std::move(lagging)), "emulated gateway lag");
}

void Gateway::catch_up(const std::shared_ptr<Session>& session) {
    session->lagging = false;
    // The backlog is taken out whole before replay, so a callback that touches the session cannot
    // disturb the loop. If a callback disconnects, the remaining events are dropped.
    for (auto& event : std::exchange(session->lagged, {})) {
        if (!session->receiver) break;
        sent_.push_back({session->bot, event});
        session->receiver->receive(*event);
    }
}

// A bot of 0 withholds the name from all bots. The list is read when an event is posted, so
// deliveries already queued still go out.
void Gateway::withhold(std::string name, Snowflake bot) { withheld_.emplace_back(std::move(name), bot); }

// Filters and shapes now, delivers later: text and intents are fixed at the call, so later changes
// to the world do not alter a queued event, while receiver and lag are checked at delivery.
void Gateway::post(std::vector<std::shared_ptr<Session>> targets, const std::string& name, json data) {
    std::erase_if(targets, [&](const std::shared_ptr<Session>& s) {
        return std::any_of(withheld_.begin(), withheld_.end(),
                           [&](const auto& w) { return w.first == name && (w.second == 0 || w.second == s->bot); });
    });
    if (targets.empty()) return;
    std::shared_ptr<const host::GatewayEvent> plain;
    using Delivery = std::pair<std::shared_ptr<Session>, std::shared_ptr<const host::GatewayEvent>>;
    std::vector<Delivery> deliveries;
    for (auto& s : targets)
        if (auto shaped = shape_for(*s, name, data, plain)) deliveries.emplace_back(std::move(s), std::move(shaped));
    if (deliveries.empty()) return;
    std::weak_ptr<Gateway*> self = self_;
    boost::asio::post(executor_, [deliveries = std::move(deliveries), self]() {
        for (const auto& [s, e] : deliveries) {
            // Checked again because a session may disconnect or be suspended after the event was
            // queued, even by an earlier callback in this loop.
            if (!s->receiver) continue;
            if (s->lagging) {
                s->lagged.push_back(e);
                continue;
            }
            // Recorded at actual delivery; held events are recorded by catch_up() when they go
            // out. If the gateway is gone the record is skipped, yet the receiver still gets the
            // event.
            if (auto g = self.lock()) (*g)->sent_.push_back({s->bot, e});
            s->receiver->receive(*e);
        }
    });
}

}  // namespace emulator
