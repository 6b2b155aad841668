// Building and updating the cached models from Discord payloads; cache reads.
#include "host/models.hpp"

#include "host/clock.hpp"
#include "host/models/json_util.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

namespace host {

using namespace detail;

std::string Object::to_string() const { return fmt::format("Object(id={})", id); }

// ---------------------------------------------------------------- State

State::State(Executor executor, Clock& clock, RestClient& rest, std::string cdn_base)
    : executor(std::move(executor)),
      clock(clock),
      rest(rest),
      cdn_base(std::move(cdn_base)),
      views(std::make_shared<ViewStore>(this->executor, clock)) {
    while (!this->cdn_base.empty() && this->cdn_base.back() == '/') this->cdn_base.pop_back();
}

GuildPtr State::get_guild(Snowflake id) const {
    auto it = guilds.find(id);
    return it == guilds.end() ? nullptr : it->second;
}

UserPtr State::get_user(Snowflake id) const {
    auto it = users.find(id);
    return it == users.end() ? nullptr : it->second;
}

// Finds or creates the one shared User for an id and updates it in place, so pointers handed out
// earlier see the new fields. A payload without "id" throws at data.at, before anything is
// changed.
UserPtr State::store_user(const json& data) {
    Snowflake id = to_snowflake(data.at("id"));
    // The bot's own user is checked first, so its payloads refresh self_user and no second object
    // for the same id is added to the users map here.
    if (self_user && self_user->id == id) {
        self_user->update_user(data);
        return self_user;
    }
    auto it = users.find(id);
    if (it != users.end()) {
        it->second->update_user(data);
        return it->second;
    }
    // The new User keeps the State pointer it is given, so this State has to outlive the models it
    // creates.
    auto user = std::make_shared<User>(this, data);
    users.emplace(id, user);
    return user;
}

// Picks the richest object for an author: the cached Member, else a Member built from the partial
// payload, else a plain User. Message and Interaction both go through here, so their author or
// user may be a Member at run time.
UserPtr State::resolve_author(const GuildPtr& guild, const json& user, const json* member) {
    Snowflake id = to_snowflake(user.at("id"));
    if (guild) {
        if (auto cached = guild->get_member(id)) {
            cached->update_user(user);
            return cached;
        }
        if (member && member->is_object()) {
            // The member object is expected beside the user, not around it, while Member::update
            // reads the user fields from a nested "user" key. The two are therefore joined in a
            // copy, which leaves the caller's payload untouched.
            json copy = *member;
            copy["user"] = user;
            store_user(user);
            // This Member is not added to the guild's member map; only Guild::store_member does
            // that. It lives as long as the message or interaction that holds it, while the user
            // cache was refreshed just above.
            return std::make_shared<Member>(this, guild, copy);
        }
    }
    return store_user(user);
}

// There is no global channel index, so this asks each guild in turn and its cost grows with the
// number of guilds. Channels that belong to no cached guild give null.
ChannelPtr State::find_channel(Snowflake id) const {
    for (const auto& [gid, guild] : guilds)
        if (auto ch = guild->get_channel_or_thread(id)) return ch;
    return nullptr;
}

MessagePtr State::make_message(const json& data) { return std::make_shared<Message>(this, data); }

namespace {
// A gateway event normally follows its REST answer within moments; older leftovers are stale.
constexpr double kPendingLife = 30.0;
constexpr std::size_t kPendingCap = 512;
}  // namespace

// Queues a snapshot of an object taken before a change, so that a later take_before with the same
// kind, scope and id can pair it with the matching event. Several edits of one object may be
// waiting at once, hence a queue per key.
void State::remember_before(Kind kind, Snowflake scope, Snowflake id, ObjectPtr snapshot) {
    auto& queue = before_[Key{kind, scope, id}];
    queue.emplace_back(clock.monotonic(), std::move(snapshot));
    // At most eight snapshots wait per key. A ninth pushes out the oldest, so after ten quick
    // edits only the last eight can still be matched.
    if (queue.size() > 8) queue.pop_front();
}

// Returns the oldest snapshot that is still fresh, or null. Oldest first matters: with edits A
// then B pending, the first event gets the state before A and the second the state before B.
ObjectPtr State::take_before(Kind kind, Snowflake scope, Snowflake id) {
    auto it = before_.find(Key{kind, scope, id});
    if (it == before_.end()) return nullptr;
    auto& queue = it->second;
    // Entries are queued in time order on a monotonic clock, so dropping from the front until one
    // is young enough removes every stale entry. An entry exactly 30 seconds old is still kept.
    double now = clock.monotonic();
    while (!queue.empty() && now - queue.front().first > kPendingLife) queue.pop_front();
    ObjectPtr out;
    if (!queue.empty()) {
        out = std::move(queue.front().second);
        queue.pop_front();
    }
    // Empty queues are erased so that a key does not stay in the map once its snapshots are used
    // up or expired. The queue reference is dead after this line.
    if (queue.empty()) before_.erase(it);
    return out;
}

// Keeps the last state of a deleted object for take_gone. Unlike remember_before there is one slot
// per key, so a second deletion of the same key replaces the first.
void State::remember_gone(Kind kind, Snowflake scope, Snowflake id, ObjectPtr last) {
    double now = clock.monotonic();
    // The sweep for stale entries runs only when the map has reached its cap, which keeps the
    // usual insert cheap. If 512 entries are all still fresh, the next check empties the map, so
    // memory stays bounded at the price of losing pending matches.
    if (gone_.size() >= kPendingCap)
        std::erase_if(gone_, [now](const auto& item) { return now - item.second.first > kPendingLife; });
    if (gone_.size() >= kPendingCap) gone_.clear();
    gone_[Key{kind, scope, id}] = {now, std::move(last)};
}

// Hands the stored object over once: the entry is erased, so a second call with the same key
// returns null. A null result can also mean that an object was stored as null, so it does not
// prove the key was absent.
ObjectPtr State::take_gone(Kind kind, Snowflake scope, Snowflake id) {
    auto it = gone_.find(Key{kind, scope, id});
    if (it == gone_.end()) return nullptr;
    ObjectPtr out = std::move(it->second.second);
    gone_.erase(it);
    return out;
}

// ---------------------------------------------------------------- User / Member

json MessageSend::to_json() const {
    // Only fields that were set reach the body; an unset option leaves its key out altogether
    // instead of sending null. MessageEdit::to_json differs, because there null carries a meaning.
    json body = json::object();
    if (content) body["content"] = *content;
    json list = json::array();
    // The single embed and the list are merged, with the single one first. One embed plus a list
    // of two yields three entries in that order.
    if (embed) list.push_back(embed->to_json());
    for (const auto& e : embeds) list.push_back(e.to_json());
    if (!list.empty()) body["embeds"] = std::move(list);
    if (tts) body["tts"] = true;
    if (reply_to) body["message_reference"] = {{"message_id", id_text(*reply_to)}};
    if (allowed_mentions) body["allowed_mentions"] = *allowed_mentions;
    // Explicit components win over a view; when both are set the view is not rendered at all.
    if (components)
        body["components"] = *components;
    else if (view)
        body["components"] = view->to_components();
    return body;
}

User::User(State* state, const json& data) : state_(state) { update_user(data); }

// Merges a payload that may be partial: a key that is absent leaves its field as it was, while a
// key that is present overwrites it. This is what lets a small update be applied to a full cached
// user without wiping the rest.
void User::update_user(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("username")) name = str_of(d, "username");
    if (d.contains("global_name")) global_name = opt_str(d, "global_name");
    if (d.contains("discriminator")) discriminator = str_of(d, "discriminator", "0");
    if (d.contains("avatar")) avatar_hash = opt_str(d, "avatar");
    if (d.contains("bot")) bot = bool_of(d, "bot");
    if (d.contains("system")) system = bool_of(d, "system");
}

