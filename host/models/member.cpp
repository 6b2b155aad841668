// Guild members: their fields, roles and permissions, and the calls that act on a member
// (edits, time-outs, kicks) or read members.
#include "host/models/user.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace host {

using namespace detail;
using Kind = State::Kind;

// Keeps a guild member's data in step with Discord payloads, works out roles and permissions from
// it, and sends edits, kicks and reads over REST. Payloads pass through apply(), which parses
// everything first and changes the member afterwards. The User is shared with other holders and
// changed in place, while the rarely set fields sit in a shared block that is replaced as a whole.
// The guild is held weakly: some methods return an empty result once it is gone, and guild()
// throws.
Member::Member(const GuildPtr& guild, UserPtr user, const PayloadObject& data)
    : Account(user->id), user_(std::move(user)), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update(data);
}

void Member::update(const PayloadObject& d) { apply(d, nullptr); }

// When before is given, it is a copy of this member made without roles, and it receives the state
// that the payload replaces.
void Member::apply(const PayloadObject& d, Member* before) {
    namespace dj = detail;
    // One pass reads every field; nothing is applied until all of them have read well, so a
    // malformed payload leaves the member (and its account) as it was.
    std::optional<User::Read> user;
    // A set optional means that the key was present, even with a null value: "nick": null clears
    // the nick, while an absent key leaves it alone.
    std::optional<dj::JsonValue> nick_v, avatar_v;
    std::optional<dj::JsonArray> roles_v;
    // The outer optional says whether the key was seen, the inner one whether it held a time or
    // null.
    std::optional<std::optional<TimePoint>> joined, boosted, disabled;
    std::optional<bool> pending_v;
    for (auto [key, value] : d) {
        if (key_is(key, "user")) {
            if (auto o = dj::as_object(value)) user = User::read(*o);
        } else if (key_is(key, "roles")) {
            roles_v = dj::as_array(value);
        } else if (key_is(key, "nick")) {
            nick_v = value;
        } else if (key_is(key, "joined_at")) {
            joined = dj::time_value(value, key, dj::BadTime::malformed);
        } else if (key_is(key, "communication_disabled_until")) {
            disabled = dj::time_value(value, key, dj::BadTime::malformed);
        } else if (key_is(key, "premium_since")) {
            boosted = dj::time_value(value, key, dj::BadTime::malformed);
        } else if (key_is(key, "avatar")) {
            avatar_v = value;
        } else if (key_is(key, "pending")) {
            pending_v = dj::bool_or(value);
        }
    }
    std::vector<Snowflake> roles_read;
    if (roles_v) {
        roles_read.reserve(roles_v->size());
        for (dj::JsonValue r : *roles_v) roles_read.push_back(dj::snowflake_of(r, "roles"));
    }

    const bool user_changes = user && user_->changed_by(*user);
    if (before) {
        // The before keeps the account's user as it is only when the payload changes it; else it
        // shares the one user. It takes the roles the payload replaces.
        if (user_changes) before->user_ = std::make_shared<User>(*user_);
        // Moving is fine when the payload has roles, because role_ids is assigned anew below.
        // Otherwise the list is still needed here and is copied.
        before->role_ids = roles_v ? std::move(role_ids) : role_ids;
    }
    if (user_changes) {
        // Must follow the copy made for before, since this changes the User that both members
        // would otherwise share.
        user_->apply(*user);
        id = user_->id;
    }
    if (roles_v) role_ids = std::move(roles_read);
    if (joined) joined_at = *joined;
    if (pending_v) pending = *pending_v;
    if (nick_v || avatar_v || boosted || disabled) {
        // Edits a copy and swaps it in, so copies of this member and avatar sources that share the
        // old block keep their old values.
        Rare rare = rare_ ? *rare_ : Rare{};
        if (nick_v) dj::assign_opt_text(rare.nick, *nick_v);
        if (avatar_v) dj::assign_opt_text(rare.guild_avatar_hash, *avatar_v);
        if (boosted) rare.premium_since = *boosted;
        if (disabled) rare.communication_disabled_until = *disabled;
        detail::set_rare(rare_, std::move(rare));
    }
}

