// REST operations of the models. Each applies Discord's answer to the cache at once; the gateway
// event that follows finds the state from before the request in the State's pending table.
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace host {

using namespace detail;
using Kind = State::Kind;

namespace {

Snowflake bound_of(const SnowflakeOrTime& v, bool high) {
    if (std::holds_alternative<Snowflake>(v)) return std::get<Snowflake>(v);
    return time_snowflake(std::get<TimePoint>(v), high);
}

}  // namespace

// ---------------------------------------------------------------- User / Member

Async<MessagePtr> User::send(MessageSend message) {
    auto keep = weak_from_this().lock();
    json open = {{"recipient_id", id_text(id)}};
    json dm = co_await state_->rest.post("/users/@me/channels", open);
    Snowflake channel_id = to_snowflake(dm.at("id"));
    json body = message.to_json();
    json answer = co_await state_->rest.post(fmt::format("/channels/{}/messages", channel_id), body);
    auto sent = state_->make_message(answer);
    if (message.view) state_->views->attach(message.view, sent->id);
    co_return sent;
}

Async<void> Member::kick(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    auto g = guild();
    co_await g->kick(id, reason);
}

Async<void> Member::ban(BanOptions options) {
    auto keep = weak_from_this().lock();
    auto g = guild();
    co_await g->ban(id, options);
}

Async<void> Member::add_roles(std::vector<Snowflake> roles, std::optional<std::string> reason) {
    MemberEdit e;
    std::vector<Snowflake> now = role_ids;
    for (Snowflake r : roles)
        if (r != guild_id_ && std::find(now.begin(), now.end(), r) == now.end()) now.push_back(r);
    e.roles = std::move(now);
    e.reason = std::move(reason);
    co_await edit(std::move(e));
}

Async<void> Member::remove_roles(std::vector<Snowflake> roles, std::optional<std::string> reason) {
    MemberEdit e;
    std::vector<Snowflake> now;
    for (Snowflake r : role_ids)
        if (std::find(roles.begin(), roles.end(), r) == roles.end()) now.push_back(r);
    e.roles = std::move(now);
    e.reason = std::move(reason);
    co_await edit(std::move(e));
}

Async<void> Member::edit(MemberEdit e) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (e.nick) body["nick"] = *e.nick ? json(**e.nick) : json(nullptr);
    if (e.roles) {
        json list = json::array();
        for (Snowflake r : *e.roles) list.push_back(id_text(r));
        body["roles"] = std::move(list);
    }
    if (e.timed_out_until)
        body["communication_disabled_until"] = *e.timed_out_until ? json(format_iso8601(**e.timed_out_until)) : json(nullptr);
    if (e.mute) body["mute"] = *e.mute;
    if (e.deaf) body["deaf"] = *e.deaf;
    if (e.voice_channel) body["channel_id"] = *e.voice_channel ? json(id_text(**e.voice_channel)) : json(nullptr);
    json answer = co_await state_->rest.patch(fmt::format("/guilds/{}/members/{}", guild_id_, id), body, e.reason);
    if (answer.is_object() && answer.contains("user")) {
        if (auto g = guild_.lock(); g && g->get_member(id).get() == this)
            state_->remember_before(Kind::member, guild_id_, id, std::make_shared<Member>(*this));
        update(answer);
    }
}

Async<void> Member::timeout(std::optional<TimePoint> until, std::optional<std::string> reason) {
    MemberEdit e;
    e.timed_out_until = until;
    e.reason = std::move(reason);
    co_await edit(std::move(e));
}

// ---------------------------------------------------------------- Role

