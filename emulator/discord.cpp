/*
 * Ties the emulator's parts together and carries each REST request through them. request(),
 * execute() and execute_for_bot() share one path: outcome_of() asks the faults, then for bots the
 * rate limiter, then the router, and record() journals the result. The read-back methods skip that
 * path and render the World's current state as JSON, so they leave no journal entry and need no
 * permissions. The media CDN is created only when cdn() is first called.
 */
#include "emulator/discord.hpp"

#include "emulator/cdn.hpp"
#include "emulator/images.hpp"
#include "emulator/rest/routes.hpp"
#include "host/clock.hpp"

#include <fmt/format.h>

namespace emulator {

// Members are built in the order the class declares them, so world_ and settings_ exist before the
// gateway, effects and router that are given them.
Discord::Discord(host::Clock& clock, host::Executor executor)
    : clock_(clock),
      executor_(executor),
      world_(clock),
      gateway_(clock, executor, world_, settings_),
      effects_(world_, gateway_),
      router_(world_, gateway_, effects_, settings_),
      limits_(clock),
      self_(std::make_shared<Discord*>(this)) {}

// Defined here because the header only forward-declares Cdn, and destroying the unique_ptr needs
// the complete type.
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

// Passes from_bot as false, so rate limits and date_answers_off() don't apply, even when the
// account is a bot's.
Answer Discord::request(Snowflake account, Request request) {
    return answer_of(execute(account, std::move(request), false));
}

RestOutcome Discord::outcome_of(Snowflake account, const Request& request, bool from_bot) {
    // A forced outcome returns at once: the router doesn't run, no rate limit is counted and no
    // Date header is added below.
    if (auto f = faults_.forced(account, request, from_bot)) return std::move(*f);
    Answer limit_headers;
    std::optional<Answer> limited;
    if (from_bot) limited = limits_.rate_limited(account, request, &limit_headers);
    RestOutcome outcome;
    // A limited request never reaches the router, so it has no effect on the world.
    if (limited) {
        outcome = std::move(*limited);
    } else {
        Answer response = router_.handle(account, request);
        // The limiter's headers replace the router's where both set the same name.
        for (auto& [k, v] : limit_headers.headers) response.headers[k] = v;
        outcome = std::move(response);
    }
    // Every answer says when Discord sent it, on its own clock, as HTTP dates do: to the second.
    if (Answer* answer = std::get_if<Answer>(&outcome)) {
        double sent = world_.now();
        // After date_answers_off(-30, 2) the next two bot answers are dated 30 seconds early and
        // the third is normal. Rate-limited answers use up the count as well; forced outcomes
        // don't.
        if (from_bot && date_off_.answers > 0) {
            sent += date_off_.seconds;
            --date_off_.answers;
        }
        answer->headers["Date"] = host::format_http_date(host::TimePoint(std::chrono::duration_cast<host::TimePoint::duration>(
            std::chrono::duration<double>(sent))));
    }
    // std::get can't throw here: both branches above store an Answer, and a dropped connection can
    // only come from a fault, which has already returned.
    if (from_bot) limits_.answered(account, std::get<Answer>(outcome));
    return outcome;
}

// A dropped connection is journaled with status 0 and no answer.
void Discord::record(Snowflake account, Request request, bool from_bot, int status, json response) {
    JournalEntry e;
    // Journal times come from the monotonic clock, so they aren't comparable with the Date header,
    // which follows the world's clock.
    e.time = clock_.monotonic();
    e.account = account;
    e.from_bot = from_bot;
    // Must be worked out before the method and path are moved from below.
    e.route = rest::route_of(request.method, request.path);
    e.method = std::move(request.method);
    e.path = std::move(request.path);
    e.query = std::move(request.query);
    e.body = std::move(request.body);
    e.form = std::move(request.form);
    e.reason = std::move(request.reason);
    e.status = status;
    e.response = std::move(response);
    journal_.add(std::move(e));
}

// The answer's body is copied into the journal, since the caller gets the outcome as well;
// execute_for_bot() avoids that copy.
RestOutcome Discord::execute(Snowflake account, Request request, bool from_bot) {
    RestOutcome outcome = outcome_of(account, request, from_bot);
    const Answer* answer = std::get_if<Answer>(&outcome);
    record(account, std::move(request), from_bot, answer ? answer->status : 0, answer ? answer->body : json());
    return outcome;
}

std::optional<host::RestResponse> Discord::execute_for_bot(Snowflake account, Request request) {
    RestOutcome outcome = outcome_of(account, request, true);
    Answer* answer = std::get_if<Answer>(&outcome);
    if (!answer) {
        // Journaled even though the bot gets nothing back, so a test can still see that the
        // request was made.
        record(account, std::move(request), true, 0, json());
        return std::nullopt;
    }
    host::RestResponse out;
    out.status = answer->status;
    out.headers = std::move(answer->headers);
    // Serialized before record() takes the body away. A null body leaves out.body as it was
    // constructed, rather than sending the text "null".
    if (!answer->body.is_null()) out.body = answer->body.dump();
    record(account, std::move(request), true, answer->status, std::move(answer->body));
    return out;
}

Cdn& Discord::cdn() {
    if (!cdn_) {
        cdn_ = std::make_unique<Cdn>(executor_);
        // Has to come before base_url(), which throws on a CDN that isn't started.
        cdn_->start();
        world_.cdn_base = cdn_->base_url();
        // Discord serves the default avatars of accounts without one of their own.
        for (int i = 0; i < 6; ++i)
            cdn_->put(fmt::format("/embed/avatars/{}.png", i), tiny_png(static_cast<unsigned char>(40 * i)));
        // Catches up on assets stored before the CDN existed. World keys have no leading slash,
        // while the CDN matches on the request path, which has one.
        for (const auto& [path, bytes] : world_.assets) cdn_->put("/" + path, bytes);
        Cdn* cdn = cdn_.get();
        // Passes on assets stored from now on. The raw pointer holds because cdn_ is set once and
        // never replaced.
        world_.asset_sink = [cdn](const std::string& path, const std::string& bytes) { cdn->put("/" + path, bytes); };
    }
    return *cdn_;
}

// ---------------------------------------------------------------- read-back

json Discord::guild(Snowflake guild) const {
    // An unknown id gives JSON null for a single object, whereas the list methods below give an
    // empty array.
    auto it = world_.guilds.find(guild);
    return it == world_.guilds.end() ? json(nullptr) : world_.guild_json(it->second);
}

json Discord::channels(Snowflake guild) const {
    json out = json::array();
    auto it = world_.guilds.find(guild);
    if (it == world_.guilds.end()) return out;
    // Follows the guild's own list of ids for the order, and skips an id that has no channel in
    // the world.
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
    // Walked from the back, so the newest message comes first.
    for (auto m = it->second.messages.rbegin(); m != it->second.messages.rend(); ++m) out.push_back(m->second);
    return out;
}

// Reads the stored entries directly, unlike Actor::audit_log(), which goes through a REST request
// and so is journaled.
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
    // Webhooks of all guilds share one map, so this scans them all; an unknown guild simply
    // matches none.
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
        // The stored message carries its addressee under this internal key, as a string, hence
        // id_str() for the comparison.
        if (it->second.value("_recipient_id", std::string()) != id_str(user)) continue;
        // Works on a copy, so removing the key leaves the stored message addressed for the next
        // call.
        json m = it->second;
        m.erase("_recipient_id");
        out.push_back(m);
    }
    return out;
}

// The pointer refers to the world's own record, not a copy, so it must not be used once that
// record or the Discord is gone.
const InteractionRecord* Discord::interaction(Snowflake id) const {
    auto it = world_.interactions.find(id);
    return it == world_.interactions.end() ? nullptr : &it->second;
}

std::vector<std::string> Discord::dispatched_names(Snowflake bot) const {
    std::vector<std::string> out;
    for (const auto& s : gateway_.sent())
        if (bot == 0 || s.bot == bot) out.push_back(s.event->name);
    return out;
}

}  // namespace emulator