std::optional<std::string> Member::nick() const { return rare_ ? rare_->nick : std::nullopt; }
std::optional<std::string> Member::guild_avatar_hash() const { return rare_ ? rare_->guild_avatar_hash : std::nullopt; }
std::optional<TimePoint> Member::premium_since() const { return rare_ ? rare_->premium_since : std::nullopt; }
std::optional<TimePoint> Member::timed_out_until() const {
    return rare_ ? rare_->communication_disabled_until : std::nullopt;
}

GuildPtr Member::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of member {} is no longer cached", guild_id_, id));
    return g;
}

std::vector<RolePtr> Member::roles() const {
    std::vector<RolePtr> out;
    auto g = guild_.lock();
    if (!g) return out;
    // The default role is added here and skipped in the loop, so it appears once even if role_ids
    // lists it. Ids of roles that are not cached are left out.
    if (auto def = g->default_role()) out.push_back(def);
    for (Snowflake rid : role_ids)
        if (auto r = g->get_role(rid); r && !r->is_default()) out.push_back(r);
    // Ascending order, which top_role() relies on when it takes the last entry.
    std::sort(out.begin(), out.end(), [](const RolePtr& a, const RolePtr& b) { return *a < *b; });
    return out;
}

RolePtr Member::top_role() const {
    auto list = roles();
    if (list.empty()) throw MissingObject(fmt::format("member {} has no cached roles", id));
    return list.back();
}

bool Member::has_role(Snowflake role_id) const {
    // A guild's default role has the guild's own id and belongs to every member, whether or not
    // role_ids lists it.
    return role_id == guild_id_ || std::find(role_ids.begin(), role_ids.end(), role_id) != role_ids.end();
}

Permissions Member::guild_permissions() const {
    auto g = guild_.lock();
    if (!g) return Permissions::none();
    // The owner has full permissions whatever the roles say. For others the role bits are
    // combined, so 0x400 and 0x800 give 0xC00, and an administrator bit widens the result to all.
    // Channel overwrites play no part here.
    if (g->owner_id == id) return Permissions::all();
    Permissions p;
    for (const auto& r : roles()) p = p | r->permissions;
    if (p.administrator()) return Permissions::all();
    return p;
}

std::string Member::display_name() const {
    if (rare_ && rare_->nick) return *rare_->nick;
    return user_->display_name();
}

std::string Member::to_string() const { return user_->to_string(); }

MemberPtr Member::snapshot() const {
    auto copy = std::make_shared<Member>(*this);
    // Copying a Member copies just the pointer to its User, so the snapshot needs a User of its
    // own to stay unchanged by later updates.
    copy->user_ = std::make_shared<User>(*user_);
    return copy;
}

MemberPtr Member::update_keeping_before(const PayloadObject& data) {
    // The copy is made without the roles; the update hands it the ones it replaces.
    std::vector<Snowflake> roles = std::exchange(role_ids, {});
    auto before = std::make_shared<Member>(*this);
    role_ids = std::move(roles);
    apply(data, before.get());
    return before;
}

Async<MessagePtr> Member::send(MessageSend message) {
    // The coroutine owns the User itself, so sending does not depend on this member staying alive.
    UserPtr account = user_;
    co_return co_await account->send(std::move(message));
}

AvatarSource Member::display_avatar_source() const {
    if (!rare_ || !rare_->guild_avatar_hash) return user_->display_avatar_source();
    AvatarSource source;
    source.state_ = user_->state();
    source.user_id_ = id;
    source.guild_id_ = guild_id_;
    source.kind_ = AvatarSource::Kind::member;
    // Shares the block of rarely set fields, which is replaced, never changed, when they change.
    source.hash_ = std::shared_ptr<const std::string>(rare_, &*rare_->guild_avatar_hash);
    return source;
}

Asset Member::display_avatar() const { return display_avatar_source().asset(); }

bool Member::is_timed_out(TimePoint now) const {
    auto until = timed_out_until();
    // The comparison is strict: a time-out that ends exactly at now is over.
    return until && *until > now;
}

Async<void> Member::kick(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    // Throws MissingObject when the guild is gone; otherwise the local pointer holds the guild
    // through the request.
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
    // The edit sends a complete role list, so it starts from the current one. Roles {5, 7} plus
    // {7, 9} send {5, 7, 9}; repeats and the default role are not added.
    std::vector<Snowflake> now = role_ids;
    for (Snowflake r : roles)
        if (r != guild_id_ && std::find(now.begin(), now.end(), r) == now.end()) now.push_back(r);
    e.roles = std::move(now);
    e.reason = std::move(reason);
    co_await edit(std::move(e));
}

