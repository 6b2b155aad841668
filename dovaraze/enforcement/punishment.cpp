// Acting against an actor who reached a threshold: ban, kick or quarantine, reported to the log
// channel, then the guild's recovery.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/priorities.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/permissions.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

constexpr const char* kPunishmentReason = "DovaRaze: Suspicious administrative actions detected";

// "• Channel Delete: 3 actions" per list-valued key with entries inside the window, in the
// history's order.
std::string detected_actions(const ActionHistory& history, double window_start) {
    std::string out;
    for (const auto& [key, value] : history) {
        const auto* list = std::get_if<TimestampList>(&value);
        if (!list) continue;
        auto count = std::count_if(list->begin(), list->end(), [window_start](double t) { return t > window_start; });
        if (count == 0) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("• {}: {} actions", host::title_case(key), count);
    }
    return out;
}

}  // namespace

Enforcement::Enforcement(const Context& context, ConfigStore& configs, QuarantineStore& quarantine)
    : context_(context), configs_(configs), quarantine_(quarantine), _quarantine_role_locks(context.bot.executor()) {}

Enforcement::~Enforcement() = default;

bool Enforcement::first_report(Snowflake guild_id, Snowflake user_id, const std::string& failure) {
    // Every further action of an attacker who cannot be punished tries again; the administrators
    // learn of the failure once, and again only when it changes.
    auto reported = failures_reported_.try_emplace(std::make_pair(guild_id, user_id), failure);
    if (!reported.second && reported.first->second == failure) {
        context_.log->warn("DovaRaze: Punishment of user {} in guild {} failed again; already reported", user_id,
                           guild_id);
        return false;
    }
    reported.first->second = failure;
    return true;
}

host::Async<void> Enforcement::report_failure(host::GuildPtr guild, Snowflake user_id, host::Embed alert) {
    std::string failure;
    for (const auto& field : alert.fields)
        if (field.name == "Action Failed") failure = field.value;
    if (first_report(guild->id, user_id, failure)) co_await send_notification(guild, std::move(alert));
}

host::Async<bool> Enforcement::apply_punishment(host::GuildPtr guild, host::AccountPtr user, host::Priority priority) {
    if (!std::dynamic_pointer_cast<host::Member>(user)) {
        // An audit entry's actor who is not cached as a member; one who has left (or was already
        // removed by an earlier punishment) cannot be punished.
        host::MemberPtr resolved = co_await host::with_priority(priority, _resolve_member(guild, user));
        if (!resolved) {
            context_.log->warn("DovaRaze: apply_punishment could not resolve user to Member; aborting");
            co_return false;
        }
        user = resolved;
    }
    const Snowflake guild_id = guild->id;
    const Snowflake user_id = user->id;
    const std::string key = fmt::format("{}_{}_punishment", guild_id, user_id);
    if (_active_punishments.count(key)) {
        context_.log->info("DovaRaze: Punishment already in progress for user {} in guild {}", user_id, guild_id);
        co_return true;
    }
    _active_punishments.insert(key);
    // Removed however the call ends, cancellation included, so the user can be punished again.
    struct Release {
        std::set<std::string>& set;
        std::string key;
        ~Release() { set.erase(key); }
    } release{_active_punishments, key};

    // The key stays while a failed punishment waits to be tried again: the attacker's further
    // events are counted (the next try's alert shows them) but start no punishment of their own.
    host::Clock& clock = context_.clock();
    const double give_up_at = clock.monotonic() + kRetryPunishmentFor;
    double pause = kFirstRetryPause;
    host::MemberPtr member = std::static_pointer_cast<host::Member>(user);
    for (int tries = 1;; ++tries) {
        PunishmentTry attempt = co_await host::with_priority(priority, try_punishment(guild, member));
        if (!attempt.failed) co_return attempt.result;
        if (clock.monotonic() + pause > give_up_at) {
            context_.log->error("DovaRaze: Gave up punishing user {} in guild {} after {} tries", user_id, guild_id,
                                tries);
            co_await report_failure(guild, user_id, std::move(*attempt.failed));
            co_return false;
        }
        context_.log->warn("DovaRaze: Punishment of user {} in guild {} failed; trying again in {:.0f}s", user_id,
                           guild_id, pause);
        co_await clock.sleep(host::Duration(pause));
        pause = std::min(pause * 2, kLongestRetryPause);
        if (!co_await host::with_priority(priority, still_to_punish(guild, member))) {
            // Gone before Discord let the punishment through: the administrators must still learn
            // that it never took effect. Protection turned off or the user exempted meanwhile
            // ends it quietly.
            if (!member) co_await report_failure(guild, user_id, std::move(*attempt.failed));
            co_return false;
        }
    }
}