std::optional<Asset> User::avatar() const {
    if (!avatar_hash) return std::nullopt;
    // The hash itself says whether the image moves: "a_12ab" starts with "a_" and gives a gif,
    // "12ab" gives a png. rfind with position 0 tests only the start of the string.
    bool animated = avatar_hash->rfind("a_", 0) == 0;
    return Asset(fmt::format("{}/avatars/{}/{}.{}", state_ ? state_->cdn_base : std::string(), id, *avatar_hash,
                             animated ? "gif" : "png"),
                 *avatar_hash, animated);
}

// Computes which stock avatar a user without an image gets. Accounts with no discriminator, or
// "0", use the id: 33554432 >> 22 is 8, and 8 % 6 is 2. Others use the discriminator: "1234" gives
// 1234 % 5, which is 4.
Asset User::default_avatar() const {
    unsigned index = 0;
    if (discriminator.empty() || discriminator == "0")
        index = static_cast<unsigned>((id >> 22) % 6);
    else
        index = static_cast<unsigned>(std::stoul(discriminator) % 5);
    return Asset(fmt::format("{}/embed/avatars/{}.png", state_ ? state_->cdn_base : std::string(), index),
                 std::to_string(index), false);
}

Asset User::display_avatar() const {
    if (auto a = avatar()) return *a;
    return default_avatar();
}

std::string User::display_name() const { return global_name.value_or(name); }
std::string User::mention() const { return fmt::format("<@{}>", id); }

// Accounts without a discriminator print as the bare name; the rest print in the older form, such
// as name#1234.
std::string User::to_string() const {
    if (discriminator.empty() || discriminator == "0") return name;
    return name + "#" + discriminator;
}

// The guild is kept both as a weak reference and as a plain id. The weak reference avoids an
// ownership cycle with the guild's member map, and the id still serves has_role and error texts
// after the guild is gone. A null guild gives id 0.
Member::Member(State* state, const GuildPtr& guild, const json& data)
    : User(state), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update(data);
}

void Member::update(const json& d) {
    // The nested user object updates the inherited User fields. Keys at the top level belong to
    // the member, so "avatar" here is the guild avatar and must not be mixed with user.avatar.
    if (const json* u = field(d, "user")) update_user(*u);
    if (d.contains("nick")) nick = opt_str(d, "nick");
    if (const json* r = field(d, "roles")) {
        // A role list in the payload is the full new list, not a change to the old one, so the old
        // ids are cleared first. A payload without roles leaves them alone.
        role_ids.clear();
        for (const auto& v : *r) role_ids.push_back(to_snowflake(v));
    }
    if (d.contains("joined_at")) joined_at = opt_time(d, "joined_at");
    if (d.contains("premium_since")) premium_since = opt_time(d, "premium_since");
    if (d.contains("communication_disabled_until"))
        communication_disabled_until = opt_time(d, "communication_disabled_until");
    if (d.contains("avatar")) guild_avatar_hash = opt_str(d, "avatar");
    if (d.contains("pending")) pending = bool_of(d, "pending");
}

// Throws MissingObject instead of returning null, so callers can use the result without a check.
// Code that must tolerate a dropped guild locks guild_ itself, as roles() and guild_permissions()
// do.
GuildPtr Member::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of member {} is no longer cached", guild_id_, id));
    return g;
}

// Resolves the stored ids against the guild's cache on each call, so role edits show up at once.
// Ids without a cached role are skipped, and the list is empty when the guild is gone.
std::vector<RolePtr> Member::roles() const {
    std::vector<RolePtr> out;
    auto g = guild_.lock();
    if (!g) return out;
    // The default role is added by hand because it is held implicitly. The loop below skips it, so
    // it appears once even if the payload happened to list it.
    if (auto def = g->default_role()) out.push_back(def);
    for (Snowflake rid : role_ids)
        if (auto r = g->get_role(rid); r && !r->is_default()) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const RolePtr& a, const RolePtr& b) { return *a < *b; });
    return out;
}

// roles() sorts in ascending order, which makes the last element the highest role. An empty list
// means the guild or all of its relevant roles are not cached, and back() on it would be
// undefined, hence the throw.
RolePtr Member::top_role() const {
    auto list = roles();
    if (list.empty()) throw MissingObject(fmt::format("member {} has no cached roles", id));
    return list.back();
}

// A guild's default role shares the guild's id, so that id always counts as held. The test looks
// only at stored ids and does not ask whether the role is still cached; Guild::remove_role keeps
// the two in step.
bool Member::has_role(Snowflake role_id) const {
    return role_id == guild_id_ || std::find(role_ids.begin(), role_ids.end(), role_id) != role_ids.end();
}

// Guild-wide rights before any channel overwrite: the owner has everything, others get the union
// of their roles. With roles worth 1, 2 and 2 the result is 3. GuildChannel::permissions_for
// starts from this value.
Permissions Member::guild_permissions() const {
    auto g = guild_.lock();
    if (!g) return Permissions::none();
    if (g->owner_id == id) return Permissions::all();
    Permissions p;
    for (const auto& r : roles()) p = p | r->permissions;
    // Administrator is tested on the union, since any single role may grant it, and it widens the
    // result to every permission.
    if (p.administrator()) return Permissions::all();
    return p;
}

