// Guild channels of every kind but threads: their fields, permission overwrites and computed
// permissions, and the calls that create, list, move, edit and delete them.
#include "host/models/channel.hpp"

#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace host {

using namespace detail;
using Kind = State::Kind;

// The target's type comes from the constructor that was picked, so a role id cannot be sent
// labelled as a member or the other way round.
OverwriteTarget::OverwriteTarget(const Role& role) : id(role.id), type(OverwriteType::role) {}
OverwriteTarget::OverwriteTarget(const Member& member) : id(member.id), type(OverwriteType::member) {}
// The pointer forms dereference at once, so the pointer must not be null.
OverwriteTarget::OverwriteTarget(const RolePtr& role) : OverwriteTarget(*role) {}
OverwriteTarget::OverwriteTarget(const MemberPtr& member) : OverwriteTarget(*member) {}

// Builds the text form of a tag's emoji. A custom emoji with id 42 and name "ok" gives "<:ok:42>",
// or "<a:ok:42>" when animated, and "_" fills in for an unknown name.
std::optional<std::string> ForumTag::emoji_text() const {
    if (emoji_id && *emoji_id != 0)
        return fmt::format("<{}:{}:{}>", emoji_animated ? "a" : "", emoji_name.value_or("_"), *emoji_id);
    // Without an id, or with id 0, the name is the whole emoji, so it goes out unwrapped. It can
    // also be empty, which means the tag has no emoji.
    return emoji_name;
}

// Turns overwrites into the list that channel creation and editing send. An empty list gives an
// empty array, not null.
json overwrites_json(const Overwrites& list) {
    json out = json::array();
    for (const auto& o : list) {
        auto [allow, deny] = o.overwrite.pair();
        // Bit sets travel as decimal strings, because many JSON readers lose precision in numbers
        // above 2^53. An allow value of 0x400 is sent as "1024", and an overwrite with no bits as
        // "0".
        out.push_back({{"id", id_text(o.target.id)},
                       {"type", static_cast<int>(o.target.type)},
                       {"allow", std::to_string(allow.value)},
                       {"deny", std::to_string(deny.value)}});
    }
    return out;
}

