// Guild channels of every kind but threads: their fields, permission overwrites and computed
// permissions, and the calls that create, list, move, edit and delete them.
#include "host/models/channel.hpp"

#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace host {

using namespace detail;
using Kind = State::Kind;

OverwriteTarget::OverwriteTarget(const Role& role) : id(role.id), type(OverwriteType::role) {}
OverwriteTarget::OverwriteTarget(const Member& member) : id(member.id), type(OverwriteType::member) {}
OverwriteTarget::OverwriteTarget(const RolePtr& role) : OverwriteTarget(*role) {}
OverwriteTarget::OverwriteTarget(const MemberPtr& member) : OverwriteTarget(*member) {}

std::optional<std::string> ForumTag::emoji_text() const {
    if (emoji_id && *emoji_id != 0)
        return fmt::format("<{}:{}:{}>", emoji_animated ? "a" : "", emoji_name.value_or("_"), *emoji_id);
    return emoji_name;
}

json overwrites_json(const Overwrites& list) {
    json out = json::array();
    for (const auto& o : list) {
        auto [allow, deny] = o.overwrite.pair();
        out.push_back({{"id", id_text(o.target.id)},
                       {"type", static_cast<int>(o.target.type)},
                       {"allow", std::to_string(allow.value)},
                       {"deny", std::to_string(deny.value)}});
    }
    return out;
}

json ChannelEdit::to_json() const {
    json b = json::object();
    if (name) b["name"] = *name;
    if (topic) b["topic"] = *topic ? json(**topic) : json(nullptr);
    if (position) b["position"] = *position;
    if (category) b["parent_id"] = *category ? json(id_text(**category)) : json(nullptr);
    if (sync_permissions) b["lock_permissions"] = *sync_permissions;
    if (nsfw) b["nsfw"] = *nsfw;
    if (slowmode_delay) b["rate_limit_per_user"] = *slowmode_delay;
    if (default_auto_archive_duration) b["default_auto_archive_duration"] = *default_auto_archive_duration;
    if (overwrites) b["permission_overwrites"] = overwrites_json(*overwrites);
    if (bitrate) b["bitrate"] = *bitrate;
    if (user_limit) b["user_limit"] = *user_limit;
    if (rtc_region) b["rtc_region"] = *rtc_region ? json(**rtc_region) : json(nullptr);
    if (video_quality_mode) b["video_quality_mode"] = *video_quality_mode;
    if (archived) b["archived"] = *archived;
    if (locked) b["locked"] = *locked;
    return b;
}

GuildChannel::GuildChannel(State* state, const GuildPtr& guild, const json& data)
    : state_(state), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update_common(data);
}

void GuildChannel::update_common(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("name")) name = str_of(d, "name");
    if (d.contains("type")) type = static_cast<ChannelType>(int_as<int>(d, "type"));
    if (d.contains("position")) position = int_as<int>(d, "position");
    if (d.contains("parent_id")) parent_id = opt_snowflake(d, "parent_id");
    if (const json* list = field(d, "permission_overwrites")) {
        overwrites.clear();
        for (const auto& o : *list) {
            // 1 (or "member", as older payloads write it) names a member; anything else a role.
            OverwriteType t = OverwriteType::role;
            if (int_as<int>(o, "type") == 1 || str_of(o, "type") == "member") t = OverwriteType::member;
            overwrites.push_back(ChannelOverwrite{
                OverwriteTarget(to_snowflake(o.at("id")), t),
                PermissionOverwrite::from_pair(Permissions(bits_of(o, "allow")), Permissions(bits_of(o, "deny")))});
        }
    }
}

void GuildChannel::update(const json& d) { update_common(d); }

GuildPtr GuildChannel::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of channel {} is no longer cached", guild_id_, id));
    return g;
}

CategoryPtr GuildChannel::category() const {
    if (!parent_id) return nullptr;
    auto g = guild_.lock();
    if (!g) return nullptr;
    return std::dynamic_pointer_cast<CategoryChannel>(g->get_channel(*parent_id));
}

std::string GuildChannel::mention() const { return fmt::format("<#{}>", id); }

