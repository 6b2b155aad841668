// Who is exempt from protection, and turning an audit entry's user into a guild member.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <algorithm>

namespace dovaraze {

namespace {

bool is_bot_itself(host::Bot& bot, const std::optional<Snowflake>& app_id, Snowflake id) {
    if (auto me = bot.user(); me && me->id == id) return true;
    return app_id && *app_id == id;
}

bool whitelisted(const DovaRazeConfig& config, Snowflake id) {
    return std::find(config.whitelist.begin(), config.whitelist.end(), id) != config.whitelist.end();
}

}  // namespace

host::Async<bool> Enforcement::is_authorized(host::ObjectPtr actor, host::GuildPtr guild) {
    auto member = std::dynamic_pointer_cast<host::Member>(actor);
    if (!member) {
        // An actor who is not cached as a member arrives as a plain user. The exemptions are
        // about who the actor is, not how the audit log handed it over, so the bot, the owner
        // and whitelisted ids still pass; counting them would punish the very accounts the
        // whitelist protects.
        auto user = std::dynamic_pointer_cast<host::User>(actor);
        if (!user) co_return false;
        if (is_bot_itself(context_.bot, context_.app_id, user->id)) co_return true;
        if (!guild) co_return false;
        const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
        if (whitelisted(config, user->id)) co_return true;
        co_return user->id == guild->owner_id;
    }
    auto member_guild = member->guild();
    const DovaRazeConfig& config = configs_.get_guild_config(member_guild->id);
    if (!config.enabled) co_return true;
    if (is_bot_itself(context_.bot, context_.app_id, member->id)) co_return true;
    if (whitelisted(config, member->id)) co_return true;
    co_return member->id == member_guild->owner_id;
}

host::Async<host::MemberPtr> Enforcement::_resolve_member(host::GuildPtr guild, host::AccountPtr user) {
    if (auto member = std::dynamic_pointer_cast<host::Member>(user)) co_return member;
    if (!guild || !user) co_return nullptr;
    host::MemberPtr found;
    try {
        found = guild->get_member(user->id);
        if (!found) found = co_await guild->fetch_member(user->id);
    } catch (const std::exception&) {
        // Left the guild, refused or any failed request: the caller treats it as unresolved.
        found = nullptr;
    }
    co_return found;
}

}  // namespace dovaraze