Async<void> Role::edit(RoleEdit e) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (e.name) body["name"] = *e.name;
    if (e.permissions) body["permissions"] = std::to_string(e.permissions->value);
    if (e.color) body["color"] = e.color->value;
    if (e.hoist) body["hoist"] = *e.hoist;
    if (e.mentionable) body["mentionable"] = *e.mentionable;
    if (e.icon) body["icon"] = *e.icon ? json(image_data_uri(**e.icon)) : json(nullptr);
    if (e.unicode_emoji) body["unicode_emoji"] = *e.unicode_emoji ? json(**e.unicode_emoji) : json(nullptr);
    if (e.position) {
        json positions = json::array();
        positions.push_back({{"id", id_text(id)}, {"position", *e.position}});
        json roles = co_await state_->rest.patch(fmt::format("/guilds/{}/roles", guild_id_), positions, e.reason);
        if (auto g = guild_.lock(); g && roles.is_array())
            for (const auto& r : roles) g->store_role(r);
    }
    if (body.empty()) co_return;
    json answer = co_await state_->rest.patch(fmt::format("/guilds/{}/roles/{}", guild_id_, id), body, e.reason);
    if (answer.is_object()) {
        state_->remember_before(Kind::role, guild_id_, id, std::make_shared<Role>(*this));
        update(answer);
    }
}

Async<void> Role::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/roles/{}", guild_id_, id), reason);
    if (auto g = guild_.lock(); g && g->get_role(id)) {
        state_->remember_gone(Kind::role, guild_id_, id, g->get_role(id));
        g->remove_role(id);
    }
}

// ---------------------------------------------------------------- Channels

Async<MessagePtr> GuildChannel::send(MessageSend message) {
    auto keep = weak_from_this().lock();
    if (!is_messageable())
        throw NotMessageable(fmt::format("channel {} ({}) cannot hold messages", name, static_cast<int>(type)));
    json body = message.to_json();
    json answer = co_await state_->rest.post(fmt::format("/channels/{}/messages", id), body);
    auto sent = state_->make_message(answer);
    if (message.view) state_->views->attach(message.view, sent->id);
    co_return sent;
}

Async<std::vector<MessagePtr>> GuildChannel::history(HistoryQuery q) {
    auto keep = weak_from_this().lock();
    std::vector<MessagePtr> out;
    bool oldest_first = q.oldest_first.value_or(q.after.has_value() && !q.before.has_value());
    std::optional<Snowflake> before = q.before;
    std::optional<Snowflake> after = q.after;
    std::optional<int> remaining = q.limit;
    // Paging with `after` walks upwards from the bound; otherwise downwards from the newest.
    bool upwards = after.has_value() && !before.has_value();
    while (!remaining || *remaining > 0) {
        int page = remaining ? std::min(*remaining, 100) : 100;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (before) query["before"] = id_text(*before);
        if (after) query["after"] = id_text(*after);
        json list = co_await state_->rest.get(fmt::format("/channels/{}/messages", id), query);
        if (!list.is_array() || list.empty()) break;
        std::vector<MessagePtr> batch;
        for (const auto& m : list) batch.push_back(state_->make_message(m));
        // Discord lists each page newest first.
        std::sort(batch.begin(), batch.end(), [](const MessagePtr& a, const MessagePtr& b) { return a->id > b->id; });
        if (upwards)
            after = batch.front()->id;
        else
            before = batch.back()->id;
        if (upwards) std::reverse(batch.begin(), batch.end());
        for (auto& m : batch) {
            if (q.before && q.after && m->id <= *q.after) continue;
            out.push_back(m);
        }
        if (remaining) *remaining -= static_cast<int>(list.size());
        if (static_cast<int>(list.size()) < page) break;
    }
    if (remaining && *remaining < 0) out.resize(static_cast<std::size_t>(*q.limit));
    bool currently_oldest_first = upwards;
    if (oldest_first != currently_oldest_first) std::reverse(out.begin(), out.end());
    co_return out;
}

Async<MessagePtr> GuildChannel::fetch_message(Snowflake message_id) {
    auto keep = weak_from_this().lock();
    json answer = co_await state_->rest.get(fmt::format("/channels/{}/messages/{}", id, message_id));
    co_return state_->make_message(answer);
}

Async<void> GuildChannel::delete_messages(std::vector<Snowflake> ids, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    if (ids.empty()) co_return;
    if (ids.size() == 1) {
        co_await state_->rest.del(fmt::format("/channels/{}/messages/{}", id, ids.front()), reason);
        co_return;
    }
    json list = json::array();
    for (Snowflake m : ids) list.push_back(id_text(m));
    json body = {{"messages", std::move(list)}};
    co_await state_->rest.post(fmt::format("/channels/{}/messages/bulk-delete", id), body, reason);
}

