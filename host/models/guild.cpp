// Guilds: their own fields, the cached collections (channels, threads, roles, members, emojis,
// stickers) filled from payloads, and the guild edit.
#include "host/models/guild.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host {

using namespace detail;
using Kind = State::Kind;

// Keeps one guild's state in memory: payloads go in through update, fill and the store_* calls,
// and lookups and sorted lists come out. Stored members, roles and channels are normally updated
// in place, so pointers handed out earlier see the new values. Creating a child needs
// shared_from_this, so the guild must already be owned by a shared_ptr; that is why the
// constructor reads only the guild's own fields and fill is a separate, later call. The REST edit
// feeds its answer back through the same update.
Guild::Guild(State* state, const PayloadObject& data) : state_(state) { update(data); }

// Walks the payload's keys once. A key that is absent leaves its field alone, so partial payloads
// can be applied over a full guild.
void Guild::update(const PayloadObject& d) {
    namespace dj = detail;
    // Held back until the loop ends, because keys may come in any order and the exact count has to
    // win. The outer optional tells whether the key was seen, the inner one whether it had a
    // value.
    std::optional<std::optional<int>> approximate;
    for (auto [key, value] : d) {
        if (key == "id") {
            if (!dj::is_null(value)) id = dj::snowflake_of(value, key);
        } else if (key == "name") {
            dj::assign_text(name, value);
        } else if (key == "icon") {
            dj::assign_opt_text(icon_hash, value);
        } else if (key == "owner_id") {
            owner_id = dj::opt_snowflake(value, key).value_or(0);
        } else if (key == "premium_tier") {
            premium_tier = dj::integer_or<int>(value, key);
        } else if (key == "member_count") {
            member_count = dj::opt_integer<int>(value, key, false);
        } else if (key == "approximate_member_count") {
            approximate = dj::opt_integer<int>(value, key, false);
        } else if (key == "description") {
            dj::assign_opt_text(description, value);
        } else if (key == "features") {
            // The new list replaces the old one whole; a value that is not an array leaves the old
            // features standing.
            if (auto list = dj::as_array(value)) {
                features.clear();
                for (dj::JsonValue v : *list)
                    if (auto f = dj::opt_view(v)) features.emplace_back(*f);
            }
        } else if (key == "verification_level") {
            verification_level = dj::integer_or<int>(value, key);
        } else if (key == "system_channel_id") {
            system_channel_id = dj::opt_snowflake(value, key);
        } else if (key == "unavailable") {
            unavailable = dj::bool_or(value);
        }
    }
    // With member_count 120 and an approximate count of 118 the result stays 120; the 118 is taken
    // only while no exact count is known, including one from an earlier payload.
    if (approximate && !member_count) member_count = *approximate;
}

// Lists absent from the payload leave their collections untouched. Roles, channels, threads,
// emojis and stickers that are present replace what was cached, while members are merged into the
// existing table, so those not listed stay.
void Guild::fill(const PayloadObject& d) {
    namespace dj = detail;
    update(d);
    if (auto list = dj::array_field(d, "roles")) {
        roles_.clear();
        for (dj::JsonValue r : *list) store_role(dj::JsonObject(r));
    }
    if (auto list = dj::array_field(d, "channels")) {
        channels_.clear();
        for (dj::JsonValue c : *list) store_channel(dj::JsonObject(c));
    }
    if (auto list = dj::array_field(d, "threads")) {
        // Channels and threads live in separate maps, so each is cleared on its own; store_channel
        // picks the map from the payload's type.
        threads_.clear();
        for (dj::JsonValue c : *list) store_channel(dj::JsonObject(c));
    }
    if (auto list = dj::array_field(d, "members"))
        for (dj::JsonValue m : *list) store_member(dj::JsonObject(m));
    if (auto list = dj::array_field(d, "emojis")) set_emojis(*list);
    if (auto list = dj::array_field(d, "stickers")) set_stickers(*list);
}

