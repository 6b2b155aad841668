#include "emulator/discord.hpp"

#include "emulator/cdn.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace emulator {

// ---------------------------------------------------------------- journal

bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern.empty()) return true;
    auto p = split_path(pattern), s = split_path(path);
    if (p.size() != s.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == "*" || (!p[i].empty() && p[i].front() == '{')) continue;
        if (p[i] != s[i]) return false;
    }
    return true;
}

std::vector<const JournalEntry*> Journal::find(const std::string& method, const std::string& pattern) const {
    std::vector<const JournalEntry*> out;
    for (const auto& e : entries_)
        if ((method == "*" || method == e.method) && (path_matches(pattern, e.path) || pattern == e.route))
            out.push_back(&e);
    return out;
}

std::size_t Journal::count(const std::string& method, const std::string& pattern) const {
    return find(method, pattern).size();
}

// ---------------------------------------------------------------- transport

namespace {

class ConnectionError : public std::runtime_error {
public:
    ConnectionError() : std::runtime_error("Connection reset by peer") {}
};

class RestSession final : public host::RestTransport {
public:
    RestSession(std::weak_ptr<Discord*> discord, host::Clock& clock, Snowflake account)
        : discord_(std::move(discord)), clock_(clock), account_(account) {}

    host::Async<host::RestResponse> send(host::RestRequest request) override {
        double latency = 0;
        if (auto d = discord_.lock()) latency = (*d)->latency();
        if (latency > 0) co_await clock_.sleep(latency);
        auto d = discord_.lock();
        if (!d) throw ConnectionError();
        host::RestResponse response = (*d)->execute(account_, request, true);
        if ((*d)->take_connection_error()) throw ConnectionError();
        co_return response;
    }

private:
    std::weak_ptr<Discord*> discord_;
    host::Clock& clock_;
    Snowflake account_;
};

std::string default_message(int status) {
    switch (status) {
        case 400: return "Invalid Form Body";
        case 401: return "401: Unauthorized";
        case 403: return "Missing Permissions";
        case 404: return "404: Not Found";
        case 429: return "You are being rate limited.";
        case 500: return "500: Internal Server Error";
        case 502: return "502: Bad Gateway";
        case 503: return "503: Service Unavailable";
        default: return fmt::format("{}: Error", status);
    }
}

int default_code(int status) {
    switch (status) {
        case 400: return 50035;
        case 403: return 50013;
        default: return 0;
    }
}

host::RestResponse too_many(double retry_after, bool with_retry, bool global, const std::string& scope) {
    host::RestResponse r;
    r.status = 429;
    r.body = {{"message", "You are being rate limited."}};
    if (with_retry) {
        double rounded = std::ceil(retry_after * 1000.0) / 1000.0;
        r.body["retry_after"] = rounded;
        r.headers["Retry-After"] = std::to_string(static_cast<long long>(std::ceil(retry_after)));
    }
    r.body["global"] = global;
    r.body["code"] = 0;
    if (global) r.headers["X-RateLimit-Global"] = "true";
    r.headers["X-RateLimit-Scope"] = scope;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- Discord

Discord::Discord(host::Clock& clock, host::Executor executor)
    : clock_(clock),
      executor_(executor),
      world_(clock),
      gateway_(clock, executor, world_),
      router_(world_, gateway_, settings_),
      self_(std::make_shared<Discord*>(this)) {}

Discord::~Discord() = default;

bool Discord::take_connection_error() {
    bool e = connection_error_;
    connection_error_ = false;
    return e;
}

Connection Discord::connect(Snowflake bot) {
    world_.user(bot);
    Connection c;
    c.rest = std::make_unique<RestSession>(self_, clock_, bot);
    c.gateway = gateway_.open(bot);
    return c;
}

Actor Discord::actor(Snowflake user) {
    world_.user(user);
    return Actor(*this, user);
}

host::RestResponse Discord::request(Snowflake account, host::RestRequest request) {
    return execute(account, request, false);
}

std::optional<host::RestResponse> Discord::forced(Snowflake account, const host::RestRequest& request, bool from_bot) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        if (f.times == 0) continue;
        if (f.account ? *f.account != account : !from_bot) continue;
        if (f.method != "*" && f.method != request.method) continue;
        if (!path_matches(f.path, request.path) && f.path != Router::route_of(request.method, request.path)) continue;
        Fault hit = f;
        if (f.times > 0 && --f.times == 0) faults_.erase(it);
        if (hit.status == 0) {
            connection_error_ = true;
            host::RestResponse r;
            r.status = 0;
            return r;
        }
        if (hit.status == 429) {
            auto r = too_many(hit.retry_after.value_or(0), hit.retry_after.has_value(), hit.global,
                              hit.global ? "global" : "user");
            if (hit.message) r.body["message"] = *hit.message;
            if (hit.code) r.body["code"] = *hit.code;
            return r;
        }
        host::RestResponse r;
        r.status = hit.status;
        r.body = {{"message", hit.message.value_or(default_message(hit.status))},
                  {"code", hit.code.value_or(default_code(hit.status))}};
        if (hit.retry_after) r.headers["Retry-After"] = fmt::format("{}", *hit.retry_after);
        return r;
    }
    return std::nullopt;
}