Async<void> GuildChannel::set_permissions(OverwriteTarget target, std::optional<PermissionOverwrite> overwrite,
                                          std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    std::string path = fmt::format("/channels/{}/permissions/{}", id, target.id);
    if (!overwrite) {
        co_await state_->rest.del(path, reason);
    } else {
        auto [allow, deny] = overwrite->pair();
        json body = {{"allow", std::to_string(allow.value)},
                     {"deny", std::to_string(deny.value)},
                     {"type", static_cast<int>(target.type)}};
        co_await state_->rest.put(path, body, reason);
    }
    // Discord answers 204; the overwrite list is updated here as the answer implies.
    if (auto g = guild_.lock(); g && g->get_channel_or_thread(id).get() == this)
        state_->remember_before(Kind::channel, guild_id_, id, clone());
    auto it = std::find_if(overwrites.begin(), overwrites.end(),
                           [&](const ChannelOverwrite& o) { return o.target.id == target.id; });
    if (!overwrite) {
        if (it != overwrites.end()) overwrites.erase(it);
    } else if (it != overwrites.end()) {
        it->overwrite = *overwrite;
        it->target.type = target.type;
    } else {
        overwrites.push_back(ChannelOverwrite{target, *overwrite});
    }
}

Async<void> GuildChannel::edit(ChannelEdit e) {
    auto keep = weak_from_this().lock();
    json body = e.to_json();
    json answer = co_await state_->rest.patch(fmt::format("/channels/{}", id), body, e.reason);
    if (answer.is_object() && answer.contains("id")) {
        if (auto g = guild_.lock(); g && g->get_channel_or_thread(id).get() == this)
            state_->remember_before(Kind::channel, guild_id_, id, clone());
        update(answer);
    }
}

Async<void> GuildChannel::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/channels/{}", id), reason);
    if (auto g = guild_.lock(); g && g->get_channel_or_thread(id)) {
        state_->remember_gone(Kind::channel, guild_id_, id, g->get_channel_or_thread(id));
        g->remove_channel(id);
    }
}

Async<WebhookPtr> GuildChannel::create_webhook(std::string wh_name, std::optional<std::string> avatar,
                                               std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = {{"name", wh_name}};
    if (avatar) body["avatar"] = image_data_uri(*avatar);
    json answer = co_await state_->rest.post(fmt::format("/channels/{}/webhooks", id), body, reason);
    co_return std::make_shared<Webhook>(state_, answer);
}

Async<std::vector<WebhookPtr>> GuildChannel::webhooks() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/channels/{}/webhooks", id));
    std::vector<WebhookPtr> out;
    for (const auto& w : list) out.push_back(std::make_shared<Webhook>(state_, w));
    co_return out;
}

Async<InvitePtr> GuildChannel::create_invite(InviteCreate o) {
    auto keep = weak_from_this().lock();
    json body = {{"max_age", o.max_age}, {"max_uses", o.max_uses}, {"temporary", o.temporary}, {"unique", o.unique}};
    json answer = co_await state_->rest.post(fmt::format("/channels/{}/invites", id), body, o.reason);
    co_return std::make_shared<Invite>(state_, answer);
}

Async<std::vector<InvitePtr>> GuildChannel::invites() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/channels/{}/invites", id));
    std::vector<InvitePtr> out;
    for (const auto& i : list) out.push_back(std::make_shared<Invite>(state_, i));
    co_return out;
}

// ---------------------------------------------------------------- Message, Webhook, Invite

namespace {
// Messages of an interaction token (ephemeral ones included) are edited and deleted through that token.
std::string message_path(const Message& m) {
    if (const auto& t = m.interaction_token)
        return fmt::format("/webhooks/{}/{}/messages/{}", t->application_id, t->token, t->message_ref);
    return fmt::format("/channels/{}/messages/{}", m.channel_id, m.id);
}
}  // namespace