std::optional<Asset> Guild::icon() const {
    if (!icon_hash) return std::nullopt;
    // Discord marks animated icons with an "a_" prefix on the hash: "a_1f" gives a .gif address,
    // "1f" a .png one.
    bool animated = icon_hash->rfind("a_", 0) == 0;
    return Asset(fmt::format("{}/icons/{}/{}.{}", state_->cdn_base, id, *icon_hash, animated ? "gif" : "png"),
                 *icon_hash, animated);
}

// Null until the state knows its own user, and also when that user's member is not cached.
MemberPtr Guild::me() const { return state_->self_user ? get_member(state_->self_user->id) : nullptr; }
MemberPtr Guild::owner() const { return get_member(owner_id); }
// The default role of a Discord guild has the same id as the guild.
RolePtr Guild::default_role() const { return get_role(id); }

MemberPtr Guild::get_member(Snowflake uid) const {
    auto it = members_.find(uid);
    return it == members_.end() ? nullptr : it->second;
}

ChannelPtr Guild::get_channel(Snowflake cid) const {
    auto it = channels_.find(cid);
    return it == channels_.end() ? nullptr : it->second;
}

ThreadPtr Guild::get_thread(Snowflake tid) const {
    auto it = threads_.find(tid);
    return it == threads_.end() ? nullptr : it->second;
}

ChannelPtr Guild::get_channel_or_thread(Snowflake cid) const {
    if (auto c = get_channel(cid)) return c;
    return get_thread(cid);
}

RolePtr Guild::get_role(Snowflake rid) const {
    auto it = roles_.find(rid);
    return it == roles_.end() ? nullptr : it->second;
}

EmojiPtr Guild::get_emoji(Snowflake eid) const {
    for (const auto& e : emojis_)
        if (e->id == eid) return e;
    return nullptr;
}

namespace {
template <class T>
void sort_by_position(std::vector<std::shared_ptr<T>>& v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        if (a->position != b->position) return a->position < b->position;
        return a->id < b->id;
    });
}

// Selects by C++ class, so objects of classes derived from T are included as well.
template <class T>
std::vector<std::shared_ptr<T>> channels_of(const boost::container::flat_map<Snowflake, ChannelPtr>& all) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& [cid, ch] : all)
        if (auto t = std::dynamic_pointer_cast<T>(ch)) out.push_back(t);
    sort_by_position(out);
    return out;
}
}  // namespace

std::vector<ChannelPtr> Guild::channels() const {
    std::vector<ChannelPtr> out;
    for (const auto& [cid, ch] : channels_) out.push_back(ch);
    sort_by_position(out);
    return out;
}

std::vector<TextChannelPtr> Guild::text_channels() const { return channels_of<TextChannel>(channels_); }

// Filters on the type field rather than through channels_of: StageChannel derives from
// VoiceChannel, so the cast alone would let stages in.
std::vector<VoiceChannelPtr> Guild::voice_channels() const {
    std::vector<VoiceChannelPtr> out;
    for (const auto& [cid, ch] : channels_)
        if (ch->type == ChannelType::voice)
            if (auto v = std::dynamic_pointer_cast<VoiceChannel>(ch)) out.push_back(v);
    sort_by_position(out);
    return out;
}

std::vector<StageChannelPtr> Guild::stage_channels() const { return channels_of<StageChannel>(channels_); }
std::vector<CategoryPtr> Guild::categories() const { return channels_of<CategoryChannel>(channels_); }
std::vector<ForumPtr> Guild::forums() const { return channels_of<ForumChannel>(channels_); }

// No sort is needed for id order, since the flat_map iterates by ascending id.
std::vector<ThreadPtr> Guild::threads() const {
    std::vector<ThreadPtr> out;
    for (const auto& [tid, t] : threads_) out.push_back(t);
    return out;
}

std::vector<RolePtr> Guild::roles() const {
    std::vector<RolePtr> out;
    for (const auto& [rid, r] : roles_) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const RolePtr& a, const RolePtr& b) { return *a < *b; });
    return out;
}