std::optional<host::RestResponse> Discord::rate_limited(Snowflake account, const host::RestRequest& request,
                                                        host::RestResponse* ok_headers) {
    if (!limits_.enabled) return std::nullopt;
    double now = clock_.monotonic();
    auto& global = global_hits_[account];
    while (!global.empty() && global.front() <= now - 1.0) global.pop_front();
    if (static_cast<int>(global.size()) >= limits_.global_per_second)
        return too_many(global.front() + 1.0 - now, true, true, "global");
    // The bucket: the route with its major parameter (guild, channel or webhook) filled in.
    std::string route = Router::route_of(request.method, request.path);
    auto rs = split_path(route), ps = split_path(request.path);
    std::string bucket = request.method + " " + std::to_string(account);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        bool major = rs[i] == "{guild_id}" || rs[i] == "{channel_id}" || rs[i] == "{webhook_id}";
        bucket += "/" + (major && i < ps.size() ? ps[i] : rs[i]);
    }
    auto& hits = bucket_hits_[bucket];
    while (!hits.empty() && hits.front() <= now - limits_.route_window) hits.pop_front();
    if (static_cast<int>(hits.size()) >= limits_.per_route)
        return too_many(hits.front() + limits_.route_window - now, true, false, "user");
    global.push_back(now);
    hits.push_back(now);
    ok_headers->headers["X-RateLimit-Limit"] = std::to_string(limits_.per_route);
    ok_headers->headers["X-RateLimit-Remaining"] = std::to_string(limits_.per_route - static_cast<int>(hits.size()));
    ok_headers->headers["X-RateLimit-Reset-After"] = fmt::format("{:.3f}", hits.front() + limits_.route_window - now);
    ok_headers->headers["X-RateLimit-Bucket"] = fmt::format("{:016x}", std::hash<std::string>{}(route));
    return std::nullopt;
}

host::RestResponse Discord::execute(Snowflake account, const host::RestRequest& request, bool from_bot) {
    host::RestResponse response;
    if (auto f = forced(account, request, from_bot)) {
        response = std::move(*f);
    } else {
        host::RestResponse limit_headers;
        std::optional<host::RestResponse> limited;
        if (from_bot) limited = rate_limited(account, request, &limit_headers);
        if (limited) {
            response = std::move(*limited);
        } else {
            response = router_.handle(account, request);
            for (auto& [k, v] : limit_headers.headers) response.headers[k] = v;
        }
    }
    JournalEntry e;
    e.time = clock_.monotonic();
    e.account = account;
    e.from_bot = from_bot;
    e.method = request.method;
    e.path = request.path;
    e.route = Router::route_of(request.method, request.path);
    e.query = request.query;
    e.body = request.body;
    e.reason = request.reason;
    e.status = response.status;
    e.response = response.body;
    journal_.add(std::move(e));
    return response;
}

Cdn& Discord::cdn() {
    if (!cdn_) {
        cdn_ = std::make_unique<Cdn>(executor_);
        cdn_->start();
        world_.cdn_base = cdn_->base_url();
        for (const auto& [path, bytes] : world_.assets) cdn_->put("/" + path, bytes);
        Cdn* cdn = cdn_.get();
        world_.asset_sink = [cdn](const std::string& path, const std::string& bytes) { cdn->put("/" + path, bytes); };
    }
    return *cdn_;
}

// ---------------------------------------------------------------- fixture

Guild& Discord::guild_ref(Snowflake id) { return world_.guild(id); }

Snowflake Discord::create_user(std::string name, UserOptions options) {
    User u;
    u.id = world_.next_id();
    u.username = std::move(name);
    u.global_name = options.global_name;
    u.dms_closed = options.dms_closed;
    if (options.avatar_bytes) u.avatar = world_.store_asset("avatars", u.id, *options.avatar_bytes, false);
    world_.users[u.id] = u;
    return u.id;
}