Async<void> Message::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    std::string path = message_path(*this);
    // The token's route takes no audit-log reason.
    if (interaction_token) reason.reset();
    co_await state_->rest.del(std::move(path), std::move(reason));
}

Async<void> Message::edit(MessageEdit e) {
    auto keep = weak_from_this().lock();
    json body = e.to_json();
    std::string path = message_path(*this);
    json answer = co_await state_->rest.patch(path, body);
    if (answer.is_object()) update(answer);
    if (e.view) state_->views->attach(*e.view, id);
}

Async<MessagePtr> Webhook::send(WebhookSend m) {
    auto keep = weak_from_this().lock();
    if (!token_) throw std::runtime_error(fmt::format("webhook {} has no token to post with", id));
    json body = json::object();
    if (m.content) body["content"] = *m.content;
    if (m.username) body["username"] = *m.username;
    if (m.avatar_url) body["avatar_url"] = *m.avatar_url;
    if (!m.embeds.empty()) {
        json list = json::array();
        for (const auto& e : m.embeds) list.push_back(e.to_json());
        body["embeds"] = std::move(list);
    }
    if (m.allowed_mentions) body["allowed_mentions"] = *m.allowed_mentions;
    RestRequest req;
    req.method = "POST";
    req.path = fmt::format("/webhooks/{}/{}", id, *token_);
    if (m.wait) req.query["wait"] = "true";
    req.body = std::move(body);
    json answer = co_await state_->rest.request(std::move(req));
    if (!m.wait || !answer.is_object()) co_return nullptr;
    co_return state_->make_message(answer);
}

Async<void> Webhook::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/webhooks/{}", id), reason);
}

Async<void> Invite::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/invites/{}", code), reason);
}

// ---------------------------------------------------------------- Guild

Async<MemberPtr> Guild::fetch_member(Snowflake user_id) {
    auto keep = weak_from_this().lock();
    json answer = co_await state_->rest.get(fmt::format("/guilds/{}/members/{}", id, user_id));
    state_->store_user(answer.at("user"));
    if (auto cached = get_member(user_id)) {
        cached->update(answer);
        co_return cached;
    }
    // Fetched members stay out of the member cache, which follows the gateway.
    co_return std::make_shared<Member>(state_, std::static_pointer_cast<Guild>(shared_from_this()), answer);
}

Async<std::vector<MemberPtr>> Guild::fetch_members(std::optional<int> limit) {
    auto keep = weak_from_this().lock();
    std::vector<MemberPtr> out;
    Snowflake after = 0;
    auto self_ptr = std::static_pointer_cast<Guild>(shared_from_this());
    while (!limit || static_cast<int>(out.size()) < *limit) {
        int page = limit ? std::min(1000, *limit - static_cast<int>(out.size())) : 1000;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}, {"after", id_text(after)}};
        json list = co_await state_->rest.get(fmt::format("/guilds/{}/members", id), query);
        if (!list.is_array() || list.empty()) break;
        for (const auto& m : list) {
            auto member = std::make_shared<Member>(state_, self_ptr, m);
            after = std::max(after, member->id);
            out.push_back(member);
        }
        if (static_cast<int>(list.size()) < page) break;
    }
    co_return out;
}

Async<RolePtr> Guild::create_role(RoleCreate a) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (a.name) body["name"] = *a.name;
    if (a.permissions) body["permissions"] = std::to_string(a.permissions->value);
    if (a.color) body["color"] = a.color->value;
    if (a.hoist) body["hoist"] = *a.hoist;
    if (a.mentionable) body["mentionable"] = *a.mentionable;
    if (a.icon) body["icon"] = image_data_uri(*a.icon);
    if (a.unicode_emoji) body["unicode_emoji"] = *a.unicode_emoji;
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/roles", id), body, a.reason);
    co_return store_role(answer);
}