std::vector<MemberPtr> Guild::members() const {
    std::vector<MemberPtr> out;
    out.reserve(members_.size());
    for (const auto& [mid, m] : members_) out.push_back(m);
    // In id order, whatever order the table keeps them in.
    std::sort(out.begin(), out.end(), [](const MemberPtr& a, const MemberPtr& b) { return a->id < b->id; });
    return out;
}

// The higher of the tier's limit and the feature's wins: tier 0 with VIP_REGIONS gives 128000
// instead of 96000, while tier 3 keeps 384000. The clamp keeps the table index in range whatever
// tier a payload carried.
int Guild::bitrate_limit() const {
    static const int limits[] = {96000, 128000, 256000, 384000};
    bool vip = std::find(features.begin(), features.end(), "VIP_REGIONS") != features.end();
    int tier = std::clamp(premium_tier, 0, 3);
    return std::max(limits[tier], vip ? 128000 : 0);
}

int Guild::emoji_limit() const {
    static const int limits[] = {50, 100, 150, 250};
    bool more = std::find(features.begin(), features.end(), "MORE_EMOJI") != features.end();
    // MORE_EMOJI lifts tiers 0 to 2 to 200; tier 3 already has 250.
    return std::max(limits[std::clamp(premium_tier, 0, 3)], more ? 200 : 0);
}

int Guild::sticker_limit() const {
    static const int limits[] = {5, 15, 30, 60};
    bool more = std::find(features.begin(), features.end(), "MORE_STICKERS") != features.end();
    return std::max(limits[std::clamp(premium_tier, 0, 3)], more ? 60 : 0);
}

int Guild::filesize_limit() const {
    static const int limits[] = {10, 10, 50, 100};
    // In bytes: tier 2 gives 50 * 1024 * 1024 = 52428800.
    return limits[std::clamp(premium_tier, 0, 3)] * 1024 * 1024;
}

// The id comes from the nested user object, so a payload without one is rejected before the cache
// is touched. A known member is updated in place and keeps its identity.
MemberPtr Guild::store_member(const PayloadObject& d) {
    namespace dj = detail;
    auto user = dj::object_field(d, "user");
    if (!user) dj::malformed("user", "missing");
    Snowflake uid = dj::id_of(*user);
    if (auto it = members_.find(uid); it != members_.end()) {
        it->second->update(d);
        return it->second;
    }
    UserPtr account = state_->account(uid);
    auto m = std::make_shared<Member>(std::static_pointer_cast<Guild>(shared_from_this()), account, d);
    // The account's user joins the cache once the member has read well.
    state_->keep_user(account);
    members_.emplace(uid, m);
    return m;
}

void Guild::remove_member(Snowflake uid) { members_.erase(uid); }

// Creates or updates a channel or thread, and returns null when make_channel builds nothing for a
// non-thread type.
ChannelPtr Guild::store_channel(const PayloadObject& d) {
    namespace dj = detail;
    Snowflake cid = dj::id_of(d);
    auto type_field = dj::value_at(d, "type");
    // A missing type becomes -1, which matches no thread type, so such a payload is looked up
    // among the channels.
    auto type = static_cast<ChannelType>(type_field ? dj::integer_or<int>(*type_field, "type", -1) : -1);
    bool thread = type == ChannelType::news_thread || type == ChannelType::public_thread ||
                  type == ChannelType::private_thread;
    // One search of the cache: its position serves the update or the insertion.
    if (thread) {
        auto it = threads_.lower_bound(cid);
        if (it != threads_.end() && it->first == cid) {
            it->second->update(d);
            return it->second;
        }
        // The static cast is unchecked: it relies on make_channel building a Thread for the three
        // thread types tested above.
        auto t = std::static_pointer_cast<Thread>(
            make_channel(state_, std::static_pointer_cast<Guild>(shared_from_this()), d, type));
        threads_.emplace_hint(it, cid, t);
        return t;
    }
    auto it = channels_.lower_bound(cid);
    bool cached = it != channels_.end() && it->first == cid;
    // A payload without a type updates the cached channel as it is. A changed type, say text 0 to
    // news 5, falls through and gets a new object instead.
    if (cached && (!type_field || it->second->type == type)) {
        it->second->update(d);
        return it->second;
    }
    auto ch = make_channel(state_, std::static_pointer_cast<Guild>(shared_from_this()), d, type);
    // Returning here leaves any cached channel with this id in place.
    if (!ch) return nullptr;
    // Replaces the pointer in the map only; whoever holds the old channel keeps that object, which
    // this cache no longer updates.
    if (cached)
        it->second = ch;
    else
        channels_.emplace_hint(it, cid, ch);
    return ch;
}