Snowflake Discord::create_bot(std::string name, UserOptions options) {
    Snowflake id = create_user(std::move(name), std::move(options));
    world_.users.at(id).bot = true;
    return id;
}

Snowflake Discord::create_guild(std::string name, Snowflake owner) {
    world_.user(owner);
    Guild g;
    g.id = world_.next_id();
    g.name = std::move(name);
    g.owner_id = owner;
    Role everyone;
    everyone.id = g.id;
    everyone.name = "@everyone";
    everyone.permissions = perm::everyone_default;
    g.roles[g.id] = everyone;
    Member m;
    m.user_id = owner;
    m.joined_at = world_.now();
    g.members[owner] = m;
    Snowflake id = g.id;
    world_.guilds[id] = std::move(g);
    return id;
}

Snowflake Discord::create_role(Snowflake guild, RoleSpec spec) {
    Guild& g = guild_ref(guild);
    Role r;
    r.id = world_.next_id();
    r.name = spec.name;
    r.permissions = spec.permissions;
    r.color = spec.color;
    r.hoist = spec.hoist;
    r.mentionable = spec.mentionable;
    r.unicode_emoji = spec.unicode_emoji;
    if (spec.icon_bytes) r.icon = world_.store_asset("role-icons", r.id, *spec.icon_bytes, false);
    return router_.add_role(g, std::move(r), spec.position).id;
}

void Discord::add_member(Snowflake guild, Snowflake user, std::vector<Snowflake> roles) {
    Guild& g = guild_ref(guild);
    world_.user(user);
    for (Snowflake r : roles) world_.role(g, r);
    if (g.members.count(user)) {
        Member& m = g.members.at(user);
        for (Snowflake r : roles)
            if (std::find(m.roles.begin(), m.roles.end(), r) == m.roles.end()) m.roles.push_back(r);
        return;
    }
    router_.add_member(g, user, std::move(roles));
}

Snowflake Discord::add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions, std::optional<int> role_position) {
    Guild& g = guild_ref(guild);
    if (!world_.user(bot).bot) throw std::invalid_argument("add_bot: not a bot account");
    return router_.install_bot(g, bot, permissions, g.owner_id, role_position);
}

Snowflake Discord::create_channel(Snowflake guild, ChannelSpec spec) {
    Guild& g = guild_ref(guild);
    Channel c;
    c.id = world_.next_id();
    c.type = spec.type;
    c.name = spec.name;
    c.parent_id = spec.parent;
    c.overwrites = spec.overwrites;
    c.extra = spec.fields;
    if (spec.position) {
        c.position = *spec.position;
    } else {
        int top = -1;
        auto bucket = [](int t) { return t == guild_category ? 2 : is_voice_like(t) ? 1 : 0; };
        for (Snowflake cid : g.channels)
            if (auto* o = world_.find_channel(cid); o && !is_thread(o->type) && bucket(o->type) == bucket(spec.type))
                top = std::max(top, o->position);
        c.position = top + 1;
    }
    return router_.add_channel(g, std::move(c)).id;
}

Snowflake Discord::create_thread(Snowflake parent, std::string name, Snowflake owner, int type) {
    Channel& p = world_.channel(parent);
    Guild& g = world_.guild(p.guild_id.value_or(0));
    Channel t;
    t.id = world_.next_id();
    t.type = type;
    t.name = std::move(name);
    t.parent_id = parent;
    t.owner_id = owner;
    t.extra["rate_limit_per_user"] = 0;
    t.extra["thread_metadata"] = {{"archived", false},
                                  {"auto_archive_duration", 1440},
                                  {"archive_timestamp", world_.iso_time(world_.now())},
                                  {"locked", false},
                                  {"create_timestamp", world_.iso_time(world_.now())}};
    return router_.add_channel(g, std::move(t)).id;
}

Snowflake Discord::create_webhook(Snowflake channel, std::optional<Snowflake> creator, std::string name) {
    Channel& c = world_.channel(channel);
    Webhook w;
    w.id = world_.next_id();
    w.guild_id = c.guild_id.value_or(0);
    w.channel_id = channel;
    w.creator_id = creator;
    w.name = std::move(name);
    w.token = router_.new_token();
    world_.webhooks[w.id] = w;
    if (auto* g = world_.find_guild(w.guild_id))
        gateway_.to_guild(*g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g->id)}, {"channel_id", id_str(channel)}});
    return w.id;
}