Async<std::vector<RolePtr>> Guild::fetch_roles() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/roles", id));
    std::vector<RolePtr> out;
    std::set<Snowflake> seen;
    for (const auto& r : list) {
        out.push_back(store_role(r));
        seen.insert(out.back()->id);
    }
    std::vector<Snowflake> stale;
    for (const auto& [rid, r] : roles_)
        if (!seen.count(rid)) stale.push_back(rid);
    for (Snowflake rid : stale) remove_role(rid);
    co_return out;
}

Async<std::vector<ChannelPtr>> Guild::fetch_channels() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/channels", id));
    std::vector<ChannelPtr> out;
    std::set<Snowflake> seen;
    for (const auto& c : list)
        if (auto ch = store_channel(c)) {
            out.push_back(ch);
            seen.insert(ch->id);
        }
    std::vector<Snowflake> stale;
    for (const auto& [cid, c] : channels_)
        if (!seen.count(cid)) stale.push_back(cid);
    for (Snowflake cid : stale) channels_.erase(cid);
    co_return out;
}

template <class T>
Async<std::shared_ptr<T>> Guild::create_channel_of(ChannelType type, ChannelCreate a) {
    auto keep = weak_from_this().lock();
    json body = {{"name", a.name}, {"type", static_cast<int>(type)}};
    if (a.topic) body["topic"] = *a.topic ? json(**a.topic) : json(nullptr);
    if (a.category) body["parent_id"] = *a.category ? json(id_text(**a.category)) : json(nullptr);
    if (a.overwrites) body["permission_overwrites"] = overwrites_json(*a.overwrites);
    if (a.position) body["position"] = *a.position;
    if (a.nsfw) body["nsfw"] = *a.nsfw;
    if (a.slowmode_delay) body["rate_limit_per_user"] = *a.slowmode_delay;
    if (a.default_auto_archive_duration) body["default_auto_archive_duration"] = *a.default_auto_archive_duration;
    if (a.default_thread_slowmode_delay)
        body["default_thread_rate_limit_per_user"] = *a.default_thread_slowmode_delay;
    if (a.bitrate) body["bitrate"] = *a.bitrate;
    if (a.user_limit) body["user_limit"] = *a.user_limit;
    if (a.rtc_region) body["rtc_region"] = *a.rtc_region ? json(**a.rtc_region) : json(nullptr);
    if (a.video_quality_mode) body["video_quality_mode"] = *a.video_quality_mode;
    if (a.available_tags) body["available_tags"] = *a.available_tags;
    if (a.default_reaction_emoji) body["default_reaction_emoji"] = *a.default_reaction_emoji;
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/channels", id), body, a.reason);
    auto ch = std::dynamic_pointer_cast<T>(store_channel(answer));
    if (!ch) throw std::runtime_error(fmt::format("Discord answered a channel creation with another kind"));
    co_return ch;
}

Async<TextChannelPtr> Guild::create_text_channel(ChannelCreate a) {
    co_return co_await create_channel_of<TextChannel>(ChannelType::text, std::move(a));
}
Async<VoiceChannelPtr> Guild::create_voice_channel(ChannelCreate a) {
    co_return co_await create_channel_of<VoiceChannel>(ChannelType::voice, std::move(a));
}
Async<StageChannelPtr> Guild::create_stage_channel(ChannelCreate a) {
    co_return co_await create_channel_of<StageChannel>(ChannelType::stage_voice, std::move(a));
}
Async<CategoryPtr> Guild::create_category(ChannelCreate a) {
    co_return co_await create_channel_of<CategoryChannel>(ChannelType::category, std::move(a));
}
Async<ForumPtr> Guild::create_forum(ChannelCreate a) {
    co_return co_await create_channel_of<ForumChannel>(ChannelType::forum, std::move(a));
}

Async<void> Guild::ban(Snowflake user_id, BanOptions o) {
    auto keep = weak_from_this().lock();
    json body = {{"delete_message_seconds", std::clamp(o.delete_message_seconds, 0, 604800)}};
    co_await state_->rest.put(fmt::format("/guilds/{}/bans/{}", id, user_id), body, o.reason);
    if (auto m = get_member(user_id)) {
        state_->remember_gone(Kind::member, id, user_id, m);
        remove_member(user_id);
    }
}