// Writes just the fields the caller set, so an edit leaves the others alone on the server. Fields
// that can be cleared are nested optionals: an empty outer one leaves the key out, an empty inner
// one sends null, and a filled inner one sends the value.
json ChannelEdit::to_json() const {
    json b = json::object();
    if (name) b["name"] = *name;
    if (topic) b["topic"] = *topic ? json(**topic) : json(nullptr);
    if (position) b["position"] = *position;
    // Three cases: unset keeps the channel where it is, set but empty sends null to take it out of
    // its category, and set to 7 sends "7".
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

// The guild is held weakly because the guild itself owns its channels, and a strong pointer back
// would keep both alive forever. The id is stored beside it so that messages and snapshots can
// still name the guild once it is gone.
GuildChannel::GuildChannel(State* state, const GuildPtr& guild)
    : state_(state), guild_(guild), guild_id_(guild ? guild->id : 0) {}

// Offers each key of the payload to the field chain and ignores the result, so unknown keys are
// skipped. Fields the payload lacks keep their values, which lets a partial payload serve as an
// update.
void GuildChannel::update(const PayloadObject& d) {
    for (auto [key, value] : d) apply_field(key, value);
}

namespace {
// Reads the overwrite type in either form, as text ("member") or as a number (1). Anything else,
// null included, counts as a role.
OverwriteType overwrite_type(detail::JsonValue v) {
    if (auto text = detail::opt_view(v)) return *text == "member" ? OverwriteType::member : OverwriteType::role;
    if (auto n = detail::opt_integer<int>(v, "type", false); n && *n == 1)
        return OverwriteType::member;
    return OverwriteType::role;
}

// One overwrite of a permission_overwrites list, its keys read in one pass (the first of a
// repeated key counts). A missing or null allow or deny is no bits; a missing id is malformed.
ChannelOverwrite read_overwrite(detail::JsonObject o) {
    namespace dj = detail;
    // Values are collected first and interpreted after the loop, since the keys may come in any
    // order and the target needs both id and type.
    std::optional<dj::JsonValue> id_v, type_v, allow, deny;
    for (auto [key, value] : o) {
        if (dj::key_is(key, "id")) {
            if (!id_v) id_v = value;
        } else if (dj::key_is(key, "type")) {
            if (!type_v) type_v = value;
        } else if (dj::key_is(key, "allow")) {
            if (!allow) allow = value;
        } else if (dj::key_is(key, "deny")) {
            if (!deny) deny = value;
        }
    }
    OverwriteType t = type_v ? overwrite_type(*type_v) : OverwriteType::role;
    // A null is turned into an absent value here so that the conversion below takes its zero
    // branch and does not try to read bits from null.
    if (allow && dj::is_null(*allow)) allow.reset();
    if (deny && dj::is_null(*deny)) deny.reset();
    if (!id_v) dj::malformed("id", "missing");
    return ChannelOverwrite{
        OverwriteTarget(dj::snowflake_of(*id_v, "id"), t),
        PermissionOverwrite::from_pair(Permissions(allow ? dj::bits_value(*allow, "allow") : 0),
                                       Permissions(deny ? dj::bits_value(*deny, "deny") : 0))};
}
}  // namespace

// Keys are told apart by length first: a payload's keys mostly differ in it, and most of them
// pass through every level of a kind's field chain.
bool GuildChannel::apply_field(std::string_view key, const simdjson::dom::element& value) {
    namespace dj = detail;
    // Each case number must equal the length of the key tested under it, for example 8 for
    // "position"; with a wrong number the key would never match. Returning false tells the derived
    // class that the key is still unclaimed.
    switch (key.size()) {
        case 2:
            if (!dj::key_is(key, "id")) return false;
            // A null id leaves the current one in place, since the id is what the cache and the
            // request paths go by.
            if (!dj::is_null(value)) id = dj::snowflake_of(value, key);
            return true;
        case 4:
            if (dj::key_is(key, "name")) {
                dj::assign_text(name, value);
            } else if (dj::key_is(key, "type")) {
                type = static_cast<ChannelType>(dj::integer_or<int>(value, key));
            } else {
                // Other four-letter keys, such as "nsfw", must be turned down here so that the
                // derived kinds get to see them.
                return false;
            }
            return true;
        case 8:
            if (!dj::key_is(key, "position")) return false;
            position = dj::integer_or<int>(value, key);
            return true;
        case 9:
            if (!dj::key_is(key, "parent_id")) return false;
            parent_id = dj::opt_snowflake(value, key);
            return true;
        case 21:
            if (!dj::key_is(key, "permission_overwrites")) return false;
            // An array replaces the whole list and an empty array clears it. A value of another
            // type leaves the present overwrites untouched.
            if (auto list = dj::as_array(value)) {
                overwrites.clear();
                overwrites.reserve(list->size());
                for (dj::JsonValue item : *list) overwrites.push_back(read_overwrite(dj::JsonObject(item)));
            }
            return true;
        default:
            return false;
    }
}

// For callers that cannot go on without the guild: it throws where category() and the list methods
// return null or an empty result.
GuildPtr GuildChannel::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of channel {} is no longer cached", guild_id_, id));
    return g;
}

// Looks the parent up in the guild on each call, so a moved channel needs no pointer updated. The
// result is null with no parent, with the guild gone, with the parent not cached, or when the
// parent is not a category.
CategoryPtr GuildChannel::category() const {
    if (!parent_id) return nullptr;
    auto g = guild_.lock();
    if (!g) return nullptr;
    return std::dynamic_pointer_cast<CategoryChannel>(g->get_channel(*parent_id));
}

std::string GuildChannel::mention() const { return fmt::format("<#{}>", id); }

// The pointer leads into the overwrites vector, so it must not be kept past a change to that list,
// such as update() or set_permissions().
const ChannelOverwrite* GuildChannel::find_overwrite(Snowflake target_id) const {
    for (const auto& o : overwrites)
        if (o.target.id == target_id) return &o;
    return nullptr;
}

// Returns a copy, and an empty overwrite when the target has none, so callers need no null check.
// Changing the copy does not change the channel.
PermissionOverwrite GuildChannel::overwrites_for(Snowflake target_id) const {
    const auto* o = find_overwrite(target_id);
    return o ? o->overwrite : PermissionOverwrite();
}