Async<void> Member::remove_roles(std::vector<Snowflake> roles, std::optional<std::string> reason) {
    MemberEdit e;
    // Builds the list to keep: {5, 7, 9} without {7} sends {5, 9}. Ids the member does not have
    // change nothing.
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
    // An unset outer optional leaves the key out, so Discord keeps the value; a set one holding
    // nothing sends null, which clears it. The time-out and voice channel below work the same way.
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
    State& state = *user_->state();
    auto answer = detail::read_answer(
        state, co_await state.rest.patch(fmt::format("/guilds/{}/members/{}", guild_id_, id), body, e.reason));
    // An answer without a user object is not applied, so the member then keeps its present fields.
    if (auto o = answer.object(); o && detail::value_at(*o, "user")) {
        // Records the earlier state just when this object is the cached member, not a separately
        // fetched one. The snapshot has to be taken before update() overwrites the fields.
        if (auto g = guild_.lock(); g && g->get_member(id).get() == this)
            state.remember_before(Kind::member, guild_id_, id, snapshot());
        update(*o);
    }
}

Async<void> Member::timeout(std::optional<TimePoint> until, std::optional<std::string> reason) {
    MemberEdit e;
    // An empty until still sets the outer optional, so edit() sends null and the time-out is
    // lifted.
    e.timed_out_until = until;
    e.reason = std::move(reason);
    co_await edit(std::move(e));
}

Async<MemberPtr> Guild::fetch_member(Snowflake user_id) {
    auto keep = weak_from_this().lock();
    auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/members/{}", id, user_id)));
    auto o = answer.object();
    auto user = o ? detail::object_field(*o, "user") : std::nullopt;
    if (!user) throw MalformedPayload("Discord answered a member read without the member");
    // Updating the cached object in place keeps a single Member for its holders instead of
    // returning a second one.
    if (auto cached = get_member(user_id)) {
        cached->update(*o);
        co_return cached;
    }
    // Fetched members stay out of the member cache, which follows the gateway; their user
    // joins the user cache.
    UserPtr account = state_->account(detail::id_of(*user));
    auto member = std::make_shared<Member>(std::static_pointer_cast<Guild>(shared_from_this()), account, *o);
    // Comes after the Member constructor, which has by then read the payload's user fields into
    // account.
    state_->keep_user(account);
    co_return member;
}

Async<std::vector<MemberPtr>> Guild::fetch_members(std::optional<int> limit) {
    auto keep = weak_from_this().lock();
    std::vector<MemberPtr> out;
    Snowflake after = 0;
    auto self_ptr = std::static_pointer_cast<Guild>(shared_from_this());
    // Reads pages of up to 1000: a limit of 2500 asks for 1000, 1000 and 500. A limit of 0 or less
    // sends no request and returns an empty list.
    while (!limit || static_cast<int>(out.size()) < *limit) {
        int page = limit ? std::min(1000, *limit - static_cast<int>(out.size())) : 1000;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}, {"after", id_text(after)}};
        auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/members", id), query));
        auto list = answer.array();
        if (!list || list->size() == 0) break;
        for (detail::JsonValue m : *list) {
            detail::JsonObject payload(m);
            auto user = detail::object_field(payload, "user");
            UserPtr account = user ? state_->account(detail::id_of(*user)) : std::make_shared<User>(state_);
            auto member = std::make_shared<Member>(self_ptr, std::move(account), payload);
            // The next page starts after the highest id seen, so the order within a page does not
            // matter.
            after = std::max(after, member->id);
            out.push_back(member);
        }
        // A page shorter than requested is the last. If the final page is exactly full, one more
        // request finds an empty list and ends the loop above.
        if (static_cast<int>(list->size()) < page) break;
    }
    co_return out;
}

Async<void> Guild::kick(Snowflake user_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/members/{}", id, user_id), reason);
    // Reached after the request has completed, so an exception from it leaves the cache as it was.
    // The member is recorded as gone before it is removed, and m keeps it alive meanwhile.
    if (auto m = get_member(user_id)) {
        state_->remember_gone(Kind::member, id, user_id, m);
        remove_member(user_id);
    }
}

}  // namespace host