std::string Member::display_name() const {
    if (nick) return *nick;
    return User::display_name();
}

// The avatar set for this guild comes first, and its path contains both the guild and the user id.
// Without one the user's own avatar is used, and after that the stock one.
Asset Member::display_avatar() const {
    if (guild_avatar_hash) {
        bool animated = guild_avatar_hash->rfind("a_", 0) == 0;
        return Asset(fmt::format("{}/guilds/{}/users/{}/avatars/{}.{}", state_ ? state_->cdn_base : std::string(),
                                 guild_id_, id, *guild_avatar_hash, animated ? "gif" : "png"),
                     *guild_avatar_hash, animated);
    }
    return User::display_avatar();
}

// A timeout is an end time that may already lie in the past, so a stored value alone does not mean
// the member is timed out. At the exact end moment the timeout counts as over.
bool Member::is_timed_out(TimePoint now) const {
    return communication_disabled_until && *communication_disabled_until > now;
}

// ---------------------------------------------------------------- Role

Role::Role(State* state, const GuildPtr& guild, const json& data)
    : state_(state), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update(data);
}

// Follows the same merge rule as the other models: absent keys keep their old value. Role objects
// are shared by pointer, so an update here changes the permissions computed for every member who
// has the role.
void Role::update(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("name")) name = str_of(d, "name");
    if (d.contains("color")) color = Color(static_cast<std::uint32_t>(int_of(d, "color")));
    if (d.contains("hoist")) hoist = bool_of(d, "hoist");
    if (d.contains("position")) position = static_cast<int>(int_of(d, "position"));
    if (d.contains("permissions")) permissions = Permissions(bits_of(d, "permissions"));
    if (d.contains("managed")) managed = bool_of(d, "managed");
    if (d.contains("mentionable")) mentionable = bool_of(d, "mentionable");
    if (d.contains("icon")) icon_hash = opt_str(d, "icon");
    if (d.contains("unicode_emoji")) unicode_emoji = opt_str(d, "unicode_emoji");
    if (d.contains("tags")) {
        const json& t = d["tags"];
        // A present "tags" key replaces the tag fields together, so an id missing from the new
        // tags is read afresh and not carried over from the old ones.
        bot_id = opt_snowflake(t, "bot_id");
        integration_id = opt_snowflake(t, "integration_id");
        // Discord marks boolean tags by the key's presence with a null value.
        premium_subscriber = t.is_object() && t.contains("premium_subscriber");
    }
}

GuildPtr Role::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of role {} is no longer cached", guild_id_, id));
    return g;
}

std::optional<Asset> Role::icon() const {
    if (!icon_hash) return std::nullopt;
    return Asset(fmt::format("{}/role-icons/{}/{}.png", state_->cdn_base, id, *icon_hash), *icon_hash, false);
}

// The default role has its own spelling, since the usual role form with an id is not how it is
// mentioned.
std::string Role::mention() const {
    if (is_default()) return "@everyone";
    return fmt::format("<@&{}>", id);
}

// ---------------------------------------------------------------- Channels

OverwriteTarget::OverwriteTarget(const Role& role) : id(role.id), type(OverwriteType::role) {}
OverwriteTarget::OverwriteTarget(const Member& member) : id(member.id), type(OverwriteType::member) {}
// The pointer forms dereference at once, so they need a non-null role or member. Only the id and
// the kind are kept, not the object.
OverwriteTarget::OverwriteTarget(const RolePtr& role) : OverwriteTarget(*role) {}
OverwriteTarget::OverwriteTarget(const MemberPtr& member) : OverwriteTarget(*member) {}

// A custom emoji is written in Discord's markup, with the letter a in front when it is animated
// and an underscore standing in for a missing name. With no id, or id 0, the name is itself the
// emoji and is returned as it is, possibly empty.
std::optional<std::string> ForumTag::emoji_text() const {
    if (emoji_id && *emoji_id != 0)
        return fmt::format("<{}:{}:{}>", emoji_animated ? "a" : "", emoji_name.value_or("_"), *emoji_id);
    return emoji_name;
}

json overwrites_json(const Overwrites& list) {
    json out = json::array();
    for (const auto& o : list) {
        auto [allow, deny] = o.overwrite.pair();
        // Ids and permission bits go out as decimal strings, because a JSON number may lose
        // precision above 53 bits in some readers.
        out.push_back({{"id", id_text(o.target.id)},
                       {"type", static_cast<int>(o.target.type)},
                       {"allow", std::to_string(allow.value)},
                       {"deny", std::to_string(deny.value)}});
    }
    return out;
}

