// Members banned, kicked, and bots added: each charged to the actor of the audit entry about that
// very member. An unauthorised bot addition at the limit also removes the bot.
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/logger.hpp"
#include "dovaraze/detection/monitor_support.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace {

// A kick entry is only about this departure while it is this young.
constexpr double kKickEntryMaxAge = 5;
// Kicks are read once, after this pause: an ordinary departure has no entry to wait for.
constexpr double kMemberEventPause = 1;
constexpr const char* kBotKickReason = "DovaRaze: Unauthorized bot addition";

std::function<bool(const host::AuditLogEntry&)> about_user(Snowflake user_id) {
    return [user_id](const host::AuditLogEntry& entry) { return entry.target_id == user_id; };
}

// Charges a ban or kick to the actor of the entry about the member, and punishes at the limit.
host::Async<void> charge_member_action(DovaRaze& self, host::GuildPtr guild, host::AuditLogAction action,
                                       std::function<bool(const host::AuditLogEntry&)> about, int attempts,
                                       const char* type, const char* error_text) {
    try {
        auto entry = co_await self._attributed_entry(guild, action, about, attempts);
        if (!entry) co_return;
        host::UserPtr actor = co_await self._countable_actor(guild, entry);
        if (!actor) co_return;
        if (co_await self.record_action(guild->id, actor->id, type)) co_await self.apply_punishment(guild, actor);
    } catch (const host::Forbidden&) {
        logger()->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        logger()->error("{}{}", error_text, e.what());
    }
}

}  // namespace

host::Async<void> DovaRaze::on_member_ban(host::GuildPtr guild, host::UserPtr user) {
    if (!guild || !user) co_return;
    const DovaRazeConfig& config = get_guild_config(guild->id);
    if (!config.enabled) co_return;
    co_await charge_member_action(*this, guild, host::AuditLogAction::ban, about_user(user->id),
                                  kAttributionAttempts, "ban", "Error in ban monitoring: ");
}

host::Async<void> DovaRaze::on_member_remove(host::MemberPtr member) {
    host::GuildPtr guild = member ? member->guild() : nullptr;
    if (!guild) co_return;
    const DovaRazeConfig& config = get_guild_config(guild->id);
    if (!config.enabled) co_return;
    co_await bot.clock().sleep(kMemberEventPause);
    const Snowflake member_id = member->id;
    DovaRaze* self = this;
    std::function<bool(const host::AuditLogEntry&)> about = [self, member_id](const host::AuditLogEntry& entry) {
        return entry.target_id == member_id && self->_audit_entry_age(entry) < kKickEntryMaxAge;
    };
    co_await charge_member_action(*this, guild, host::AuditLogAction::kick, about, 1, "kick",
                                  "Error in kick monitoring: ");
}

host::Async<void> DovaRaze::on_member_join(host::MemberPtr member) {
    if (!member || !member->bot) co_return;
    host::GuildPtr guild = member->guild();
    if (!guild) co_return;
    const DovaRazeConfig& config = get_guild_config(guild->id);
    if (!config.enabled) co_return;
    if (!config.monitor_bots) co_return;
    co_await bot.clock().sleep(kMemberEventPause);
    try {
        auto entry = co_await _attributed_entry(guild, host::AuditLogAction::bot_add, about_user(member->id),
                                                kAttributionAttempts);
        if (!entry) co_return;
        host::UserPtr actor = co_await _countable_actor(guild, entry);
        if (!actor) co_return;
        if (!co_await record_action(guild->id, actor->id, "bot_add")) co_return;
        try {
            bool removed = true;
            try {
                co_await member->kick(std::string(kBotKickReason));
            } catch (const host::NotFound&) {
                removed = false;  // already gone: nothing to report, the actor is still punished
            }
            if (removed)
                co_await log_action(guild, fmt::format("{} DovaRaze: Suspicious Bot Removed", kFireball),
                                    fmt::format("Bot {} was added by unauthorized user {} and has been removed.",
                                                member->mention(), actor->mention()),
                                    host::Color::orange(), {}, actor);
        } catch (const host::Forbidden&) {
            logger()->warn("Failed to kick suspicious bot {} in guild {}", member->id, guild->id);
        }
        co_await apply_punishment(guild, actor);
    } catch (const host::Forbidden&) {
        logger()->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        logger()->error("Error in bot addition monitoring: {}", e.what());
    }
}

}  // namespace dovaraze
