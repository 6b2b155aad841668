// Accounts: a user's own fields, names and avatars.
#include "host/models/user.hpp"

#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace host {

using namespace detail;

User::User(State* state, const json& data) : state_(state) { update_user(data); }
User::User(State* state, const PayloadObject& data) : state_(state) { update_user(data); }

// Changes no user. For the nested optionals, the outer level says the key was present and the
// inner one whether it held text: a null avatar is set outside and empty inside, which later
// clears the hash.
User::Read User::read(const PayloadObject& d) {
    Read r;
    for (auto [key, value] : d) {
        if (key_is(key, "id")) {
            // A null id is treated like an absent one.
            if (!detail::is_null(value)) r.id = detail::snowflake_of(value, key);
        } else if (key_is(key, "username")) {
            r.name = detail::opt_view(value).value_or(std::string_view());
        } else if (key_is(key, "global_name")) {
            r.global_name = detail::opt_view(value);
        } else if (key_is(key, "discriminator")) {
            // Null becomes "0", the same value an account without a discriminator holds, so it
            // does not count as a change.
            r.discriminator = detail::opt_view(value).value_or("0");
        } else if (key_is(key, "avatar")) {
            r.avatar_hash = detail::opt_view(value);
        } else if (key_is(key, "bot")) {
            r.bot = detail::bool_or(value);
        } else if (key_is(key, "system")) {
            r.system = detail::bool_or(value);
        }
    }
    return r;
}

namespace {
// Equal when both are unset or both hold the same text; an empty text and an unset one differ.
bool same_text(const std::optional<std::string>& held, std::optional<std::string_view> read) {
    return held ? read && *held == *read : !read;
}
}  // namespace

bool User::changed_by(const Read& r) const {
    // Stands in for a missing block, so its defaults are compared as if they were stored: a read
    // "0" matches a user with no block.
    static const Rare unset;
    const Rare& held = rare_ ? *rare_ : unset;
    return (r.id && *r.id != id) || (r.name && *r.name != name) || (r.bot && *r.bot != bot) ||
           (r.system && *r.system != system) || (r.global_name && !same_text(held.global_name, *r.global_name)) ||
           (r.discriminator && *r.discriminator != held.discriminator) ||
           (r.avatar_hash && !same_text(held.avatar_hash, *r.avatar_hash));
}

void User::apply(const Read& r) {
    if (r.id) id = *r.id;
    if (r.name) name.assign(*r.name);
    if (r.bot) bot = *r.bot;
    if (r.system) system = *r.system;
    // Skips the copy when the payload has none of these keys.
    if (r.global_name || r.discriminator || r.avatar_hash) {
        // Works on a copy because other users and avatar sources may share the current block.
        // set_rare then installs it if it differs, or drops the block when everything is back to
        // its default.
        Rare rare = rare_ ? *rare_ : Rare{};
        if (r.global_name) rare.global_name = *r.global_name ? std::optional<std::string>(**r.global_name) : std::nullopt;
        if (r.discriminator) rare.discriminator.assign(*r.discriminator);
        if (r.avatar_hash) rare.avatar_hash = *r.avatar_hash ? std::optional<std::string>(**r.avatar_hash) : std::nullopt;
        detail::set_rare(rare_, std::move(rare));
    }
}

void User::update_user(const PayloadObject& d) {
    // Reading finishes before anything is written, so a throw leaves the user untouched. The
    // comparison avoids needless writes when the payload repeats what is held.
    if (Read r = read(d); changed_by(r)) apply(r);
}

// Writes fields as it goes, without the read and compare steps of the payload overload. Absent
// keys still keep their values.
void User::update_user(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("username")) name = str_of(d, "username");
    if (d.contains("global_name") || d.contains("discriminator") || d.contains("avatar")) {
        Rare rare = rare_ ? *rare_ : Rare{};
        if (d.contains("global_name")) rare.global_name = opt_str(d, "global_name");
        if (d.contains("discriminator")) rare.discriminator = str_of(d, "discriminator", "0");
        if (d.contains("avatar")) rare.avatar_hash = opt_str(d, "avatar");
        detail::set_rare(rare_, std::move(rare));
    }
    if (d.contains("bot")) bot = bool_of(d, "bot");
    if (d.contains("system")) system = bool_of(d, "system");
}