// Builds a partial update: a field that was not set is left out, which asks for no change.
json ChannelEdit::to_json() const {
    json b = json::object();
    if (name) b["name"] = *name;
    // Topic, category and region are optionals inside optionals. The outer one says whether to
    // touch the field, the inner one whether it gets a value or null. An empty outer topic is
    // omitted, an outer with an empty inner sends null and clears it.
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

// Holds the merge shared by all channel kinds. The subclass update methods call it first and then
// read their own keys; it is not virtual, so the base constructor can run it before the subclass
// part exists.
void GuildChannel::update_common(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("name")) name = str_of(d, "name");
    if (d.contains("type")) type = static_cast<ChannelType>(int_of(d, "type"));
    if (d.contains("position")) position = static_cast<int>(int_of(d, "position"));
    if (d.contains("parent_id")) parent_id = opt_snowflake(d, "parent_id");
    if (const json* list = field(d, "permission_overwrites")) {
        // Overwrites are replaced as a whole, so one that was deleted on the server disappears
        // here too. This also invalidates pointers returned earlier by find_overwrite.
        overwrites.clear();
        for (const auto& o : *list) {
            OverwriteType t = OverwriteType::role;
            // The conditional yields a temporary value, and binding it to a const reference keeps
            // it alive to the end of the loop body. A missing type is read as 0 and so as a role
            // overwrite; both 1 and "member" select a member.
            const json& tj = o.contains("type") ? o["type"] : json(0);
            if ((tj.is_number() && tj.get<int>() == 1) || (tj.is_string() && tj.get<std::string>() == "member"))
                t = OverwriteType::member;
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

// Null covers several cases alike: no parent, a guild no longer cached, a parent not in the cache,
// and a parent that is not a category. The last applies to threads, whose parent is an ordinary
// channel.
CategoryPtr GuildChannel::category() const {
    if (!parent_id) return nullptr;
    auto g = guild_.lock();
    if (!g) return nullptr;
    return std::dynamic_pointer_cast<CategoryChannel>(g->get_channel(*parent_id));
}

std::string GuildChannel::mention() const { return fmt::format("<#{}>", id); }

// The pointer leads into the overwrites vector, so it must not be kept across an update of the
// channel. The search compares ids only and ignores whether the target is a role or a member.
const ChannelOverwrite* GuildChannel::find_overwrite(Snowflake target_id) const {
    for (const auto& o : overwrites)
        if (o.target.id == target_id) return &o;
    return nullptr;
}

// Gives an empty overwrite when there is none for the target, so callers can edit the result
// without a null check. It is a copy; changing it does not change the channel.
PermissionOverwrite GuildChannel::overwrites_for(Snowflake target_id) const {
    const auto* o = find_overwrite(target_id);
    return o ? o->overwrite : PermissionOverwrite();
}

// Compares with the parent category regardless of order. The size check comes first because the
// loop only proves that each entry here exists there; without it, extra entries in the category
// would go unnoticed. A channel without a category counts as not synced.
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

// Works out the effective rights in Discord's fixed order: guild-wide rights, the default role's
// overwrite, all other role overwrites together, then the member's own. Each later step can undo
// an earlier one, so the order decides the result. Owners and administrators return early and are
// touched by neither overwrites nor timeouts.
Permissions GuildChannel::permissions_for(const Member& member) const {
    auto g = guild_.lock();
    if (!g) return Permissions::none();
    if (g->owner_id == member.id) return Permissions::all();
    Permissions base = member.guild_permissions();
    if (base.administrator()) return Permissions::all();

    auto apply = [&](const PermissionOverwrite& o) {
        auto [allow, deny] = o.pair();
        // Deny is cleared before allow is added, so allow wins where both name a bit. With base 6,
        // deny 2 and allow 8 the result is (6 & ~2) | 8, which is 12.
        base = Permissions((base.value & ~deny.value) | allow.value);
    };
    if (const auto* everyone = find_overwrite(g->id)) apply(everyone->overwrite);
    // Role overwrites are collected first and applied in one go, which makes the result
    // independent of their order. If one role denies bit 4 and another allows it, the member keeps
    // it, whichever comes first in the list.
    std::uint64_t allow = 0, deny = 0;
    for (const auto& o : overwrites) {
        // The default role's overwrite was applied above. Counting it again here would let its
        // deny override nothing but its allow override the denies of specific roles.
        if (o.target.type != OverwriteType::role || o.target.id == g->id) continue;
        if (!member.has_role(o.target.id)) continue;
        auto [a, d] = o.overwrite.pair();
        allow |= a.value;
        deny |= d.value;
    }
    base = Permissions((base.value & ~deny) | allow);
    // The member's own overwrite comes last and so has the final word over every role.
    for (const auto& o : overwrites)
        if (o.target.type == OverwriteType::member && o.target.id == member.id) apply(o.overwrite);

    // A timed-out member can only look.
    if (member.is_timed_out(state_->clock.now())) {
        Permissions keep;
        // Starts from an empty set and carries over just these two rights, and only if the member
        // had them so far. A timeout can therefore never grant anything.
        keep.view_channel(base.view_channel()).read_message_history(base.read_message_history());
        base = keep;
    }
    // Without seeing the channel nothing else applies; without sending, nothing that rides on a send.
    if (!base.view_channel()) return Permissions::none();
    // These four rights are useless without the right to send, so they are dropped to keep the
    // result from promising actions that cannot happen.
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
    if (d.contains("rate_limit_per_user")) c.slowmode_delay = static_cast<int>(int_of(d, "rate_limit_per_user"));
    if (d.contains("default_auto_archive_duration"))
        c.default_auto_archive_duration = static_cast<int>(int_of(d, "default_auto_archive_duration", 1440));
    if (d.contains("default_thread_rate_limit_per_user"))
        c.default_thread_slowmode_delay = opt_int(d, "default_thread_rate_limit_per_user");
}

// The guild's channels (or threads) that sit under `parent`, in the guild's order.
template <class Ptr>
std::vector<Ptr> children_of(const std::vector<Ptr>& all, Snowflake parent) {
    // parent_id is optional, and an empty optional never equals an id, so channels without a
    // parent are left out. The order of the input is kept, which gives the callers a sorted list
    // when they pass one.
    std::vector<Ptr> out;
    for (const auto& c : all)
        if (c->parent_id == parent) out.push_back(c);
    return out;
}
}  // namespace

TextChannel::TextChannel(State* state, const GuildPtr& guild, const json& data) : GuildChannel(state, guild, data) {
    // The base constructor has read the common fields, but it could not fill the fields of this
    // class, which did not exist yet. The qualified call names the version to run, since virtual
    // dispatch does not reach further subclasses from a constructor. The common fields are simply
    // read twice.
    TextChannel::update(data);
}

void TextChannel::update(const json& d) {
    update_common(d);
    update_thread_host_settings(*this, d);
    if (d.contains("last_message_id")) last_message_id = opt_snowflake(d, "last_message_id");
}

// Each subclass builds its own type here, so a copy made through a base pointer keeps the subclass
// fields and is not cut down to a GuildChannel.
ChannelPtr TextChannel::clone() const { return std::make_shared<TextChannel>(*this); }

// Threads are stored in the guild, not in the channel, so this filters the guild's list by parent
// on each call. Without a cached guild the result is empty.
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
    if (d.contains("bitrate")) bitrate = static_cast<int>(int_of(d, "bitrate", 64000));
    if (d.contains("user_limit")) user_limit = static_cast<int>(int_of(d, "user_limit"));
    if (d.contains("rtc_region")) rtc_region = opt_str(d, "rtc_region");
    if (d.contains("video_quality_mode")) video_quality_mode = opt_int(d, "video_quality_mode");
    if (d.contains("nsfw")) nsfw = bool_of(d, "nsfw");
    if (d.contains("rate_limit_per_user")) slowmode_delay = static_cast<int>(int_of(d, "rate_limit_per_user"));
}

ChannelPtr VoiceChannel::clone() const { return std::make_shared<VoiceChannel>(*this); }

StageChannel::StageChannel(State* state, const GuildPtr& guild, const json& data)
    : VoiceChannel(state, guild, data) {
    StageChannel::update(data);
}

// A stage is a voice channel with a topic, so the voice part is updated through its own method and
// only the topic is added.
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

// Guild::channels() is already sorted by position, and the filter keeps that order.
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
        // The list of tags is replaced as a whole. A tag without an id gets 0, which keeps the
        // field a plain number.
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
    // Contains and field are both needed: a missing key keeps the old emoji, while a key that is
    // present but for which field finds no value clears it.
    if (d.contains("default_reaction_emoji")) {
        const json* e = field(d, "default_reaction_emoji");
        default_reaction_emoji = e ? std::optional<json>(*e) : std::nullopt;
    }
    if (d.contains("default_sort_order")) default_sort_order = opt_int(d, "default_sort_order");
    if (d.contains("default_forum_layout")) default_layout = static_cast<int>(int_of(d, "default_forum_layout"));
}