// Compares with the category regardless of order. With one overwrite per target on both sides,
// equal sizes plus a match for each entry here mean the two lists hold the same set. A channel
// without a cached category is not synced.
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

// Computes what a member may do here, starting from the guild-wide permissions and narrowing by
// layers: the everyone overwrite, then the member's roles together, then the member's own
// overwrite. Later layers win over earlier ones, so their order must stay. Owner and
// administrators return early and skip overwrites and timeouts alike.
Permissions GuildChannel::permissions_for(const Member& member) const {
    auto g = guild_.lock();
    if (!g) return Permissions::none();
    if (g->owner_id == member.id) return Permissions::all();
    Permissions base = member.guild_permissions();
    if (base.administrator()) return Permissions::all();

    // Denied bits are cleared before allowed bits are set, so allow wins within one layer. With
    // base 0b0110, deny 0b0010 and allow 0b1000 the result is 0b1100.
    auto apply = [&](const PermissionOverwrite& o) {
        auto [allow, deny] = o.pair();
        base = Permissions((base.value & ~deny.value) | allow.value);
    };
    // The everyone role has the same id as the guild, which is why the guild id finds its
    // overwrite.
    if (const auto* everyone = find_overwrite(g->id)) apply(everyone->overwrite);
    // Role overwrites are summed before they are applied, so neither their order nor the role
    // order matters. If one role denies 0x800 and another allows it, the bit sits in both sums and
    // ends up allowed.
    std::uint64_t allow = 0, deny = 0;
    for (const auto& o : overwrites) {
        // The everyone overwrite was applied as its own layer above. Counting it again here would
        // let its allowed bits beat a denial from one of the member's roles.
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
        // The two kept bits are copied from the computed value, not granted: a member who could
        // not see the channel before the timeout still cannot, and then falls into the check
        // below.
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
bool apply_thread_host_setting(C& c, std::string_view key, detail::JsonValue v) {
    namespace dj = detail;
    // Runs after GuildChannel::apply_field has turned the key down. As there, each case number is
    // the length of its key, and false passes the key on to the calling class.
    switch (key.size()) {
        case 5:
            if (!dj::key_is(key, "topic")) return false;
            dj::assign_opt_text(c.topic, v);
            return true;
        case 4:
            if (!dj::key_is(key, "nsfw")) return false;
            c.nsfw = dj::bool_or(v);
            return true;
        case 19:
            if (!dj::key_is(key, "rate_limit_per_user")) return false;
            c.slowmode_delay = dj::integer_or<int>(v, key);
            return true;
        case 29:
            if (!dj::key_is(key, "default_auto_archive_duration")) return false;
            c.default_auto_archive_duration = dj::integer_or<int>(v, key, 1440);
            return true;
        case 34:
            if (!dj::key_is(key, "default_thread_rate_limit_per_user")) return false;
            // Stays optional, so a channel without this setting can be told apart from one where
            // it is 0.
            c.default_thread_slowmode_delay = dj::opt_integer<int>(v, key, false);
            return true;
        default:
            return false;
    }
}

// The guild's channels (or threads) that sit under `parent`, in the guild's order.
template <class Ptr>
std::vector<Ptr> children_of(const std::vector<Ptr>& all, Snowflake parent) {
    // Comparing with an empty parent_id gives false, so channels outside any parent are left out.
    std::vector<Ptr> out;
    for (const auto& c : all)
        if (c->parent_id == parent) out.push_back(c);
    return out;
}
}  // namespace

TextChannel::TextChannel(State* state, const GuildPtr& guild) : GuildChannel(state, guild) {}

// The first level that knows a key claims it and the rest are not asked, so a key handled in the
// base class would never reach a test added here.
bool TextChannel::apply_field(std::string_view key, const simdjson::dom::element& v) {
    if (GuildChannel::apply_field(key, v) || apply_thread_host_setting(*this, key, v)) return true;
    if (!detail::key_is(key, "last_message_id")) return false;
    last_message_id = detail::opt_snowflake(v, key);
    return true;
}

// Copies the channel as its own kind, which the edit paths use for the snapshot of the state
// before a change. The copy is a separate object that the guild does not hold.
ChannelPtr TextChannel::clone() const { return std::make_shared<TextChannel>(*this); }
// The cast is to a reference, so a channel of another kind throws std::bad_cast before any field
// is changed. Assigning in place keeps existing pointers to this channel valid.
void TextChannel::assign(const GuildChannel& other) { *this = dynamic_cast<const TextChannel&>(other); }

// The list is filtered from the guild's threads at each call, so it is a snapshot, and it is empty
// once the guild is gone.
std::vector<ThreadPtr> TextChannel::threads() const {
    auto g = guild_.lock();
    if (!g) return {};
    return children_of(g->threads(), id);
}

VoiceChannel::VoiceChannel(State* state, const GuildPtr& guild) : GuildChannel(state, guild) {}

// Slowmode and nsfw are read here again because voice channels do not go through the shared thread
// settings of text and forum channels.
bool VoiceChannel::apply_field(std::string_view key, const simdjson::dom::element& v) {
    namespace dj = detail;
    if (GuildChannel::apply_field(key, v)) return true;
    if (key == "bitrate") {
        bitrate = dj::integer_or<int>(v, key, 64000);
    } else if (key == "user_limit") {
        user_limit = dj::integer_or<int>(v, key);
    } else if (key == "rtc_region") {
        dj::assign_opt_text(rtc_region, v);
    } else if (key == "video_quality_mode") {
        video_quality_mode = dj::opt_integer<int>(v, key, false);
    } else if (key == "nsfw") {
        nsfw = dj::bool_or(v);
    } else if (key == "rate_limit_per_user") {
        slowmode_delay = dj::integer_or<int>(v, key);
    } else {
        return false;
    }
    return true;
}

ChannelPtr VoiceChannel::clone() const { return std::make_shared<VoiceChannel>(*this); }
// A StageChannel also passes this cast, as it derives from VoiceChannel; just its voice part is
// then copied.
void VoiceChannel::assign(const GuildChannel& other) { *this = dynamic_cast<const VoiceChannel&>(other); }

StageChannel::StageChannel(State* state, const GuildPtr& guild) : VoiceChannel(state, guild) {}

// Stage channels take the whole voice chain first and add the topic, which VoiceChannel leaves
// unclaimed.
bool StageChannel::apply_field(std::string_view key, const simdjson::dom::element& v) {
    if (VoiceChannel::apply_field(key, v)) return true;
    if (key != "topic") return false;
    detail::assign_opt_text(topic, v);
    return true;
}

ChannelPtr StageChannel::clone() const { return std::make_shared<StageChannel>(*this); }
void StageChannel::assign(const GuildChannel& other) { *this = dynamic_cast<const StageChannel&>(other); }

CategoryChannel::CategoryChannel(State* state, const GuildPtr& guild) : GuildChannel(state, guild) {}

bool CategoryChannel::apply_field(std::string_view key, const simdjson::dom::element& v) {
    if (GuildChannel::apply_field(key, v)) return true;
    if (key != "nsfw") return false;
    nsfw = detail::bool_or(v);
    return true;
}

ChannelPtr CategoryChannel::clone() const { return std::make_shared<CategoryChannel>(*this); }
void CategoryChannel::assign(const GuildChannel& other) { *this = dynamic_cast<const CategoryChannel&>(other); }

// Matches on parent_id, so a channel moved in the cache shows up under its new category at the
// next call.
std::vector<ChannelPtr> CategoryChannel::channels() const {
    auto g = guild_.lock();
    if (!g) return {};
    return children_of(g->channels(), id);
}

ForumChannel::ForumChannel(State* state, const GuildPtr& guild) : GuildChannel(state, guild) {}

bool ForumChannel::apply_field(std::string_view key, const simdjson::dom::element& v) {
    namespace dj = detail;
    if (GuildChannel::apply_field(key, v) || apply_thread_host_setting(*this, key, v)) return true;
    if (key == "available_tags") {
        // An array replaces all tags. Entries that are not objects are skipped, a tag without an
        // id gets 0, and a missing name or moderated flag keeps the default of ForumTag.
        if (auto tags = dj::as_array(v)) {
            available_tags.clear();
            for (dj::JsonValue item : *tags) {
                auto t = dj::as_object(item);
                if (!t) continue;
                ForumTag tag;
                tag.id = dj::opt_snowflake(*t, "id").value_or(0);
                if (auto f = dj::value_at(*t, "name")) tag.name = dj::text_or(*f);
                if (auto f = dj::value_at(*t, "moderated")) tag.moderated = dj::bool_or(*f);
                tag.emoji_id = dj::opt_snowflake(*t, "emoji_id");
                if (auto f = dj::value_at(*t, "emoji_name")) tag.emoji_name = dj::opt_text(*f);
                available_tags.push_back(std::move(tag));
            }
        }
    } else if (key == "default_reaction_emoji") {
        // The value is copied into its own json because a simdjson element is valid only as long
        // as the parse it came from.
        default_reaction_emoji = dj::is_null(v) ? std::nullopt : std::optional<json>(dj::to_json(v));
    } else if (key == "default_sort_order") {
        default_sort_order = dj::opt_integer<int>(v, key, false);
    } else if (key == "default_forum_layout") {
        default_layout = dj::integer_or<int>(v, key);
    } else {
        return false;
    }
    return true;
}

ChannelPtr ForumChannel::clone() const { return std::make_shared<ForumChannel>(*this); }
void ForumChannel::assign(const GuildChannel& other) { *this = dynamic_cast<const ForumChannel&>(other); }

// Takes the kind from the payload itself. A missing type becomes -1, which matches no known kind,
// so the result is null.
ChannelPtr make_channel(State* state, const GuildPtr& guild, const PayloadObject& data) {
    auto type_field = detail::value_at(data, "type");
    return make_channel(state, guild, data,
                        static_cast<ChannelType>(type_field ? detail::integer_or<int>(*type_field, "type", -1) : -1));
}

// Picks the class for the kind and then fills it from the payload. Several kinds share a class, so
// the type field, not the class, tells a news channel from a text channel.
ChannelPtr make_channel(State* state, const GuildPtr& guild, const PayloadObject& data, ChannelType type) {
    ChannelPtr ch;
    switch (type) {
        case ChannelType::text:
        case ChannelType::news:
        case ChannelType::directory:
            ch = std::make_shared<TextChannel>(state, guild);
            break;
        case ChannelType::voice:
            ch = std::make_shared<VoiceChannel>(state, guild);
            break;
        case ChannelType::stage_voice:
            ch = std::make_shared<StageChannel>(state, guild);
            break;
        case ChannelType::category:
            ch = std::make_shared<CategoryChannel>(state, guild);
            break;
        case ChannelType::forum:
        case ChannelType::media:
            ch = std::make_shared<ForumChannel>(state, guild);
            break;
        case ChannelType::news_thread:
        case ChannelType::public_thread:
        case ChannelType::private_thread:
            ch = std::make_shared<Thread>(state, guild);
            break;
        default:
            // An unknown kind gives null rather than an error, so callers must check the result.
            return nullptr;
    }
    // Filling happens on the finished object, not in a constructor, so that the keys reach the
    // field chain of its actual kind.
    ch->update(data);
    return ch;
}

// Sets the overwrite of one target, or removes it when none is given. The request goes first, so
// if it throws, the cached list stays as it was.
Async<void> GuildChannel::set_permissions(OverwriteTarget target, std::optional<PermissionOverwrite> overwrite,
                                          std::optional<std::string> reason) {
    // The coroutine holds just a raw this, so the shared pointer keeps the channel alive while the
    // request is pending, even if the cache drops it. Going through the weak pointer gives null
    // instead of throwing for a channel that no shared pointer owns.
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
    // The search comes after the await because the list may change while the coroutine is
    // suspended, which would invalidate an iterator found earlier. It also follows the snapshot,
    // which has to show the old list.
    auto it = std::find_if(overwrites.begin(), overwrites.end(),
                           [&](const ChannelOverwrite& o) { return o.target.id == target.id; });
    if (!overwrite) {
        // Removing an overwrite that is not in the list is no error.
        if (it != overwrites.end()) overwrites.erase(it);
    } else if (it != overwrites.end()) {
        it->overwrite = *overwrite;
        it->target.type = target.type;
    } else {
        overwrites.push_back(ChannelOverwrite{target, *overwrite});
    }
}

// Sends the changed fields and then applies the channel Discord answers with, not the values asked
// for, so the cache shows what the server accepted.
Async<void> GuildChannel::edit(ChannelEdit e) {
    auto keep = weak_from_this().lock();
    json body = e.to_json();
    // The answer has to stay in scope until update() is done, as the object read from it is a view
    // into its parse.
    auto answer = detail::read_answer(*state_, co_await state_->rest.patch(fmt::format("/channels/{}", id), body, e.reason));
    // An answer without an id is not taken as a channel and leaves the cache alone. The snapshot
    // below is taken before update(), and just when the guild's cached channel is this very
    // object, so editing a detached copy records nothing.
    if (auto o = answer.object(); o && detail::value_at(*o, "id")) {
        if (auto g = guild_.lock(); g && g->get_channel_or_thread(id).get() == this)
            state_->remember_before(Kind::channel, guild_id_, id, clone());
        update(*o);
    }
}

Async<void> GuildChannel::delete_(std::optional<std::string> reason) {
    // Needed here above all: removing the channel from the guild may release the last other
    // pointer to it while this method is still running.
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/channels/{}", id), reason);
    if (auto g = guild_.lock(); g && g->get_channel_or_thread(id)) {
        // The channel is handed over before it is removed, as the lookup would find nothing
        // afterwards.
        state_->remember_gone(Kind::channel, guild_id_, id, g->get_channel_or_thread(id));
        g->remove_channel(id);
    }
}

// Reads the guild's channel list, stores each channel it can build and drops cached ones that were
// not listed. The returned vector follows the order of the answer.
Async<std::vector<ChannelPtr>> Guild::fetch_channels() {
    auto keep = weak_from_this().lock();
    auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/channels", id)));
    std::vector<ChannelPtr> out;
    std::set<Snowflake> seen;
    if (auto list = answer.array())
    for (detail::JsonValue c : *list)
        if (auto ch = store_channel(detail::JsonObject(c))) {
            out.push_back(ch);
            seen.insert(ch->id);
        }
    // Stale ids are gathered first and erased in a second loop, because erasing an entry during
    // the walk over the map would invalidate the iterator in use.
    std::vector<Snowflake> stale;
    for (const auto& [cid, c] : channels_)
        if (!seen.count(cid)) stale.push_back(cid);
    for (Snowflake cid : stale) channels_.erase(cid);
    co_return out;
}

// Shared body of the create methods. It sends the set options, stores the answered channel in the
// guild's cache and returns it as T. The type argument and T must fit together, or the cast at the
// end fails.
template <class T>
Async<std::shared_ptr<T>> Guild::create_channel_of(ChannelType type, ChannelCreate a) {
    auto keep = weak_from_this().lock();
    json body = {{"name", a.name}, {"type", static_cast<int>(type)}};
    // Nested optionals work as in ChannelEdit: unset leaves the key out, set but empty sends null.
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
    auto answer = detail::read_answer(*state_, co_await state_->rest.post(fmt::format("/guilds/{}/channels", id), body, a.reason));
    auto o = answer.object();
    if (!o) throw MalformedPayload("Discord answered a channel creation without the channel");
    // The channel is stored before its kind is checked, so it stays cached even when the check
    // throws. A news channel still passes as a TextChannel, since both kinds use that class.
    auto ch = std::dynamic_pointer_cast<T>(store_channel(*o));
    if (!ch) throw std::runtime_error(fmt::format("Discord answered a channel creation with another kind"));
    co_return ch;
}

// The options are taken by value and moved on, so they live in the coroutine's own frame and do
// not depend on the caller's object while the request runs.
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

// Moves several channels with a single request. The positions are taken by value because they are
// read again after the await, when a caller's list could be gone.
Async<void> Guild::edit_channel_positions(std::vector<ChannelPosition> positions, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = json::array();
    for (const auto& p : positions) {
        // An entry with just an id changes nothing; position, parent and permission lock are added
        // if set. A set but empty parent sends null, which takes the channel out of its category.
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
            // The snapshot precedes the two assignments so that it holds the old position and
            // parent. Channels that are not cached are skipped.
            state_->remember_before(Kind::channel, id, p.id, ch->clone());
            if (p.position) ch->position = *p.position;
            if (p.parent_id) ch->parent_id = *p.parent_id;
        }
}

}  // namespace host