// The caller need not know which kind the id is; erasing an absent key does nothing.
void Guild::remove_channel(Snowflake cid) {
    channels_.erase(cid);
    threads_.erase(cid);
}

ChannelPtr Guild::take_channel(Snowflake cid) {
    auto it = channels_.find(cid);
    if (it == channels_.end()) return nullptr;
    // The pointer is moved out before the erase, which would otherwise destroy the entry it is
    // read from.
    ChannelPtr ch = std::move(it->second);
    channels_.erase(it);
    threads_.erase(cid);
    return ch;
}

RolePtr Guild::store_role(const PayloadObject& d) {
    Snowflake rid = detail::id_of(d);
    if (auto existing = get_role(rid)) {
        existing->update(d);
        return existing;
    }
    auto r = std::make_shared<Role>(state_, std::static_pointer_cast<Guild>(shared_from_this()), d);
    roles_.emplace(rid, r);
    return r;
}

void Guild::remove_role(Snowflake rid) {
    roles_.erase(rid);
    // Members hold role ids, not pointers, so the id is stripped from each cached member to leave
    // none naming a removed role.
    for (auto& [mid, m] : members_) std::erase(m->role_ids, rid);
}

// Replaces the whole list with new objects, so an EmojiPtr obtained earlier is not refreshed. Each
// emoji is given this guild's id.
void Guild::set_emojis(const PayloadArray& list) {
    emojis_.clear();
    for (detail::JsonValue e : list) emojis_.push_back(std::make_shared<Emoji>(state_, id, detail::to_json(e)));
}

void Guild::set_stickers(const PayloadArray& list) {
    stickers_.clear();
    for (detail::JsonValue s : list) stickers_.push_back(std::make_shared<Sticker>(state_, detail::to_json(s)));
}

// The copy has its own fields and containers, but these point to the same channels, roles and
// members: a later rename of the guild does not show in the copy, a later change to a cached
// member does.
GuildPtr Guild::clone() const { return std::make_shared<Guild>(*this); }

Async<void> Guild::edit(GuildEdit a) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    // The outer optional decides whether a key is sent, the inner one whether it is a value or
    // null: leaving `description` unset omits it, setting it to an empty inner optional sends null
    // and clears it.
    if (a.name) body["name"] = *a.name;
    if (a.icon) body["icon"] = *a.icon ? json(image_data_uri(**a.icon)) : json(nullptr);
    if (a.description) body["description"] = *a.description ? json(**a.description) : json(nullptr);
    if (a.system_channel) body["system_channel_id"] = *a.system_channel ? json(id_text(**a.system_channel)) : json(nullptr);
    if (a.verification_level) body["verification_level"] = *a.verification_level;
    auto answer = detail::read_answer(*state_, co_await state_->rest.patch(fmt::format("/guilds/{}", id), body, a.reason));
    // Only an answer that is an object with an id is applied; otherwise the cached guild stays
    // unchanged.
    if (auto o = answer.object(); o && detail::value_at(*o, "id")) {
        // The snapshot must be taken before update overwrites the fields, or it would hold the new
        // values.
        state_->remember_before(Kind::guild, 0, id, clone());
        update(*o);
    }
}

}  // namespace host