ChannelPtr ForumChannel::clone() const { return std::make_shared<ForumChannel>(*this); }

Thread::Thread(State* state, const GuildPtr& guild, const json& data) : GuildChannel(state, guild, data) {
    Thread::update(data);
}

void Thread::update(const json& d) {
    update_common(d);
    if (d.contains("owner_id")) owner_id = opt_snowflake(d, "owner_id");
    if (d.contains("rate_limit_per_user")) slowmode_delay = static_cast<int>(int_of(d, "rate_limit_per_user"));
    if (d.contains("message_count")) message_count = static_cast<int>(int_of(d, "message_count"));
    if (d.contains("member_count")) member_count = static_cast<int>(int_of(d, "member_count"));
    if (const json* m = field(d, "thread_metadata")) {
        // The current value is passed as the default, so a metadata object that carries only some
        // keys changes just those and leaves the other settings alone.
        archived = bool_of(*m, "archived", archived);
        locked = bool_of(*m, "locked", locked);
        invitable = bool_of(*m, "invitable", invitable);
        auto_archive_duration = static_cast<int>(int_of(*m, "auto_archive_duration", auto_archive_duration));
        if (m->contains("archive_timestamp")) archive_timestamp = opt_time(*m, "archive_timestamp");
    }
}

ChannelPtr Thread::clone() const { return std::make_shared<Thread>(*this); }

ChannelPtr Thread::parent() const {
    auto g = guild_.lock();
    if (!g || !parent_id) return nullptr;
    return g->get_channel(*parent_id);
}

// Threads have no overwrites of their own to judge by, so the parent channel's answer is used. If
// the parent is not cached, the calculation falls back to the thread's own data.
Permissions Thread::permissions_for(const Member& member) const {
    auto p = parent();
    if (!p) return GuildChannel::permissions_for(member);
    return p->permissions_for(member);
}

// Chooses the class for a channel payload. A missing type is read as -1 and, like any type not
// listed, gives null, so callers must check the result as Guild::store_channel does.
ChannelPtr make_channel(State* state, const GuildPtr& guild, const json& data) {
    switch (static_cast<ChannelType>(int_of(data, "type", -1))) {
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

// ---------------------------------------------------------------- Message

Message::Message(State* state, const json& data) : state_(state) { update(data); }

json MessageEdit::to_json() const {
    json body = json::object();
    // An unset content is left out and stays unchanged, while a set but empty inner value sends
    // null and removes the text.
    if (content) body["content"] = *content ? json(**content) : json(nullptr);
    if (embeds) {
        // Here an empty list is sent on purpose: it removes all embeds. MessageSend leaves the key
        // out in that case, as a new message has none to remove.
        json list = json::array();
        for (const auto& em : *embeds) list.push_back(em.to_json());
        body["embeds"] = std::move(list);
    }
    if (components)
        body["components"] = *components;
    else if (view)
        body["components"] = *view ? (*view)->to_components() : json::array();
    return body;
}

// Applies a full or partial message payload. The order matters: the channel id is needed to find
// the guild, the guild to resolve author, mentions and roles, and the webhook id to decide how the
// author is read.
void Message::update(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (const json* f = field(d, "channel_id")) channel_id = to_snowflake(*f);
    if (d.contains("guild_id")) guild_id = opt_snowflake(d, "guild_id");
    // Payloads do not always name the guild, so it is derived from the cached channel. It stays
    // empty for a direct message or an unknown channel, and authors are then plain users.
    if (!guild_id) {
        if (auto ch = state_->find_channel(channel_id)) guild_id = ch->guild_id();
    }
    GuildPtr g = guild_id ? state_->get_guild(*guild_id) : nullptr;
    if (d.contains("type")) type = static_cast<int>(int_of(d, "type"));
    if (d.contains("webhook_id")) webhook_id = opt_snowflake(d, "webhook_id");
    if (const json* a = field(d, "author")) {
        if (webhook_id) {
            // Webhook posts are not accounts; they never enter the user cache.
            author = std::make_shared<User>(state_, *a);
        } else {
            const json* member = field(d, "member");
            author = state_->resolve_author(g, *a, member);
        }
    }
    if (d.contains("content")) content = str_of(d, "content");
    if (d.contains("edited_timestamp")) edited_at = opt_time(d, "edited_timestamp");
    if (d.contains("tts")) tts = bool_of(d, "tts");
    if (d.contains("pinned")) pinned = bool_of(d, "pinned");
    if (d.contains("mention_everyone")) mention_everyone = bool_of(d, "mention_everyone");
    if (const json* list = field(d, "mentions")) {
        mentions.clear();
        for (const auto& u : *list) {
            // Each mentioned user may carry its member data nested inside, so the member is looked
            // up in the user object here and not in the message.
            const json* member = field(u, "member");
            mentions.push_back(state_->resolve_author(g, u, member));
        }
    }
    if (const json* list = field(d, "mention_roles")) {
        // Roles arrive as bare ids and can only be resolved through the guild. Without a cached
        // guild, or for an unknown role, they are left out, so this list may be shorter than the
        // one in the payload.
        role_mentions.clear();
        if (g)
            for (const auto& r : *list)
                if (auto role = g->get_role(to_snowflake(r))) role_mentions.push_back(role);
    }
    if (const json* list = field(d, "attachments")) {
        attachments.clear();
        for (const auto& a : *list)
            attachments.push_back(Attachment{opt_snowflake(a, "id").value_or(0), str_of(a, "filename"),
                                             str_of(a, "url"), str_of(a, "proxy_url"),
                                             static_cast<std::size_t>(int_of(a, "size")),
                                             opt_str(a, "content_type")});
    }
    if (const json* list = field(d, "embeds")) {
        embeds.clear();
        for (const auto& e : *list) embeds.push_back(Embed::from_json(e));
    }
    if (const json* r = field(d, "message_reference"))
        reference = MessageReference{opt_snowflake(*r, "message_id"), opt_snowflake(*r, "channel_id"),
                                     opt_snowflake(*r, "guild_id")};
    if (d.contains("flags")) flags = static_cast<int>(int_of(d, "flags"));
    if (d.contains("components")) {
        const json* c = field(d, "components");
        components = c ? std::optional<json>(*c) : std::nullopt;
    }
}

// Looked up by id on each call and not held by the message, so a stored message does not keep a
// guild alive and the answer turns null once the guild leaves the cache.
GuildPtr Message::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }

ChannelPtr Message::channel() const {
    if (auto g = guild()) return g->get_channel_or_thread(channel_id);
    return nullptr;
}

// Extracts channel mentions from the text, since they are not taken from the payload. Channels
// appear once each, in order of first mention, and ids unknown to this guild are skipped.
std::vector<ChannelPtr> Message::channel_mentions() const {
    std::vector<ChannelPtr> out;
    auto g = guild();
    if (!g) return out;
    static const std::regex pattern("<#([0-9]{1,20})>");
    std::set<Snowflake> seen;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), pattern); it != std::sregex_iterator(); ++it) {
        Snowflake cid = 0;
        try {
            // The pattern admits up to 20 digits, but not every such number fits 64 bits:
            // 99999999999999999999 makes std::stoull throw out_of_range. The mention is then
            // skipped and the scan goes on.
            cid = std::stoull((*it)[1].str());
        } catch (const std::exception&) {
            continue;
        }
        if (!seen.insert(cid).second) continue;
        if (auto ch = g->get_channel_or_thread(cid)) out.push_back(ch);
    }
    return out;
}

