#include "emulator/discord.hpp"

#include "emulator/cdn.hpp"
#include "emulator/images.hpp"
#include "emulator/rest/routes.hpp"
#include "host/clock.hpp"

namespace emulator {

Discord::Discord(host::Clock& clock, host::Executor executor)
    : clock_(clock),
      executor_(executor),
      world_(clock),
      gateway_(clock, executor, world_),
      effects_(world_, gateway_),
      router_(world_, gateway_, effects_, settings_),
      limits_(clock),
      self_(std::make_shared<Discord*>(this)) {}

Discord::~Discord() = default;

Connection Discord::connect(Snowflake bot) {
    world_.user(bot);
    Connection c;
    c.rest = open_rest_session(self_, clock_, bot);
    c.gateway = gateway_.open(bot);
    return c;
}

Actor Discord::actor(Snowflake user) {
    world_.user(user);
    return Actor(*this, user);
}

host::RestResponse Discord::request(Snowflake account, host::RestRequest request) {
    return answer_of(execute(account, request, false));
}

RestOutcome Discord::execute(Snowflake account, const host::RestRequest& request, bool from_bot) {
    RestOutcome outcome;
    if (auto f = faults_.forced(account, request, from_bot)) {
        outcome = std::move(*f);
    } else {
        host::RestResponse limit_headers;
        std::optional<host::RestResponse> limited;
        if (from_bot) limited = limits_.rate_limited(account, request, &limit_headers);
        if (limited) {
            outcome = std::move(*limited);
        } else {
            host::RestResponse response = router_.handle(account, request);
            for (auto& [k, v] : limit_headers.headers) response.headers[k] = v;
            outcome = std::move(response);
        }
        if (from_bot) limits_.answered(account, std::get<host::RestResponse>(outcome));
    }
    // A dropped connection is journaled with status 0 and no answer.
    const host::RestResponse* response = std::get_if<host::RestResponse>(&outcome);
    JournalEntry e;
    e.time = clock_.monotonic();
    e.account = account;
    e.from_bot = from_bot;
    e.method = request.method;
    e.path = request.path;
    e.route = rest::route_of(request.method, request.path);
    e.query = request.query;
    e.body = request.body;
    e.form = request.form;
    e.reason = request.reason;
    e.status = response ? response->status : 0;
    e.response = response ? response->body : json();
    journal_.add(std::move(e));
    return outcome;
}

Cdn& Discord::cdn() {
    if (!cdn_) {
        cdn_ = std::make_unique<Cdn>(executor_);
        cdn_->start();
        world_.cdn_base = cdn_->base_url();
        // Discord serves the default avatars of accounts without one of their own.
        for (int i = 0; i < 6; ++i)
            cdn_->put(fmt::format("/embed/avatars/{}.png", i), tiny_png(static_cast<unsigned char>(40 * i)));
        for (const auto& [path, bytes] : world_.assets) cdn_->put("/" + path, bytes);
        Cdn* cdn = cdn_.get();
        world_.asset_sink = [cdn](const std::string& path, const std::string& bytes) { cdn->put("/" + path, bytes); };
    }
    return *cdn_;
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

}  // namespace emulator