std::string Discord::create_invite(Snowflake channel, Snowflake inviter, int max_age, int max_uses) {
    Channel& c = world_.channel(channel);
    Invite i;
    i.code = router_.new_invite_code();
    i.guild_id = c.guild_id.value_or(0);
    i.channel_id = channel;
    i.inviter_id = inviter;
    i.max_age = max_age;
    i.max_uses = max_uses;
    i.created_at = world_.now();
    world_.invites[i.code] = i;
    return i.code;
}

Snowflake Discord::create_emoji(Snowflake guild, std::string name, bool animated, std::optional<Snowflake> creator) {
    Guild& g = guild_ref(guild);
    Emoji e;
    e.id = world_.next_id();
    e.name = std::move(name);
    e.animated = animated;
    e.creator_id = creator;
    std::string path = fmt::format("emojis/{}.{}", e.id, animated ? "gif" : "png");
    std::string bytes = tiny_png(static_cast<unsigned char>(e.id & 0xFF));
    world_.assets[path] = bytes;
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.emojis[e.id] = e;
    gateway_.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", world_.emojis_json(g)}});
    return e.id;
}

Snowflake Discord::create_sticker(Snowflake guild, std::string name, std::optional<Snowflake> creator) {
    Guild& g = guild_ref(guild);
    Sticker s;
    s.id = world_.next_id();
    s.name = std::move(name);
    s.tags = "star";
    s.creator_id = creator;
    std::string path = fmt::format("stickers/{}.png", s.id);
    std::string bytes = tiny_png(static_cast<unsigned char>(s.id & 0xFF));
    world_.assets[path] = bytes;
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.stickers[s.id] = s;
    gateway_.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", world_.stickers_json(g)}});
    return s.id;
}

void Discord::ban_quietly(Snowflake guild, Snowflake user, std::optional<std::string> reason) {
    Guild& g = guild_ref(guild);
    world_.user(user);
    g.bans[user] = Ban{user, std::move(reason)};
    if (g.members.count(user)) router_.remove_member(g, user);
}