host::Async<bool> Enforcement::still_to_punish(host::GuildPtr guild, host::MemberPtr& member) {
    const Snowflake user_id = member->id;
    if (!configs_.get_guild_config(guild->id).enabled) {
        context_.log->info("DovaRaze: Protection of guild {} was turned off; no longer punishing user {}", guild->id,
                           user_id);
        co_return false;
    }
    host::MemberPtr current = guild->get_member(user_id);
    if (!current) {
        try {
            current = co_await guild->fetch_member(user_id);
        } catch (const host::NotFound&) {
            current = nullptr;
        } catch (const std::exception&) {
            current = member;  // Discord still failing: the next try will tell
        }
    }
    if (!current) {
        context_.log->warn("DovaRaze: User {} left guild {} before their punishment could be applied", user_id,
                           guild->id);
        member = nullptr;
        co_return false;
    }
    member = current;
    if (co_await is_authorized(member, guild)) {
        context_.log->info("DovaRaze: User {} is exempt in guild {} now; no longer punishing them", user_id, guild->id);
        co_return false;
    }
    co_return true;
}

host::Async<Enforcement::PunishmentTry> Enforcement::try_punishment(host::GuildPtr guild, host::MemberPtr member) {
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    const Snowflake guild_id = guild->id;
    const Snowflake user_id = member->id;
    host::Embed alert;
    bool punishing = false;  // the alert is built and the punishment request is under way
    bool refused_now = false;  // Discord refused a request (403): no later try can do better
    std::string error_text;
    std::string trace;
    try {
        const bool is_owner = member->id == guild->owner_id;
        host::MemberPtr me = guild->me();
        if (!me) throw host::MissingObject(fmt::format("the bot is not a member of guild {}", guild_id));
        host::RolePtr member_top = member->top_role();
        host::RolePtr bot_top = me->top_role();
        if (!member_top || !bot_top) throw host::MissingObject(fmt::format("roles of guild {} are not cached", guild_id));
        if (!is_owner && *member_top >= *bot_top) {
            context_.log->error("DovaRaze: Cannot manage user {} - their role is higher than bot's role", member->id);
            host::Embed embed("<:alert:1396827200677871667> DovaRaze: Permission Hierarchy Issue",
                              fmt::format("Cannot manage {} - their highest role is above the bot's role!", member->mention()),
                              host::Color::red(), context_.clock().now());
            embed.add_field("Required Action",
                            "Move the DovaRaze bot's role above all moderator/admin roles to enable proper protection.",
                            false);
            embed.add_field("User Details",
                            fmt::format("User: {}\nTop Role: {}\nBot Top Role: {}", member->mention(),
                                        member_top->mention(), bot_top->mention()),
                            false);
            if (config.log_channel_id && *config.log_channel_id != 0 && first_report(guild_id, user_id, embed.title.value_or("")))
                if (host::ChannelPtr channel = guild->get_channel(*config.log_channel_id))
                    co_await host::with_priority(kReporting, channel->send(host::MessageSend(std::move(embed))));
            co_return PunishmentTry{};
        }

        alert = host::Embed("<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered",
                            fmt::format("Suspicious activity detected from {} ({})", member->mention(), member->id),
                            host::Color::red(), context_.clock().now());
        if (auto* users = recent_actions_.get(guild_id))
            if (auto* history = users->get(member->id)) {
                const double window_start = context_.clock().time() - 3600;
                std::string lines = detected_actions(*history, window_start);
                if (!lines.empty()) alert.add_field("Detected Actions (Last Hour)", lines, false);
            }

        const std::string punishment = config.punishment;
        std::vector<Snowflake> current_roles;
        if (punishment == "quarantine")
            for (const auto& role : member->roles())
                if (!role->is_default()) current_roles.push_back(role->id);

        punishing = true;
        bool refused = false;
        bool applied = true;
        if (is_owner) {
            // The owner cannot be banned, kicked or stripped; asking Discord only earns a refusal.
            context_.log->warn("DovaRaze: Not punishing user {} - they own guild {}", member->id, guild_id);
            alert.add_field("Action Failed", "No punishment was applied because the user owns the server.", false);
            refused = true;
        } else if (punishment == "ban") {
            bool forbidden = false;
            try {
                host::BanOptions options;
                options.reason = kPunishmentReason;
                options.delete_message_seconds = 0;
                co_await guild->ban(member->id, options);
            } catch (const host::Forbidden&) {
                forbidden = true;
            }
            if (forbidden) {
                context_.log->error("DovaRaze: Failed to ban user {} - missing permissions", member->id);
                alert.add_field("Action Failed", "Failed to ban user due to insufficient permissions.", false);
                refused = true;
            } else {
                alert.add_field("Action Taken", "User has been banned from the server.", false);
                context_.log->info("DovaRaze: Banned user {} from guild {}", member->id, guild_id);
            }
        } else if (punishment == "kick") {
            bool forbidden = false;
            try {
                co_await member->kick(std::string(kPunishmentReason));
            } catch (const host::Forbidden&) {
                forbidden = true;
            }
            if (forbidden) {
                context_.log->error("DovaRaze: Failed to kick user {} - missing permissions", member->id);
                alert.add_field("Action Failed", "Failed to kick user due to insufficient permissions.", false);
                refused = true;
            } else {
                alert.add_field("Action Taken", "User has been kicked from the server.", false);
                context_.log->info("DovaRaze: Kicked user {} from guild {}", member->id, guild_id);
            }
        } else if (punishment == "quarantine") {
            QuarantineOutcome outcome = co_await _quarantine_member(guild, member, &alert, current_roles);
            if (outcome == QuarantineOutcome::already_quarantined) co_return PunishmentTry{true, std::nullopt};
            if (outcome == QuarantineOutcome::failed) co_return PunishmentTry{false, std::move(alert)};
            refused = outcome == QuarantineOutcome::refused;
        } else {
            // A hand-edited file: nobody is punished, and the alert must not read as if someone were.
            context_.log->warn("DovaRaze: Invalid punishment setting \"{}\" in guild {}; no punishment applied",
                              punishment, guild_id);
            alert.add_field("Action Failed",
                            fmt::format("No punishment was applied because the punishment setting \"{}\" is invalid.",
                                        punishment),
                            false);
            applied = false;
        }

        // A refusal is reported too: the administrators must learn that the attacker is still active.
        if (refused || !applied)
            co_await report_failure(guild, user_id, alert);
        else {
            failures_reported_.erase({guild_id, user_id});
            co_await send_notification(guild, alert);
        }
        punishing = false;
        if (refused) co_return PunishmentTry{};

        if (config.auto_recover && recover_) {
            try {
                co_await recover_(guild, member);
            } catch (const std::exception& e) {
                context_.log->error("Error during auto-recovery: {}", e.what());
            }
        }
        co_return PunishmentTry{applied, std::nullopt};
    } catch (const std::exception& e) {
        error_text = e.what();
        trace = traceback_text(e, "DovaRaze.apply_punishment");
        refused_now = dynamic_cast<const host::Forbidden*>(&e) != nullptr;
    }
    context_.log->error("Error applying punishment: {}", error_text);
    context_.log->error("{}", trace);
    if (punishing) {
        alert.add_field("Action Failed", fmt::format("Failed to apply punishment due to an error: {}", error_text), false);
        if (!refused_now) co_return PunishmentTry{false, std::move(alert)};
        co_await report_failure(guild, user_id, alert);
    }
    co_return PunishmentTry{};
}

}  // namespace dovaraze