std::optional<std::string> User::global_name() const { return rare_ ? rare_->global_name : std::nullopt; }
std::string User::discriminator() const { return rare_ ? rare_->discriminator : std::string("0"); }
std::optional<std::string> User::avatar_hash() const { return rare_ ? rare_->avatar_hash : std::nullopt; }

// With own false, the account's avatar is ignored and the default one is chosen.
AvatarSource User::avatar_source(bool own) const {
    AvatarSource source;
    source.state_ = state_;
    source.user_id_ = id;
    // The hash pointer made below keeps the whole block alive, so it stays valid after the user
    // changes or is destroyed.
    if (own && rare_ && rare_->avatar_hash) {
        source.kind_ = AvatarSource::Kind::user;
        // Shares the block of rarely set fields, which is replaced, never changed, when they change.
        source.hash_ = std::shared_ptr<const std::string>(rare_, &*rare_->avatar_hash);
        return source;
    }
    // An account with a legacy discriminator takes it modulo 5; any other (none, "0", or text
    // that is not a number at all) takes its id's creation time modulo 6.
    static const std::string kNoDiscriminator = "0";
    const std::string& discriminator = rare_ ? rare_->discriminator : kNoDiscriminator;
    std::uint64_t legacy = 0;
    const char* end = discriminator.data() + discriminator.size();
    auto [stop, ec] = std::from_chars(discriminator.data(), end, legacy);
    // All the text must be digits: "12ab" stops early and empty text gives an error, so both count
    // as no number.
    const bool numbered = ec == std::errc() && stop == end && legacy != 0;
    // The bits above the low 22 of an id are its creation time. Discriminator "1234" gives 1234 %
    // 5 = 4; with "0" and id 29360128, the shift gives 7 and 7 % 6 = 1.
    source.fallback_index_ = static_cast<unsigned>(numbered ? legacy % 5 : (id >> 22) % 6);
    return source;
}

// Gives none when the account has no avatar of its own, where display_avatar() would fall back to
// the default.
std::optional<Asset> User::avatar() const {
    if (!rare_ || !rare_->avatar_hash) return std::nullopt;
    return avatar_source(true).asset();
}

Asset User::default_avatar() const { return avatar_source(false).asset(); }

AvatarSource User::display_avatar_source() const { return avatar_source(true); }

Asset User::display_avatar() const { return avatar_source(true).asset(); }

Asset AvatarSource::asset() const {
    const std::string_view cdn = state_ ? std::string_view(state_->cdn_base) : std::string_view();
    // Must return before the hash is read, since a fallback source has a null hash_.
    if (kind_ == Kind::fallback)
        return Asset(fmt::format("{}/embed/avatars/{}.png", cdn, fallback_index_), std::to_string(fallback_index_), false);
    const std::string& hash = *hash_;
    // Discord starts the hash of an animated avatar with "a_", and those are asked for as gif.
    const bool animated = hash.rfind("a_", 0) == 0;
    const char* extension = animated ? "gif" : "png";
    // A member's avatar lives under its guild's path, so that kind needs guild_id_ as well as the
    // user's id.
    std::string url = kind_ == Kind::member
                          ? fmt::format("{}/guilds/{}/users/{}/avatars/{}.{}", cdn, guild_id_, user_id_, hash, extension)
                          : fmt::format("{}/avatars/{}/{}.{}", cdn, user_id_, hash, extension);
    return Asset(std::move(url), hash, animated);
}

std::string User::display_name() const {
    if (rare_ && rare_->global_name) return *rare_->global_name;
    return name;
}
std::string Account::mention() const { return fmt::format("<@{}>", id); }

// The shared pointer from a const method is to a const Object, so constness is cast away and the
// type narrowed back to User. The user must already be owned by a shared_ptr, or this throws
// std::bad_weak_ptr.
UserPtr User::user() const { return std::static_pointer_cast<User>(std::const_pointer_cast<Object>(shared_from_this())); }

std::string User::to_string() const {
    std::string discriminator = this->discriminator();
    // Empty text counts as no discriminator, just as "0" does.
    if (discriminator.empty() || discriminator == "0") return name;
    return name + "#" + discriminator;
}

}  // namespace host