void Discord::set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated) {
    Guild& g = guild_ref(guild);
    if (bytes)
        g.icon = world_.store_asset("icons", g.id, *bytes, animated);
    else
        g.icon.reset();
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

void Discord::set_premium_tier(Snowflake guild, int tier) {
    Guild& g = guild_ref(guild);
    g.premium_tier = std::clamp(tier, 0, 3);
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

Snowflake Discord::seed_message(Snowflake channel, Snowflake author, std::string content, double age) {
    Channel& c = world_.channel(channel);
    Snowflake id = world_.next_id();
    if (age > 0) {
        // Stamp the id with the past time; the low bits keep it unique.
        auto ms = static_cast<std::uint64_t>(std::floor((world_.now() - age) * 1000.0));
        id = ((ms - discord_epoch_ms) << 22) | (id & ((1u << 22) - 1));
    }
    json msg;
    msg["type"] = 0;
    msg["content"] = content;
    msg["mentions"] = json::array();
    msg["mention_roles"] = json::array();
    msg["attachments"] = json::array();
    msg["embeds"] = json::array();
    msg["timestamp"] = world_.iso_time(World::snowflake_time(id));
    msg["edited_timestamp"] = nullptr;
    msg["flags"] = 0;
    msg["components"] = json::array();
    msg["id"] = id_str(id);
    msg["channel_id"] = id_str(channel);
    msg["author"] = world_.user_json(author);
    msg["pinned"] = false;
    msg["mention_everyone"] = false;
    msg["tts"] = false;
    if (age > 0) {
        c.messages[id] = msg;  // history only: an old message raises no event now
        if (!c.last_message_id || *c.last_message_id < id) c.last_message_id = id;
    } else {
        router_.post_message(c, msg);
    }
    return id;
}

Snowflake Discord::write_audit_entry(Snowflake guild, int action_type, std::optional<Snowflake> user,
                                     std::optional<Snowflake> target, json changes, std::optional<std::string> reason,
                                     double age, json options) {
    Guild& g = guild_ref(guild);
    AuditEntry e;
    e.id = world_.next_id();
    if (age > 0) {
        auto ms = static_cast<std::uint64_t>(std::floor((world_.now() - age) * 1000.0));
        e.id = ((ms - discord_epoch_ms) << 22) | (e.id & ((1u << 22) - 1));
    }
    e.action_type = action_type;
    e.user_id = user;
    if (target) e.target_id = id_str(*target);
    e.changes = changes.is_array() ? std::move(changes) : json::array();
    e.options = std::move(options);
    e.reason = std::move(reason);
    e.visible_at = world_.monotonic() + settings_.audit_visibility_delay;
    auto at = std::upper_bound(g.audit_log.begin(), g.audit_log.end(), e.id,
                               [](Snowflake id, const AuditEntry& x) { return id < x.id; });
    at = g.audit_log.insert(at, std::move(e));
    Snowflake id = at->id;
    if (age <= 0) {
        json data = world_.audit_entry_json(*at);
        data["guild_id"] = id_str(g.id);
        if (settings_.audit_visibility_delay > 0)
            gateway_.to_guild_later(settings_.audit_visibility_delay, g.id, "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(data),
                                    perm::view_audit_log);
        else
            gateway_.to_guild(g, "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(data), perm::view_audit_log);
    }
    return id;
}

StandardGuild Discord::standard_guild(Snowflake bot, std::optional<int> bot_role_position) {
    GuildSetup setup;
    setup.bot = bot;
    setup.bot_role_position = bot_role_position;
    return standard_guild(setup);
}

StandardGuild Discord::standard_guild(GuildSetup setup) {
    StandardGuild s;
    s.owner = create_user("owner");
    s.admin = create_user("admin");
    s.member = create_user("member");
    s.guild = create_guild(setup.name, s.owner);
    s.member_role = create_role(s.guild, RoleSpec("Members", 0, 1));
    s.admin_role = create_role(s.guild, RoleSpec("Admin", perm::administrator, 2));
    add_member(s.guild, s.admin, {s.admin_role, s.member_role});
    add_member(s.guild, s.member, {s.member_role});
    if (setup.bot) s.bot_role = add_bot(s.guild, setup.bot, setup.bot_permissions, setup.bot_role_position.value_or(3));
    s.category = create_channel(s.guild, ChannelSpec("General", guild_category));
    s.text = create_channel(s.guild, ChannelSpec("general", guild_text, s.category));
    s.voice = create_channel(s.guild, ChannelSpec("Lounge", guild_voice, s.category));
    s.announcement = create_channel(s.guild, ChannelSpec("announcements", guild_announcement, s.category));
    s.stage = create_channel(s.guild, ChannelSpec("Stage", guild_stage_voice));
    s.forum = create_channel(s.guild, ChannelSpec("forum", guild_forum));
    s.thread = create_thread(s.text, "a thread", s.member);
    return s;
}

// ---------------------------------------------------------------- read-back

json Discord::guild(Snowflake guild) const {
    auto it = world_.guilds.find(guild);
    return it == world_.guilds.end() ? json(nullptr) : world_.guild_json(it->second);
}

json Discord::channels(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    for (Snowflake cid : it->second.channels)
        if (auto c = world_.channels.find(cid); c != world_.channels.end()) out.push_back(world_.channel_json(c->second));
    return out;
}

json Discord::channel(Snowflake channel) const {
    auto it = world_.channels.find(channel);
    return it == world_.channels.end() ? json(nullptr) : world_.channel_json(it->second);
}

json Discord::roles(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    for (const Role* r : world_.sorted_roles(it->second)) out.push_back(world_.role_json(*r));
    return out;
}

json Discord::role(Snowflake guild, Snowflake role) const {
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return nullptr;
    auto r = it->second.roles.find(role);
    return r == it->second.roles.end() ? json(nullptr) : world_.role_json(r->second);
}

json Discord::members(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    for (const auto& [id, m] : it->second.members) out.push_back(world_.member_json(it->second, m));
    return out;
}

json Discord::member(Snowflake guild, Snowflake user) const {
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return nullptr;
    auto m = it->second.members.find(user);
    return m == it->second.members.end() ? json(nullptr) : world_.member_json(it->second, m->second);
}

json Discord::bans(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    for (const auto& [id, b] : it->second.bans) out.push_back(world_.ban_json(b));
    return out;
}

json Discord::messages(Snowflake channel) const {
    json out = json::array();
    auto it = world_.channels.find(channel);
    if (it == world_.channels.end()) return out;
    for (auto m = it->second.messages.rbegin(); m != it->second.messages.rend(); ++m) out.push_back(m->second);
    return out;
}

json Discord::audit_log(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    for (auto e = it->second.audit_log.rbegin(); e != it->second.audit_log.rend(); ++e)
        out.push_back(world_.audit_entry_json(*e));
    return out;
}

json Discord::webhooks(Snowflake guild) const {
    json out = json::array();
    for (const auto& [id, w] : world_.webhooks)
        if (w.guild_id == guild) out.push_back(world_.webhook_json(w));
    return out;
}

json Discord::invites(Snowflake guild) const {
    json out = json::array();
    for (const auto& [code, i] : world_.invites)
        if (i.guild_id == guild) out.push_back(world_.invite_json(i));
    return out;
}

json Discord::emojis(Snowflake guild) const {
    auto it = world_.guilds.find(guild);
    return it == world_.guilds.end() ? json::array() : world_.emojis_json(it->second);
}

json Discord::stickers(Snowflake guild) const {
    auto it = world_.guilds.find(guild);
    return it == world_.guilds.end() ? json::array() : world_.stickers_json(it->second);
}

json Discord::ephemeral_messages(Snowflake user) const {
    json out = json::array();
    for (auto it = world_.ephemeral_messages.rbegin(); it != world_.ephemeral_messages.rend(); ++it) {
        if (it->second.value("_recipient_id", std::string()) != id_str(user)) continue;
        json m = it->second;
        m.erase("_recipient_id");
        out.push_back(m);
    }
    return out;
}

const InteractionRecord* Discord::interaction(Snowflake id) const {
    auto it = world_.interactions.find(id);
    return it == world_.interactions.end() ? nullptr : &it->second;
}

std::vector<std::string> Discord::dispatched_names(Snowflake bot) const {
    std::vector<std::string> out;
    for (const auto& s : gateway_.sent())
        if (bot == 0 || s.bot == bot) out.push_back(s.event.name);
    return out;
}

// ---------------------------------------------------------------- actor

std::string data_uri(const std::string& bytes, const std::string& mime) {
    return "data:" + mime + ";base64," + base64_encode(bytes);
}

std::string tiny_png(unsigned char shade) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string("\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 21);
    png += static_cast<char>(shade);
    png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return png;
}

host::RestResponse Actor::request(std::string method, std::string path, std::optional<json> body, Reason reason,
                                  std::map<std::string, std::string> query) {
    host::RestRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.reason = std::move(reason);
    r.query = std::move(query);
    return discord_->execute(user_, r, false);
}

json Actor::call(std::string method, std::string path, std::optional<json> body, Reason reason,
                 std::map<std::string, std::string> query) {
    auto r = request(std::move(method), std::move(path), std::move(body), std::move(reason), std::move(query));
    if (r.status >= 400) {
        std::optional<double> retry;
        if (r.body.is_object() && r.body.contains("retry_after") && r.body["retry_after"].is_number())
            retry = r.body["retry_after"].get<double>();
        int code = r.body.is_object() ? r.body.value("code", 0) : 0;
        std::string message = r.body.is_object() ? r.body.value("message", std::string()) : std::string();
        host::HTTPException::raise(r.status, code, message, retry);
    }
    return r.body;
}

namespace {
std::string p(Snowflake id) { return std::to_string(id); }
}  // namespace

json Actor::edit_guild(Snowflake guild, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild), std::move(fields), std::move(reason));
}

json Actor::rename_guild(Snowflake guild, std::string name, Reason reason) {
    return edit_guild(guild, {{"name", std::move(name)}}, std::move(reason));
}

json Actor::set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated, Reason reason) {
    json icon = bytes ? json(data_uri(*bytes, animated ? "image/gif" : "image/png")) : json(nullptr);
    return edit_guild(guild, {{"icon", icon}}, std::move(reason));
}