// Messages outside a guild use the fixed part "@me" where the guild id would stand.
std::string Message::jump_url() const {
    return fmt::format("https://discord.com/channels/{}/{}/{}", guild_id ? std::to_string(*guild_id) : "@me",
                       channel_id, id);
}

// ---------------------------------------------------------------- Webhook, Invite, Emoji, Sticker

Webhook::Webhook(State* state, const json& d) : state_(state) {
    id = to_snowflake(d.at("id"));
    type = static_cast<int>(int_of(d, "type", 1));
    name = opt_str(d, "name");
    channel_id = opt_snowflake(d, "channel_id");
    guild_id = opt_snowflake(d, "guild_id");
    if (const json* u = field(d, "user")) user = state->store_user(*u);
    avatar_hash = opt_str(d, "avatar");
    application_id = opt_snowflake(d, "application_id");
    token_ = opt_str(d, "token");
}

ChannelPtr Webhook::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

Invite::Invite(State* state, const json& d) : state_(state) {
    code = str_of(d, "code");
    // The nested guild and channel objects take precedence over the flat ids, because an invite
    // payload may come in either shape. Only the ids are kept; the objects are looked up when
    // asked for.
    if (const json* g = field(d, "guild"))
        guild_id = opt_snowflake(*g, "id");
    else
        guild_id = opt_snowflake(d, "guild_id");
    if (const json* c = field(d, "channel"))
        channel_id = opt_snowflake(*c, "id");
    else
        channel_id = opt_snowflake(d, "channel_id");
    if (const json* u = field(d, "inviter")) inviter = state->store_user(*u);
    uses = static_cast<int>(int_of(d, "uses"));
    max_uses = static_cast<int>(int_of(d, "max_uses"));
    max_age = static_cast<int>(int_of(d, "max_age"));
    temporary = bool_of(d, "temporary");
    created_at_time = opt_time(d, "created_at");
    expires_at = opt_time(d, "expires_at");
}

GuildPtr Invite::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }
ChannelPtr Invite::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

Emoji::Emoji(State* state, std::optional<Snowflake> gid, const json& d) : guild_id(gid), state_(state) {
    // A standard emoji has no id and is stored with 0, so url() and to_string() give useful text
    // only for custom emojis.
    id = opt_snowflake(d, "id").value_or(0);
    name = str_of(d, "name");
    animated = bool_of(d, "animated");
    available = bool_of(d, "available", true);
    managed = bool_of(d, "managed");
    require_colons = bool_of(d, "require_colons", true);
    if (const json* r = field(d, "roles"))
        for (const auto& v : *r) role_ids.push_back(to_snowflake(v));
    if (const json* u = field(d, "user")) user = state->store_user(*u);
}

std::string Emoji::url() const {
    return fmt::format("{}/emojis/{}.{}", state_->cdn_base, id, animated ? "gif" : "png");
}

std::string Emoji::to_string() const { return fmt::format("<{}:{}:{}>", animated ? "a" : "", name, id); }

Sticker::Sticker(State* state, const json& d) : state_(state) {
    id = to_snowflake(d.at("id"));
    name = str_of(d, "name");
    description = str_of(d, "description");
    tags = str_of(d, "tags");
    format_type = static_cast<int>(int_of(d, "format_type", 1));
    available = bool_of(d, "available", true);
    guild_id = opt_snowflake(d, "guild_id");
    if (const json* u = field(d, "user")) user = state->store_user(*u);
}

std::string Sticker::url() const {
    // Format 3 maps to json and 4 to gif; every other value, including the default of 1, maps to
    // png.
    const char* ext = format_type == 3 ? "json" : format_type == 4 ? "gif" : "png";
    return fmt::format("{}/stickers/{}.{}", state_->cdn_base, id, ext);
}

// ---------------------------------------------------------------- Interaction

Interaction::Interaction(State* state, const json& d) : state_(state) {
    raw = d;
    id = to_snowflake(d.at("id"));
    type = static_cast<int>(int_of(d, "type"));
    application_id = opt_snowflake(d, "application_id").value_or(0);
    token = str_of(d, "token");
    guild_id = opt_snowflake(d, "guild_id");
    channel_id = opt_snowflake(d, "channel_id");
    // Some payloads give only the channel object, so its id serves when the flat field is missing.
    if (!channel_id)
        if (const json* c = field(d, "channel")) channel_id = opt_snowflake(*c, "id");
    GuildPtr g = guild_id ? state->get_guild(*guild_id) : nullptr;
    // Inside a guild the user sits within the member object; elsewhere it is at the top level. The
    // member object is passed along so that resolve_author can build a Member when none is cached.
    if (const json* m = field(d, "member")) {
        if (const json* u = field(*m, "user")) user = state->resolve_author(g, *u, m);
    } else if (const json* u = field(d, "user")) {
        user = state->store_user(*u);
    }
    if (const json* msg = field(d, "message")) message = state->make_message(*msg);
    if (const json* dat = field(d, "data")) data = *dat;
}

