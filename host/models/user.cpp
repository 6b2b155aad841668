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
    for (auto [key, value] : d) {
        if (key == "id") {
            if (!detail::is_null(value)) id = detail::snowflake_of(value, key);
        } else if (key == "username") {
            detail::assign_text(name, value);
        } else if (key == "global_name") {
            detail::assign_opt_text(global_name, value);
        } else if (key == "discriminator") {
            detail::assign_text(discriminator, value, "0");
        } else if (key == "avatar") {
            detail::assign_opt_text(avatar_hash, value);
        } else if (key == "bot") {
            bot = detail::bool_or(value);
        } else if (key == "system") {
            system = detail::bool_or(value);
        }
    }
}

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
    bool animated = avatar_hash->rfind("a_", 0) == 0;
    return Asset(fmt::format("{}/avatars/{}/{}.{}", state_ ? state_->cdn_base : std::string(), id, *avatar_hash,
                             animated ? "gif" : "png"),
                 *avatar_hash, animated);
}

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
std::string Account::mention() const { return fmt::format("<@{}>", id); }

UserPtr User::user() const { return std::static_pointer_cast<User>(std::const_pointer_cast<Object>(shared_from_this())); }

std::string User::to_string() const {
    if (discriminator.empty() || discriminator == "0") return name;
    return name + "#" + discriminator;
}

}  // namespace host