Async<void> Guild::unban(Snowflake user_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/bans/{}", id, user_id), reason);
}

Async<BanEntry> Guild::fetch_ban(Snowflake user_id) {
    auto keep = weak_from_this().lock();
    json answer = co_await state_->rest.get(fmt::format("/guilds/{}/bans/{}", id, user_id));
    co_return BanEntry{state_->store_user(answer.at("user")), opt_str(answer, "reason")};
}

Async<std::vector<BanEntry>> Guild::bans(std::optional<int> limit) {
    auto keep = weak_from_this().lock();
    std::vector<BanEntry> out;
    std::optional<Snowflake> after;
    while (!limit || static_cast<int>(out.size()) < *limit) {
        int page = limit ? std::min(1000, *limit - static_cast<int>(out.size())) : 1000;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (after) query["after"] = id_text(*after);
        json list = co_await state_->rest.get(fmt::format("/guilds/{}/bans", id), query);
        if (!list.is_array() || list.empty()) break;
        // A page is taken whole, so a later failing page leaves no half-read entries behind it.
        for (const auto& b : list) {
            auto user = state_->store_user(b.at("user"));
            after = std::max(after.value_or(0), user->id);
            out.push_back(BanEntry{user, opt_str(b, "reason")});
        }
        if (static_cast<int>(list.size()) < page) break;
    }
    co_return out;
}

Async<void> Guild::kick(Snowflake user_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/members/{}", id, user_id), reason);
    if (auto m = get_member(user_id)) {
        state_->remember_gone(Kind::member, id, user_id, m);
        remove_member(user_id);
    }
}

namespace {

ObjectPtr resolve_target(State* state, const GuildPtr& g, AuditLogAction action, Snowflake tid,
                         const json& page, const AuditLogEntry& entry) {
    int a = static_cast<int>(action);
    auto find_in = [&](const char* key) -> const json* {
        const json* list = field(page, key);
        if (!list || !list->is_array()) return nullptr;
        for (const auto& item : *list)
            if (opt_snowflake(item, "id") == tid) return &item;
        return nullptr;
    };
    if (a < 10) return g;
    if (a < 20) {  // channels and overwrites
        if (auto ch = g->get_channel_or_thread(tid)) return ch;
    } else if (a < 30) {  // members
        if (auto m = g->get_member(tid)) return m;
        if (auto u = state->get_user(tid)) return u;
    } else if (a < 40) {
        if (auto r = g->get_role(tid)) return r;
    } else if (a < 50) {  // invites carry the code in their changes
        json inv = json::object();
        for (const auto& c : entry.changes) {
            const auto& v = c.new_value ? c.new_value : c.old_value;
            if (!v) continue;
            if (c.key == "channel_id")
                inv["channel_id"] = *v;
            else
                inv[c.key] = *v;
        }
        inv["guild_id"] = id_text(g->id);
        if (inv.contains("code")) return std::make_shared<Invite>(state, inv);
    } else if (a < 60) {
        if (const json* w = find_in("webhooks")) return std::make_shared<Webhook>(state, *w);
    } else if (a < 70) {
        if (auto e = g->get_emoji(tid)) return e;
    } else if (a >= 90 && a < 100) {
        for (const auto& s : g->stickers())
            if (s->id == tid) return s;
    } else if (a >= 110 && a < 120) {
        if (auto t = g->get_thread(tid)) return t;
        if (const json* t = find_in("threads")) return make_channel(state, g, *t);
    }
    return std::make_shared<Object>(tid);
}

}  // namespace