GuildPtr Interaction::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }
ChannelPtr Interaction::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

// ---------------------------------------------------------------- Guild

Guild::Guild(State* state, const json& data) : state_(state) { update(data); }

// Merges only the guild's own fields and leaves roles, channels and members untouched; fill()
// handles those. It is also all the constructor runs, because the store methods need
// shared_from_this, which does not work until a shared pointer owns the guild.
void Guild::update(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("name")) name = str_of(d, "name");
    if (d.contains("icon")) icon_hash = opt_str(d, "icon");
    if (d.contains("owner_id")) owner_id = opt_snowflake(d, "owner_id").value_or(0);
    if (d.contains("premium_tier")) premium_tier = static_cast<int>(int_of(d, "premium_tier"));
    if (d.contains("member_count")) member_count = opt_int(d, "member_count");
    if (d.contains("approximate_member_count") && !member_count)
        member_count = opt_int(d, "approximate_member_count");
    if (d.contains("description")) description = opt_str(d, "description");
    if (const json* f = field(d, "features")) {
        features.clear();
        for (const auto& v : *f)
            if (v.is_string()) features.push_back(v.get<std::string>());
    }
    if (d.contains("verification_level")) verification_level = static_cast<int>(int_of(d, "verification_level"));
    if (d.contains("system_channel_id")) system_channel_id = opt_snowflake(d, "system_channel_id");
    if (d.contains("unavailable")) unavailable = bool_of(d, "unavailable");
}

// Loads a full guild payload. The guild must already be owned by a shared_ptr, as the children
// take a reference to it, and update() runs first so that they copy the right guild id.
void Guild::fill(const json& d) {
    update(d);
    if (const json* list = field(d, "roles")) {
        // Roles, channels and threads are emptied first, so entries missing from the payload
        // vanish and fresh objects are made; pointers from before no longer follow the cache.
        // Members are merged instead, since the list in a payload may be incomplete.
        roles_.clear();
        for (const auto& r : *list) store_role(r);
    }
    if (const json* list = field(d, "channels")) {
        channels_.clear();
        for (const auto& c : *list) store_channel(c);
    }
    if (const json* list = field(d, "threads")) {
        threads_.clear();
        for (const auto& c : *list) store_channel(c);
    }
    if (const json* list = field(d, "members")) {
        for (const auto& m : *list) store_member(m);
    }
    if (const json* list = field(d, "emojis")) set_emojis(*list);
    if (const json* list = field(d, "stickers")) set_stickers(*list);
}

std::optional<Asset> Guild::icon() const {
    if (!icon_hash) return std::nullopt;
    bool animated = icon_hash->rfind("a_", 0) == 0;
    return Asset(fmt::format("{}/icons/{}/{}.{}", state_->cdn_base, id, *icon_hash, animated ? "gif" : "png"),
                 *icon_hash, animated);
}

MemberPtr Guild::me() const { return state_->self_user ? get_member(state_->self_user->id) : nullptr; }
MemberPtr Guild::owner() const { return get_member(owner_id); }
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

// Channels are tried before threads, which are kept in a separate map. Use this when an id may be
// either, as with the channel of a message.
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
    // Equal positions are settled by id, so the order is the same on every call even when several
    // channels share a position.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        if (a->position != b->position) return a->position < b->position;
        return a->id < b->id;
    });
}

template <class T>
std::vector<std::shared_ptr<T>> channels_of(const std::map<Snowflake, ChannelPtr>& all) {
    std::vector<std::shared_ptr<T>> out;
    // The cast also accepts subclasses: asking for VoiceChannel would return stages as well. For
    // TextChannel it includes news channels, since make_channel builds them as that class.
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

// Does not use channels_of, because StageChannel derives from VoiceChannel and would pass the
// cast. The type test keeps stages out; stage_channels() lists them.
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
    for (const auto& [mid, m] : members_) out.push_back(m);
    return out;
}

// The limit grows with the boost tier, and a feature flag can lift it to a minimum. Tier 0 with
// the flag gives max(96000, 128000), so 128000, while tier 2 stays at 256000. The clamp keeps an
// unexpected tier from reading outside the table.
int Guild::bitrate_limit() const {
    static const int limits[] = {96000, 128000, 256000, 384000};
    bool vip = std::find(features.begin(), features.end(), "VIP_REGIONS") != features.end();
    int tier = std::clamp(premium_tier, 0, 3);
    return std::max(limits[tier], vip ? 128000 : 0);
}

int Guild::emoji_limit() const {
    static const int limits[] = {50, 100, 150, 250};
    bool more = std::find(features.begin(), features.end(), "MORE_EMOJI") != features.end();
    // The feature sets a floor and is not added on top: tier 1 with it gives 200, not 300, and
    // tier 3 keeps its 250.
    return std::max(limits[std::clamp(premium_tier, 0, 3)], more ? 200 : 0);
}

int Guild::sticker_limit() const {
    static const int limits[] = {5, 15, 30, 60};
    bool more = std::find(features.begin(), features.end(), "MORE_STICKERS") != features.end();
    return std::max(limits[std::clamp(premium_tier, 0, 3)], more ? 60 : 0);
}

int Guild::filesize_limit() const {
    static const int limits[] = {10, 10, 50, 100};
    // The table is in mebibytes and the result in bytes: tier 0 gives 10485760. The largest value,
    // 104857600, still fits an int.
    return limits[std::clamp(premium_tier, 0, 3)] * 1024 * 1024;
}

// Updates the member in place if it is cached, else creates it. The payload must hold a user with
// an id, or at() throws before anything changes.
MemberPtr Guild::store_member(const json& d) {
    const json& user = d.at("user");
    Snowflake uid = to_snowflake(user.at("id"));
    // The user cache and the member map hold separate objects with their own copies of the name
    // and avatar, so both have to be fed from the same payload to agree.
    state_->store_user(user);
    auto it = members_.find(uid);
    if (it != members_.end()) {
        it->second->update(d);
        return it->second;
    }
    auto m = std::make_shared<Member>(state_, std::static_pointer_cast<Guild>(shared_from_this()), d);
    members_.emplace(uid, m);
    return m;
}