void Actor::add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions) {
    call("POST", "/oauth2/authorize", json{{"guild_id", p(guild)}, {"permissions", std::to_string(permissions)}, {"authorize", true}},
         std::nullopt, {{"client_id", p(bot)}, {"scope", "bot applications.commands"}});
}

json Actor::audit_log(Snowflake guild, std::map<std::string, std::string> query) {
    return call("GET", "/guilds/" + p(guild) + "/audit-logs", std::nullopt, std::nullopt, std::move(query));
}

json Actor::create_channel(Snowflake guild, std::string name, int type, json fields, Reason reason) {
    json body = fields.is_object() ? std::move(fields) : json::object();
    body["name"] = std::move(name);
    body["type"] = type;
    return call("POST", "/guilds/" + p(guild) + "/channels", std::move(body), std::move(reason));
}

json Actor::edit_channel(Snowflake channel, json fields, Reason reason) {
    return call("PATCH", "/channels/" + p(channel), std::move(fields), std::move(reason));
}

json Actor::delete_channel(Snowflake channel, Reason reason) {
    return call("DELETE", "/channels/" + p(channel), std::nullopt, std::move(reason));
}

void Actor::set_permissions(Snowflake channel, Snowflake target, int type, std::uint64_t allow, std::uint64_t deny,
                            Reason reason) {
    call("PUT", "/channels/" + p(channel) + "/permissions/" + p(target),
         json{{"allow", std::to_string(allow)}, {"deny", std::to_string(deny)}, {"type", type}}, std::move(reason));
}