const ChannelOverwrite* GuildChannel::find_overwrite(Snowflake target_id) const {
    for (const auto& o : overwrites)
        if (o.target.id == target_id) return &o;
    return nullptr;
}

PermissionOverwrite GuildChannel::overwrites_for(Snowflake target_id) const {
    const auto* o = find_overwrite(target_id);
    return o ? o->overwrite : PermissionOverwrite();
}

bool GuildChannel::permissions_synced() const {
    auto cat = category();
    if (!cat) return false;
    if (cat->overwrites.size() != overwrites.size()) return false;
    for (const auto& o : overwrites) {
        const auto* other = cat->find_overwrite(o.target.id);
        if (!other || !(other->overwrite == o.overwrite)) return false;
    }
    return true;
}

Permissions GuildChannel::permissions_for(const Member& member) const {
    auto g = guild_.lock();
    if (!g) return Permissions::none();
    if (g->owner_id == member.id) return Permissions::all();
    Permissions base = member.guild_permissions();
    if (base.administrator()) return Permissions::all();

    auto apply = [&](const PermissionOverwrite& o) {
        auto [allow, deny] = o.pair();
        base = Permissions((base.value & ~deny.value) | allow.value);
    };
    if (const auto* everyone = find_overwrite(g->id)) apply(everyone->overwrite);
    std::uint64_t allow = 0, deny = 0;
    for (const auto& o : overwrites) {
        if (o.target.type != OverwriteType::role || o.target.id == g->id) continue;
        if (!member.has_role(o.target.id)) continue;
        auto [a, d] = o.overwrite.pair();
        allow |= a.value;
        deny |= d.value;
    }
    base = Permissions((base.value & ~deny) | allow);
    for (const auto& o : overwrites)
        if (o.target.type == OverwriteType::member && o.target.id == member.id) apply(o.overwrite);

    // A timed-out member can only look.
    if (member.is_timed_out(state_->clock.now())) {
        Permissions keep;
        keep.view_channel(base.view_channel()).read_message_history(base.read_message_history());
        base = keep;
    }
    // Without seeing the channel nothing else applies; without sending, nothing that rides on a send.
    if (!base.view_channel()) return Permissions::none();
    if (!base.send_messages()) {
        base.send_tts_messages(false).mention_everyone(false).embed_links(false).attach_files(false);
    }
    return base;
}

namespace {
// Text and forum channels host threads and share the settings that go with that.
template <class C>
void update_thread_host_settings(C& c, const json& d) {
    if (d.contains("topic")) c.topic = opt_str(d, "topic");
    if (d.contains("nsfw")) c.nsfw = bool_of(d, "nsfw");
    if (d.contains("rate_limit_per_user")) c.slowmode_delay = int_as<int>(d, "rate_limit_per_user");
    if (d.contains("default_auto_archive_duration"))
        c.default_auto_archive_duration = int_as<int>(d, "default_auto_archive_duration", 1440);
    if (d.contains("default_thread_rate_limit_per_user"))
        c.default_thread_slowmode_delay = opt_int(d, "default_thread_rate_limit_per_user");
}

// The guild's channels (or threads) that sit under `parent`, in the guild's order.
template <class Ptr>
std::vector<Ptr> children_of(const std::vector<Ptr>& all, Snowflake parent) {
    std::vector<Ptr> out;
    for (const auto& c : all)
        if (c->parent_id == parent) out.push_back(c);
    return out;
}
}  // namespace

TextChannel::TextChannel(State* state, const GuildPtr& guild, const json& data) : GuildChannel(state, guild, data) {
    TextChannel::update(data);
}

void TextChannel::update(const json& d) {
    update_common(d);
    update_thread_host_settings(*this, d);
    if (d.contains("last_message_id")) last_message_id = opt_snowflake(d, "last_message_id");
}

ChannelPtr TextChannel::clone() const { return std::make_shared<TextChannel>(*this); }

std::vector<ThreadPtr> TextChannel::threads() const {
    auto g = guild_.lock();
    if (!g) return {};
    return children_of(g->threads(), id);
}