void Guild::remove_member(Snowflake uid) { members_.erase(uid); }

// Inserts or updates a channel or thread, choosing the map by the type in the payload. Returns
// null when no model exists for the type, and the cache is then unchanged.
ChannelPtr Guild::store_channel(const json& d) {
    Snowflake cid = to_snowflake(d.at("id"));
    auto type = static_cast<ChannelType>(int_of(d, "type", -1));
    bool thread = type == ChannelType::news_thread || type == ChannelType::public_thread ||
                  type == ChannelType::private_thread;
    if (thread) {
        if (auto existing = get_thread(cid)) {
            existing->update(d);
            return existing;
        }
    } else if (auto existing = get_channel(cid); existing && (!d.contains("type") || existing->type == type)) {
        existing->update(d);
        return existing;
    }
    auto ch = make_channel(state_, std::static_pointer_cast<Guild>(shared_from_this()), d);
    if (!ch) return nullptr;
    // Assignment and not emplace is used, because emplace would keep the old channel when a
    // changed type requires a replacement.
    if (auto t = std::dynamic_pointer_cast<Thread>(ch))
        threads_[cid] = t;
    else
        channels_[cid] = ch;
    return ch;
}

// The caller need not know which kind the id is; erasing a missing key does nothing. Threads under
// a removed channel are not removed along with it.
void Guild::remove_channel(Snowflake cid) {
    channels_.erase(cid);
    threads_.erase(cid);
}

RolePtr Guild::store_role(const json& d) {
    Snowflake rid = to_snowflake(d.at("id"));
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
    // Members store role ids, and has_role() trusts them without asking the cache, so the id has
    // to be removed from each member or it would still be reported as held.
    for (auto& [mid, m] : members_) std::erase(m->role_ids, rid);
}

void Guild::set_emojis(const json& list) {
    // The payload is the complete list, so the old one is dropped and new objects are built; emoji
    // pointers held elsewhere are not updated.
    emojis_.clear();
    for (const auto& e : list) emojis_.push_back(std::make_shared<Emoji>(state_, id, e));
}

void Guild::set_stickers(const json& list) {
    stickers_.clear();
    for (const auto& s : list) stickers_.push_back(std::make_shared<Sticker>(state_, s));
}

GuildPtr Guild::clone() const { return std::make_shared<Guild>(*this); }

}  // namespace host

namespace host {

namespace {
// One table serves both directions of the lookup, so a name and its action cannot drift apart. It
// is built on first use and lives to the end of the program, as do the literals its string views
// refer to.
const std::vector<std::pair<AuditLogAction, std::string_view>>& action_names() {
    using A = AuditLogAction;
    static const std::vector<std::pair<AuditLogAction, std::string_view>> table = {
        {A::guild_update, "guild_update"},
        {A::channel_create, "channel_create"},
        {A::channel_update, "channel_update"},
        {A::channel_delete, "channel_delete"},
        {A::overwrite_create, "overwrite_create"},
        {A::overwrite_update, "overwrite_update"},
        {A::overwrite_delete, "overwrite_delete"},
        {A::kick, "kick"},
        {A::member_prune, "member_prune"},
        {A::ban, "ban"},
        {A::unban, "unban"},
        {A::member_update, "member_update"},
        {A::member_role_update, "member_role_update"},
        {A::member_move, "member_move"},
        {A::member_disconnect, "member_disconnect"},
        {A::bot_add, "bot_add"},
        {A::role_create, "role_create"},
        {A::role_update, "role_update"},
        {A::role_delete, "role_delete"},
        {A::invite_create, "invite_create"},
        {A::invite_update, "invite_update"},
        {A::invite_delete, "invite_delete"},
        {A::webhook_create, "webhook_create"},
        {A::webhook_update, "webhook_update"},
        {A::webhook_delete, "webhook_delete"},
        {A::emoji_create, "emoji_create"},
        {A::emoji_update, "emoji_update"},
        {A::emoji_delete, "emoji_delete"},
        {A::message_delete, "message_delete"},
        {A::message_bulk_delete, "message_bulk_delete"},
        {A::message_pin, "message_pin"},
        {A::message_unpin, "message_unpin"},
        {A::integration_create, "integration_create"},
        {A::integration_update, "integration_update"},
        {A::integration_delete, "integration_delete"},
        {A::stage_instance_create, "stage_instance_create"},
        {A::stage_instance_update, "stage_instance_update"},
        {A::stage_instance_delete, "stage_instance_delete"},
        {A::sticker_create, "sticker_create"},
        {A::sticker_update, "sticker_update"},
        {A::sticker_delete, "sticker_delete"},
        {A::scheduled_event_create, "scheduled_event_create"},
        {A::scheduled_event_update, "scheduled_event_update"},
        {A::scheduled_event_delete, "scheduled_event_delete"},
        {A::thread_create, "thread_create"},
        {A::thread_update, "thread_update"},
        {A::thread_delete, "thread_delete"},
        {A::app_command_permission_update, "app_command_permission_update"},
        {A::automod_rule_create, "automod_rule_create"},
        {A::automod_rule_update, "automod_rule_update"},
        {A::automod_rule_delete, "automod_rule_delete"},
        {A::automod_block_message, "automod_block_message"},
        {A::automod_flag_message, "automod_flag_message"},
        {A::automod_timeout_member, "automod_timeout_member"},
        {A::creator_monetization_request_created, "creator_monetization_request_created"},
        {A::creator_monetization_terms_accepted, "creator_monetization_terms_accepted"},
    };
    return table;
}
}  // namespace

// Scans the table in order; an action that is not listed, such as one newer than the table, gives
// "unknown" and not an error.
std::string audit_action_name(AuditLogAction action) {
    for (const auto& [a, n] : action_names())
        if (a == action) return std::string(n);
    return "unknown";
}

std::optional<AuditLogAction> audit_action_from_name(std::string_view name) {
    // These three longer spellings are accepted on input only. audit_action_name() returns the
    // short form, so "member_kick" reads as kick and is written back as "kick".
    if (name == "member_kick") return AuditLogAction::kick;
    if (name == "member_ban_add") return AuditLogAction::ban;
    if (name == "member_ban_remove") return AuditLogAction::unban;
    for (const auto& [a, n] : action_names())
        if (n == name) return a;
    return std::nullopt;
}

}  // namespace host