void Actor::delete_permissions(Snowflake channel, Snowflake target, Reason reason) {
    call("DELETE", "/channels/" + p(channel) + "/permissions/" + p(target), std::nullopt, std::move(reason));
}

json Actor::create_thread(Snowflake channel, std::string name, int type, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/threads", json{{"name", std::move(name)}, {"type", type}},
                std::move(reason));
}

json Actor::create_role(Snowflake guild, std::string name, std::uint64_t permissions, Reason reason) {
    return call("POST", "/guilds/" + p(guild) + "/roles",
                json{{"name", std::move(name)}, {"permissions", std::to_string(permissions)}}, std::move(reason));
}

json Actor::edit_role(Snowflake guild, Snowflake role, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild) + "/roles/" + p(role), std::move(fields), std::move(reason));
}

void Actor::delete_role(Snowflake guild, Snowflake role, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

void Actor::ban(Snowflake guild, Snowflake user, Reason reason, int delete_message_seconds) {
    call("PUT", "/guilds/" + p(guild) + "/bans/" + p(user), json{{"delete_message_seconds", delete_message_seconds}},
         std::move(reason));
}

void Actor::unban(Snowflake guild, Snowflake user, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/bans/" + p(user), std::nullopt, std::move(reason));
}

void Actor::kick(Snowflake guild, Snowflake user, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/members/" + p(user), std::nullopt, std::move(reason));
}

json Actor::edit_member(Snowflake guild, Snowflake user, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild) + "/members/" + p(user), std::move(fields), std::move(reason));
}

json Actor::set_nick(Snowflake guild, Snowflake user, std::optional<std::string> nick, Reason reason) {
    return edit_member(guild, user, {{"nick", nick ? json(*nick) : json(nullptr)}}, std::move(reason));
}

json Actor::timeout(Snowflake guild, Snowflake user, double seconds, Reason reason) {
    json until = seconds > 0 ? json(discord_->world().iso_time(discord_->world().now() + seconds)) : json(nullptr);
    return edit_member(guild, user, {{"communication_disabled_until", until}}, std::move(reason));
}