Async<std::vector<std::shared_ptr<AuditLogEntry>>> Guild::audit_logs(AuditLogQuery q) {
    auto keep = weak_from_this().lock();
    auto g = std::static_pointer_cast<Guild>(shared_from_this());
    std::vector<std::shared_ptr<AuditLogEntry>> out;
    bool upwards = q.after.has_value() && !q.before.has_value();
    bool oldest_first = q.oldest_first.value_or(upwards);
    std::optional<Snowflake> before = q.before ? std::optional<Snowflake>(bound_of(*q.before, false)) : std::nullopt;
    std::optional<Snowflake> after = q.after ? std::optional<Snowflake>(bound_of(*q.after, true)) : std::nullopt;
    std::optional<int> remaining = q.limit;
    while (!remaining || *remaining > 0) {
        int page = remaining ? std::min(*remaining, 100) : 100;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (q.action) query["action_type"] = std::to_string(static_cast<int>(*q.action));
        if (q.user) query["user_id"] = id_text(*q.user);
        if (before) query["before"] = id_text(*before);
        if (after) query["after"] = id_text(*after);
        json data = co_await state_->rest.get(fmt::format("/guilds/{}/audit-logs", id), query);
        const json* list = field(data, "audit_log_entries");
        if (!list || !list->is_array() || list->empty()) break;
        if (const json* users = field(data, "users"))
            for (const auto& u : *users) state_->store_user(u);
        std::vector<std::shared_ptr<AuditLogEntry>> batch;
        for (const auto& e : *list) {
            auto entry = std::make_shared<AuditLogEntry>();
            entry->id = to_snowflake(e.at("id"));
            entry->action = static_cast<AuditLogAction>(int_of(e, "action_type"));
            entry->user_id = opt_snowflake(e, "user_id");
            if (entry->user_id) {
                if (auto m = get_member(*entry->user_id))
                    entry->user = m;
                else
                    entry->user = state_->get_user(*entry->user_id);
            }
            entry->target_id = opt_snowflake(e, "target_id");
            entry->reason = opt_str(e, "reason");
            if (const json* opts = field(e, "options")) entry->options = *opts;
            if (const json* changes = field(e, "changes"); changes && changes->is_array()) {
                json before_obj = json::object(), after_obj = json::object();
                for (const auto& c : *changes) {
                    AuditLogChange change;
                    change.key = str_of(c, "key");
                    if (c.contains("old_value")) {
                        change.old_value = c["old_value"];
                        before_obj[change.key] = c["old_value"];
                    }
                    if (c.contains("new_value")) {
                        change.new_value = c["new_value"];
                        after_obj[change.key] = c["new_value"];
                    }
                    entry->changes.push_back(std::move(change));
                }
                entry->before = std::move(before_obj);
                entry->after = std::move(after_obj);
            }
            entry->guild = g;
            if (entry->target_id)
                entry->target = resolve_target(state_, g, entry->action, *entry->target_id, data, *entry);
            else if (static_cast<int>(entry->action) < 10)
                entry->target = g;
            else if (int a = static_cast<int>(entry->action); a >= 40 && a < 50) {
                // Invite entries carry no target id; the invite is told by the code in the changes.
                auto invite = resolve_target(state_, g, entry->action, 0, data, *entry);
                if (std::dynamic_pointer_cast<Invite>(invite)) entry->target = std::move(invite);
            }
            batch.push_back(std::move(entry));
        }
        std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->id > b->id; });
        if (upwards)
            after = batch.front()->id;
        else
            before = batch.back()->id;
        if (upwards) std::reverse(batch.begin(), batch.end());
        for (auto& e : batch) out.push_back(std::move(e));
        if (remaining) *remaining -= static_cast<int>(list->size());
        if (static_cast<int>(list->size()) < page) break;
    }
    if (q.limit && static_cast<int>(out.size()) > *q.limit) out.resize(static_cast<std::size_t>(*q.limit));
    if (oldest_first != upwards) std::reverse(out.begin(), out.end());
    co_return out;
}

Async<std::vector<WebhookPtr>> Guild::webhooks() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/webhooks", id));
    std::vector<WebhookPtr> out;
    for (const auto& w : list) out.push_back(std::make_shared<Webhook>(state_, w));
    co_return out;
}

Async<std::vector<InvitePtr>> Guild::invites() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/invites", id));
    std::vector<InvitePtr> out;
    for (const auto& i : list) out.push_back(std::make_shared<Invite>(state_, i));
    co_return out;
}

