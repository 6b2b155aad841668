// A punishment is intended before it is carried out: noted with the count that called for it (or
// alone, when no count did), committed before its request, and ended once Discord answered it. A
// start carries out, once, each punishment intended before the stop and not known carried out,
// looking it up on Discord first so that nobody is punished twice.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

Enforcement::Intent Enforcement::intend(Snowflake guild_id, Snowflake user_id, AttackerKind kind, bool* begun) {
    auto [it, inserted] = intended_.try_emplace({guild_id, user_id}, Intent{guild_id, user_id, kind, 0});
    if (begun) *begun = inserted;
    if (!inserted) return it->second;
    it->second.at = context_.clock().time();
    if (!begun && keeper_.intended) keeper_.intended(it->second, std::nullopt);
    return it->second;
}

void Enforcement::end_intent(Snowflake guild_id, Snowflake user_id) {
    auto it = intended_.find({guild_id, user_id});
    if (it == intended_.end()) return;
    const Intent ended = it->second;
    intended_.erase(it);
    if (keeper_.intended) keeper_.intended(ended, context_.clock().time());
}

void Enforcement::adopt_intended(std::vector<Intent> intended) {
    for (const Intent& intent : intended) intended_.insert_or_assign({intent.guild_id, intent.user_id}, intent);
}

host::Async<void> Enforcement::carry_out_intended() {
    if (carried_out_ || stopped_) co_return;
    carried_out_ = true;
    std::vector<Intent> owed;
    for (const auto& [key, intent] : intended_) owed.push_back(intent);
    for (const Intent& intent : owed) {
        host::GuildPtr guild = context_.bot.get_guild(intent.guild_id);
        // A guild the bot is not in (now): kept for a start that finds it.
        if (!guild) continue;
        if (!configs_.get_guild_config(guild->id).enabled) {
            context_.log->info("DovaRaze: The punishment of user {} intended in guild {} before the stop is dropped: "
                               "protection is off there",
                               intent.user_id, intent.guild_id);
            end_intent(intent.guild_id, intent.user_id);
            continue;
        }
        context_.start(carry_out(std::move(guild), intent), "carrying out a punishment intended before the stop");
    }
}

host::Async<std::optional<bool>> Enforcement::carried_out_already(host::Guild& guild, Snowflake user_id) {
    const std::string punishment = configs_.get_guild_config(guild.id).punishment;
    if (punishment == "ban") {
        try {
            co_await guild.fetch_ban(user_id);
            co_return true;
        } catch (const host::NotFound&) {
            co_return false;
        } catch (const std::exception&) {
        }
        co_return std::nullopt;
    }
    const std::optional<host::MemberPtr> member = co_await current_member(guild, user_id);
    if (!member) co_return std::nullopt;
    if (punishment == "kick") co_return *member == nullptr;
    const std::optional<Snowflake> role = configs_.get_guild_config(guild.id).quarantine_role_id;
    co_return punishment == "quarantine" && *member && role && *role != 0 && (*member)->has_role(*role);
}

host::Async<void> Enforcement::carry_out(host::GuildPtr guild, Intent intent) {
    const host::Priority priority = punishment_priority(intent.kind);
    context_.log->info("DovaRaze: The punishment of user {} in guild {} was intended before the stop; carrying it out",
                       intent.user_id, guild->id);
    host::AccountPtr user = guild->get_member(intent.user_id);
    if (!user) user = context_.bot.get_user(intent.user_id);
    std::string error;
    if (!user) {
        try {
            user = co_await host::with_priority(priority, context_.bot.fetch_user(intent.user_id));
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!user) {
        // Left intended: the next start tries again.
        context_.log->error("DovaRaze: Could not carry out the punishment of user {} in guild {}: the user could not "
                            "be read ({})",
                            intent.user_id, guild->id, error);
        co_return;
    }
    if (co_await is_authorized(user, guild)) {
        context_.log->info("DovaRaze: User {} is exempt in guild {} now; their punishment intended before the stop is "
                           "dropped",
                           intent.user_id, guild->id);
        end_intent(intent.guild_id, intent.user_id);
        co_return;
    }
    const std::optional<bool> done =
        co_await host::with_priority(priority, carried_out_already(*guild, intent.user_id));
    if (done && *done) {
        co_await conclude_found(std::move(guild), std::move(user), intent);
        co_return;
    }
    // Not carried out (or Discord could not tell: a ban asked twice bans once): carried out now, as
    // it would have been live.
    co_await apply_punishment(std::move(guild), std::move(user), intent.kind);
}

host::Async<void> Enforcement::conclude_found(host::GuildPtr guild, host::AccountPtr user, Intent intent) {
    std::optional<PunishmentHold> punishing = hold_punishment(guild->id, user->id, intent.kind);
    // One under way meanwhile (their next action) ends it.
    if (!punishing) co_return;
    const std::string punishment = configs_.get_guild_config(guild->id).punishment;
    context_.log->info("DovaRaze: User {} was punished in guild {} before the stop ({}); recorded, not punished again",
                       user->id, guild->id, punishment);
    host::Embed alert = punishment_alert(guild->id, *user);
    const char* taken = punishment == "ban"    ? "User has been banned from the server."
                        : punishment == "kick" ? "User is no longer a member of the server."
                                               : "User has been quarantined.";
    alert.add_field("Action Taken", taken, false);
    PunishmentOutcome run;
    run.kind = intent.kind;
    run.began = std::min(context_.clock().now(), host::time_point_at(intent.at));
    co_await conclude_punishment(std::move(guild), std::move(user), std::move(alert), true, run);
}

}  // namespace dovaraze