void Actor::add_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason) {
    call("PUT", "/guilds/" + p(guild) + "/members/" + p(user) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

void Actor::remove_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/members/" + p(user) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

json Actor::create_webhook(Snowflake channel, std::string name, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/webhooks", json{{"name", std::move(name)}}, std::move(reason));
}

void Actor::delete_webhook(Snowflake webhook, Reason reason) {
    call("DELETE", "/webhooks/" + p(webhook), std::nullopt, std::move(reason));
}

json Actor::execute_webhook(Snowflake webhook, std::string content, std::optional<std::string> username) {
    const Webhook& w = discord_->world().webhook(webhook);
    json body = {{"content", std::move(content)}};
    if (username) body["username"] = *username;
    return call("POST", "/webhooks/" + p(webhook) + "/" + w.token, std::move(body), std::nullopt, {{"wait", "true"}});
}

json Actor::create_invite(Snowflake channel, int max_age, int max_uses, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/invites", json{{"max_age", max_age}, {"max_uses", max_uses}},
                std::move(reason));
}

void Actor::delete_invite(const std::string& code, Reason reason) {
    call("DELETE", "/invites/" + code, std::nullopt, std::move(reason));
}

json Actor::send_message(Snowflake channel, std::string content) {
    return send_message(channel, json{{"content", std::move(content)}});
}

json Actor::send_message(Snowflake channel, json body) {
    return call("POST", "/channels/" + p(channel) + "/messages", std::move(body));
}

json Actor::reply(Snowflake channel, Snowflake message, std::string content, bool ping) {
    json body = {{"content", std::move(content)}, {"message_reference", {{"message_id", p(message)}}}};
    if (!ping) body["allowed_mentions"] = {{"parse", json::array({"users", "roles", "everyone"})}, {"replied_user", false}};
    return send_message(channel, std::move(body));
}

void Actor::delete_message(Snowflake channel, Snowflake message, Reason reason) {
    call("DELETE", "/channels/" + p(channel) + "/messages/" + p(message), std::nullopt, std::move(reason));
}

json Actor::open_dm(Snowflake user) {
    return call("POST", "/users/@me/channels", json{{"recipient_id", p(user)}});
}

json Actor::send_dm(Snowflake user, std::string content) {
    json dm = open_dm(user);
    return send_message(parse_id(dm["id"], "id"), std::move(content));
}

namespace {
// Depth-first search of a component tree for an interactive button matching `key`.
const json* find_button(const json& components, const std::string& key) {
    if (!components.is_array()) return nullptr;
    for (const auto& c : components) {
        if (c.value("type", 0) == 2 && c.contains("custom_id") &&
            (c.value("label", std::string()) == key || c.value("custom_id", std::string()) == key))
            return &c;
        if (c.contains("components"))
            if (const json* found = find_button(c["components"], key)) return found;
    }
    return nullptr;
}
}  // namespace

json Actor::press(Snowflake channel, Snowflake message, const std::string& button) {
    World& w = discord_->world();
    Channel& c = w.channel(channel);
    const json* msg = nullptr;
    if (auto it = c.messages.find(message); it != c.messages.end()) msg = &it->second;
    if (auto e = w.ephemeral_messages.find(message);
        !msg && e != w.ephemeral_messages.end() && e->second.value("_recipient_id", std::string()) == p(user_))
        msg = &e->second;
    if (!msg) throw std::invalid_argument("press: no such message for this user");
    static const json no_components = json::array();
    const json& components = msg->contains("components") ? (*msg)["components"] : no_components;
    const json* b = find_button(components, button);
    if (!b) throw std::invalid_argument("press: no button \"" + button + "\" on the message");
    if (b->value("disabled", false)) throw std::invalid_argument("press: the button is disabled");
    Snowflake app = msg->contains("application_id") ? parse_id((*msg)["application_id"], "application_id")
                                                    : parse_id((*msg)["author"]["id"], "author");
    json data = {{"custom_id", (*b)["custom_id"]}, {"component_type", 2}};
    return discord_->router().create_interaction(user_, c, 3, std::move(data), message, app);
}

json Actor::submit_modal(Snowflake interaction, const std::map<std::string, std::string>& values) {
    World& w = discord_->world();
    auto it = w.interactions.find(interaction);
    if (it == w.interactions.end() || it->second.modal.is_null())
        throw std::invalid_argument("submit_modal: no dialog was shown for that interaction");
    const InteractionRecord shown = it->second;
    if (shown.user_id != user_) throw std::invalid_argument("submit_modal: the dialog was shown to another user");
    json rows = json::array();
    for (const auto& row : shown.modal["components"]) {
        json inputs = json::array();
        for (const auto& input : row.value("components", json::array())) {
            if (input.value("type", 0) != 4) continue;
            std::string id = input.value("custom_id", std::string());
            auto v = values.find(id);
            std::string value = v == values.end() ? "" : v->second;
            auto n = static_cast<long long>(code_points(value));
            bool required = input.value("required", true);
            if (required && value.empty()) throw std::invalid_argument("submit_modal: " + id + " is required");
            if (!value.empty() && input.contains("min_length") && n < input["min_length"].get<long long>())
                throw std::invalid_argument("submit_modal: " + id + " is too short");
            if (input.contains("max_length") && n > input["max_length"].get<long long>())
                throw std::invalid_argument("submit_modal: " + id + " is too long");
            inputs.push_back({{"type", 4}, {"custom_id", id}, {"value", value}});
        }
        rows.push_back({{"type", 1}, {"components", inputs}});
    }
    json data = {{"custom_id", shown.modal["custom_id"]}, {"components", rows}};
    return discord_->router().create_interaction(user_, w.channel(shown.channel_id), 5, std::move(data), shown.message_id,
                                                 shown.application_id);
}

json Actor::create_emoji(Snowflake guild, std::string name, std::string image_bytes, bool animated, Reason reason) {
    return call("POST", "/guilds/" + p(guild) + "/emojis",
                json{{"name", std::move(name)}, {"image", data_uri(image_bytes, animated ? "image/gif" : "image/png")}},
                std::move(reason));
}

void Actor::delete_emoji(Snowflake guild, Snowflake emoji, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/emojis/" + p(emoji), std::nullopt, std::move(reason));
}

json Actor::create_sticker(Snowflake guild, std::string name, std::string png_bytes, Reason reason) {
    return call("POST", "/guilds/" + p(guild) + "/stickers",
                json{{"name", std::move(name)}, {"description", ""}, {"tags", "star"}, {"file", base64_encode(png_bytes)}},
                std::move(reason));
}

void Actor::delete_sticker(Snowflake guild, Snowflake sticker, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/stickers/" + p(sticker), std::nullopt, std::move(reason));
}

}  // namespace emulator