Async<std::vector<Integration>> Guild::integrations() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/integrations", id));
    std::vector<Integration> out;
    for (const auto& i : list) {
        Integration in;
        in.id = to_snowflake(i.at("id"));
        in.name = str_of(i, "name");
        in.type = str_of(i, "type");
        in.enabled = bool_of(i, "enabled", true);
        if (const json* u = field(i, "user")) in.user = state_->store_user(*u);
        if (const json* acc = field(i, "account")) in.account = *acc;
        out.push_back(std::move(in));
    }
    co_return out;
}

Async<void> Guild::edit(GuildEdit a) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (a.name) body["name"] = *a.name;
    if (a.icon) body["icon"] = *a.icon ? json(image_data_uri(**a.icon)) : json(nullptr);
    if (a.description) body["description"] = *a.description ? json(**a.description) : json(nullptr);
    if (a.system_channel) body["system_channel_id"] = *a.system_channel ? json(id_text(**a.system_channel)) : json(nullptr);
    if (a.verification_level) body["verification_level"] = *a.verification_level;
    json answer = co_await state_->rest.patch(fmt::format("/guilds/{}", id), body, a.reason);
    if (answer.is_object() && answer.contains("id")) {
        state_->remember_before(Kind::guild, 0, id, clone());
        update(answer);
    }
}

Async<void> Guild::edit_role_positions(std::vector<std::pair<Snowflake, int>> positions,
                                       std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = json::array();
    for (const auto& [rid, pos] : positions) body.push_back({{"id", id_text(rid)}, {"position", pos}});
    json list = co_await state_->rest.patch(fmt::format("/guilds/{}/roles", id), body, reason);
    if (list.is_array())
        for (const auto& r : list) {
            Snowflake rid = to_snowflake(r.at("id"));
            if (auto cached = get_role(rid); cached && cached->position != int_of(r, "position"))
                state_->remember_before(Kind::role, id, rid, std::make_shared<Role>(*cached));
            store_role(r);
        }
}

Async<void> Guild::edit_channel_positions(std::vector<ChannelPosition> positions, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = json::array();
    for (const auto& p : positions) {
        json item = {{"id", id_text(p.id)}};
        if (p.position) item["position"] = *p.position;
        if (p.parent_id) item["parent_id"] = *p.parent_id ? json(id_text(**p.parent_id)) : json(nullptr);
        if (p.lock_permissions) item["lock_permissions"] = *p.lock_permissions;
        body.push_back(std::move(item));
    }
    co_await state_->rest.patch(fmt::format("/guilds/{}/channels", id), body, reason);
    // Discord answers 204; apply what was asked so reads right after see it.
    for (const auto& p : positions)
        if (auto ch = get_channel(p.id)) {
            state_->remember_before(Kind::channel, id, p.id, ch->clone());
            if (p.position) ch->position = *p.position;
            if (p.parent_id) ch->parent_id = *p.parent_id;
        }
}

Async<EmojiPtr> Guild::create_custom_emoji(std::string name_, std::string image, std::vector<Snowflake> roles,
                                           std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = {{"name", name_}, {"image", image_data_uri(image)}};
    json role_list = json::array();
    for (Snowflake r : roles) role_list.push_back(id_text(r));
    body["roles"] = std::move(role_list);
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/emojis", id), body, reason);
    auto e = std::make_shared<Emoji>(state_, id, answer);
    emojis_.push_back(e);
    co_return e;
}

Async<void> Guild::delete_emoji(Snowflake emoji_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/emojis/{}", id, emoji_id), reason);
    std::erase_if(emojis_, [&](const EmojiPtr& e) { return e->id == emoji_id; });
}

Async<StickerPtr> Guild::create_sticker(std::string name_, std::string description_, std::string emoji, File file,
                                        std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    // The seam carries JSON only: the upload travels base64-encoded with its file name.
    json body = {{"name", name_},
                 {"description", description_},
                 {"tags", emoji},
                 {"file", {{"filename", file.filename}, {"data", base64_encode(file.bytes)}}}};
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/stickers", id), body, reason);
    auto s = std::make_shared<Sticker>(state_, answer);
    stickers_.push_back(s);
    co_return s;
}

}  // namespace host
