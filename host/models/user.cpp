// Accounts: a user's own fields, names and avatars.
#include "host/models/user.hpp"

#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <string>

namespace host {

using namespace detail;

User::User(State* state, const json& data) : state_(state) { update_user(data); }
User::User(State* state, const PayloadObject& data) : state_(state) { update_user(data); }

void User::update_user(const PayloadObject& d) {
    std::optional<Rare> rare;
    auto rare_fields = [&]() -> Rare& {
        if (!rare) rare = rare_ ? *rare_ : Rare{};
        return *rare;
    };
    for (auto [key, value] : d) {
        if (key == "id") {
            if (!detail::is_null(value)) id = detail::snowflake_of(value, key);
        } else if (key == "username") {
            detail::assign_text(name, value);
        } else if (key == "global_name") {
            detail::assign_opt_text(rare_fields().global_name, value);
        } else if (key == "discriminator") {
            detail::assign_text(rare_fields().discriminator, value, "0");
        } else if (key == "avatar") {
            detail::assign_opt_text(rare_fields().avatar_hash, value);
        } else if (key == "bot") {
            bot = detail::bool_or(value);
        } else if (key == "system") {
            system = detail::bool_or(value);
        }
    }
    if (rare) detail::set_rare(rare_, std::move(*rare));
}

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

bool User::same_fields(const User& other) const {
    // A changed rare block is always a new one.
    return id == other.id && name == other.name && bot == other.bot && system == other.system &&
           rare_ == other.rare_;
}

std::optional<std::string> User::global_name() const { return rare_ ? rare_->global_name : std::nullopt; }
std::string User::discriminator() const { return rare_ ? rare_->discriminator : std::string("0"); }
std::optional<std::string> User::avatar_hash() const { return rare_ ? rare_->avatar_hash : std::nullopt; }

std::optional<Asset> User::avatar() const {
    if (!rare_ || !rare_->avatar_hash) return std::nullopt;
    const std::string& hash = *rare_->avatar_hash;
    bool animated = hash.rfind("a_", 0) == 0;
    return Asset(fmt::format("{}/avatars/{}/{}.{}", state_ ? state_->cdn_base : std::string(), id, hash,
                             animated ? "gif" : "png"),
                 hash, animated);
}

Asset User::default_avatar() const {
    unsigned index = 0;
    std::string discriminator = this->discriminator();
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

std::string User::display_name() const {
    if (rare_ && rare_->global_name) return *rare_->global_name;
    return name;
}
std::string Account::mention() const { return fmt::format("<@{}>", id); }

UserPtr User::user() const { return std::static_pointer_cast<User>(std::const_pointer_cast<Object>(shared_from_this())); }

std::string User::to_string() const {
    std::string discriminator = this->discriminator();
    if (discriminator.empty() || discriminator == "0") return name;
    return name + "#" + discriminator;
}

}  // namespace host