VoiceChannel::VoiceChannel(State* state, const GuildPtr& guild, const json& data)
    : GuildChannel(state, guild, data) {
    VoiceChannel::update(data);
}

void VoiceChannel::update(const json& d) {
    update_common(d);
    if (d.contains("bitrate")) bitrate = int_as<int>(d, "bitrate", 64000);
    if (d.contains("user_limit")) user_limit = int_as<int>(d, "user_limit");
    if (d.contains("rtc_region")) rtc_region = opt_str(d, "rtc_region");
    if (d.contains("video_quality_mode")) video_quality_mode = opt_int(d, "video_quality_mode");
    if (d.contains("nsfw")) nsfw = bool_of(d, "nsfw");
    if (d.contains("rate_limit_per_user")) slowmode_delay = int_as<int>(d, "rate_limit_per_user");
}

ChannelPtr VoiceChannel::clone() const { return std::make_shared<VoiceChannel>(*this); }

StageChannel::StageChannel(State* state, const GuildPtr& guild, const json& data)
    : VoiceChannel(state, guild, data) {
    StageChannel::update(data);
}

void StageChannel::update(const json& d) {
    VoiceChannel::update(d);
    if (d.contains("topic")) topic = opt_str(d, "topic");
}

ChannelPtr StageChannel::clone() const { return std::make_shared<StageChannel>(*this); }

CategoryChannel::CategoryChannel(State* state, const GuildPtr& guild, const json& data)
    : GuildChannel(state, guild, data) {
    CategoryChannel::update(data);
}

void CategoryChannel::update(const json& d) {
    update_common(d);
    if (d.contains("nsfw")) nsfw = bool_of(d, "nsfw");
}

ChannelPtr CategoryChannel::clone() const { return std::make_shared<CategoryChannel>(*this); }

std::vector<ChannelPtr> CategoryChannel::channels() const {
    auto g = guild_.lock();
    if (!g) return {};
    return children_of(g->channels(), id);
}

ForumChannel::ForumChannel(State* state, const GuildPtr& guild, const json& data)
    : GuildChannel(state, guild, data) {
    ForumChannel::update(data);
}

void ForumChannel::update(const json& d) {
    update_common(d);
    update_thread_host_settings(*this, d);
    if (const json* tags = field(d, "available_tags")) {
        available_tags.clear();
        for (const auto& t : *tags) {
            ForumTag tag;
            tag.id = opt_snowflake(t, "id").value_or(0);
            tag.name = str_of(t, "name");
            tag.moderated = bool_of(t, "moderated");
            tag.emoji_id = opt_snowflake(t, "emoji_id");
            tag.emoji_name = opt_str(t, "emoji_name");
            available_tags.push_back(std::move(tag));
        }
    }
    if (d.contains("default_reaction_emoji")) {
        const json* e = field(d, "default_reaction_emoji");
        default_reaction_emoji = e ? std::optional<json>(*e) : std::nullopt;
    }
    if (d.contains("default_sort_order")) default_sort_order = opt_int(d, "default_sort_order");
    if (d.contains("default_forum_layout")) default_layout = int_as<int>(d, "default_forum_layout");
}

ChannelPtr ForumChannel::clone() const { return std::make_shared<ForumChannel>(*this); }

ChannelPtr make_channel(State* state, const GuildPtr& guild, const json& data) {
    switch (static_cast<ChannelType>(int_as<int>(data, "type", -1))) {
        case ChannelType::text:
        case ChannelType::news:
        case ChannelType::directory:
            return std::make_shared<TextChannel>(state, guild, data);
        case ChannelType::voice:
            return std::make_shared<VoiceChannel>(state, guild, data);
        case ChannelType::stage_voice:
            return std::make_shared<StageChannel>(state, guild, data);
        case ChannelType::category:
            return std::make_shared<CategoryChannel>(state, guild, data);
        case ChannelType::forum:
        case ChannelType::media:
            return std::make_shared<ForumChannel>(state, guild, data);
        case ChannelType::news_thread:
        case ChannelType::public_thread:
        case ChannelType::private_thread:
            return std::make_shared<Thread>(state, guild, data);
        default:
            return nullptr;
    }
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

}  // namespace host
