// Answering a ping raid by what the sender is and how destructive it was lately.
#include "dovaraze/messages/message_protection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/recovery.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

// Seconds, on the same scale as the clock's time(). The comparison is strict: an event 299 seconds
// old still counts and one exactly 300 seconds old does not.
constexpr double kScoreWindow = 300;
constexpr const char* kSynchronizeMark = "<:synchronize:1413693633646825482>";

// Counts the events stored under one key that fall inside the window. The whole list is tested, so
// the result does not depend on its order.
std::size_t recent(const ActionHistory& history, const char* key, double now) {
    const TimestampList* list = find_timestamps(history, key);
    // A sender with no list under this key counts as zero events, so that rule adds nothing to the
    // score.
    if (!list) return 0;
    return static_cast<std::size_t>(
        std::count_if(list->begin(), list->end(), [&](double t) { return now - t < kScoreWindow; }));
}

// How dangerous the sender was in the last five minutes: deletions, creations, webhooks and
// @everyone pings.
int suspicion_score(const ActionHistory& history, double now) {
    // Deletions, creations and webhooks add a fixed amount once their minimum count is reached,
    // however many more follow. One deleted channel and two created ones give 5 + 3 = 8, and ten
    // deleted channels alone still give 5.
    int score = 0;
    if (recent(history, "channel_delete", now) >= 1) score += 5;
    if (recent(history, "channel_create", now) >= 2) score += 3;
    if (recent(history, "role_delete", now) >= 1) score += 5;
    if (recent(history, "webhook_create", now) >= 1) score += 4;
    // The only part that grows with each event: one ping gives 3, two give 6, three give 9. A
    // single ping therefore reaches the threshold of 3 for automated senders, while a person needs
    // three pings, or pings combined with other actions, to reach 8.
    score += 3 * static_cast<int>(recent(history, "everyone_pings", now));
    return score;
}

}  // namespace

// Works in stages: score the sender, let a low-scoring person go with a warning, delete matching
// webhooks, then ban, kick or punish, and last decide on recovery. The stages hand results on
// through local flags, because C++ forbids co_await inside a catch handler: a handler only records
// what happened, and the code after it does the awaiting.
host::Async<void> MessageProtection::_handle_ping_punishment(host::GuildPtr guild, host::AccountPtr member,
                                                             std::string reason_detail, bool is_webhook,
                                                             std::optional<Enforcement::Cause> cause) {
    // Looked up before the try block, so a failure here reaches the caller instead of being logged
    // at the end.
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    // Filled by the outermost handler and read after the try block, where the error is logged.
    bool failed = false;
    std::string failure;
    std::string trace;
    try {
        const Snowflake guild_id = guild->id;
        const Snowflake user_id = member->id;
        const bool is_bot = member->user()->bot;
        const bool is_automated = is_bot || is_webhook;
        // Stays 0 when the guild or the sender has no recorded actions. A person is then only
        // warned, while a bot or webhook is still acted on.
        int score = 0;
        if (const auto* users = enforcement_.recent_actions().get(guild_id))
            if (const auto* history = users->get(user_id)) score = suspicion_score(*history, context_.clock().time());
        // For people this limit decides between a warning and a punishment. For automated senders
        // it only decides on recovery: a bot with score 0 is still banned, but no recovery
        // follows.
        const int threshold = is_automated ? 3 : 8;
        // Webhook is tested first, so a sender that is both a webhook and flagged as a bot is
        // named a webhook in the texts.
        const char* kind = is_webhook ? "webhook" : is_bot ? "bot" : "user";

        if (score < threshold && !is_automated) {
            bool warning_sent = false;
            try {
                // An unset channel and a stored 0 both mean there is nowhere to post.
                if (config.log_channel_id && *config.log_channel_id != 0) {
                    if (host::ChannelPtr log_channel = guild->get_channel(*config.log_channel_id)) {
                        host::Embed warn_embed(
                            fmt::format("{} DovaRaze: Suspicious Pings Detected", kWarningMark),
                            fmt::format("{} has been detected making unusual ping patterns.", member->mention()),
                            host::Color::gold(), context_.clock().now());
                        warn_embed.add_field("Action",
                                             "Monitoring activity. No action taken yet as this may be legitimate usage.",
                                             false);
                        co_await host::with_priority(kReporting, log_channel->send(host::MessageSend(std::move(warn_embed))));
                        // Set only after the send has completed. A missing channel or a send that
                        // throws leaves it false, and the log line below then says that no warning
                        // was posted.
                        warning_sent = true;
                    }
                }
            } catch (const std::exception& e) {
                context_.log->error("Failed to send warning: {}", e.what());
            }
            // Below the threshold the sender may be legitimate: a warning nobody could read is no
            // reason to punish.
            if (warning_sent)
                raid_lines_.info(guild_id, user_id, "DovaRaze: Warning issued for {} in guild {} for possible {}", user_id,
                                 guild_id, reason_detail);
            else
                raid_lines_.info(guild_id, user_id,
                                 "DovaRaze: No warning could be posted for {} in guild {} for possible {}; no action "
                                 "taken below the threshold ({}/{})",
                                 user_id, guild_id, reason_detail, score, threshold);
            // Ends the call for a person below the threshold whether or not the warning went out,
            // so neither punishment nor recovery is reached.
            co_return;
        }

        raid_lines_.warn(guild_id, user_id, "DovaRaze: Suspicion score {} for {} {} in guild {} for {}", score, kind,
                         user_id, guild_id, reason_detail);

        if (is_webhook) {
            // These three flags carry the outcome out of the handlers. `refused` is set only
            // together with `delete_failed` and picks the wording of the alert.
            bool webhook_deleted = false;
            bool delete_failed = false;
            bool refused = false;
            // The raider as far as it is known: the webhook in hand, else the messages' author.
            std::string raider_name = member->user()->name;
            std::optional<Snowflake> raider_channel;
            try {
                // Listing can fail as well as deleting. In that case the sender's own name and no
                // channel are what the alert has to go on.
                std::vector<host::WebhookPtr> webhooks = co_await guild->webhooks();
                for (const auto& webhook : webhooks) {
                    // Matches the webhook whose id is the sender's, and also webhooks whose
                    // attached user is the sender. The loop does not stop at the first match, so
                    // several can be deleted in one call.
                    if (webhook->id != user_id && !(webhook->user && webhook->user->id == user_id)) continue;
                    // Name and channel are stored before the delete, so that an alert about a
                    // failed delete names the webhook in question.
                    raider_name = webhook->name.value_or(raider_name);
                    raider_channel = webhook->channel_id;
                    co_await webhook->delete_("DovaRaze: Webhook raid detected - " + reason_detail);
                    webhook_deleted = true;
                    std::string deleted = fmt::format("Webhook '{}' was deleted for {}.", webhook->name.value_or(""),
                                                      reason_detail);
                    co_await enforcement_.log_action(guild, fmt::format("{} DovaRaze: Malicious Webhook Deleted", kFireball),
                                                     std::move(deleted), host::Color::red(),
                                                     std::vector<host::EmbedField>(), nullptr,
                                                     Enforcement::Report::attack);
                }
            } catch (const host::Forbidden& e) {
                // The specific errors must be caught before std::exception, or the general handler
                // would take them and the distinction would be lost.
                context_.log->error("Error deleting webhook: {}", e.what());
                delete_failed = refused = true;
            } catch (const host::NotFound& e) {
                // Leaves `delete_failed` unset, so no alert is posted. If nothing was deleted
                // before it, control goes on to the punishment below.
                context_.log->error("Error deleting webhook: {}", e.what());  // gone already: nothing to report
            } catch (const std::exception& e) {
                context_.log->error("Error deleting webhook: {}", e.what());
                delete_failed = true;
            }
            // A raider the bot cannot remove is the administrators' to remove: they must hear of it.
            if (delete_failed) {
                // Stays empty when no webhook had been matched before the failure; the sentence
                // then simply leaves the channel out.
                std::string where;
                if (raider_channel) where = fmt::format(" in <#{}>", *raider_channel);
                std::string description = fmt::format("Webhook '{}'{} is raiding with {}, but the bot cannot delete it!",
                                                      raider_name, where, reason_detail);
                std::vector<host::EmbedField> fields(1);
                fields[0].name = "Critical Alert";
                fields[0].value = refused ? "Bot lacks permissions to delete webhooks. Delete this webhook in the "
                                            "channel's settings now!"
                                          : "Deleting the webhook failed. Delete it in the channel's settings now!";
                co_await enforcement_.log_action(guild, "🚨 DovaRaze: Malicious Webhook - Cannot Delete",
                                                 std::move(description), host::Color::red(), std::move(fields), nullptr,
                                                 Enforcement::Report::attack);
            }
            // One deleted webhook is enough to finish here, without punishment or recovery.
            // Otherwise the sender goes on to the branches below, even after the alert.
            if (webhook_deleted) {
                context_.log->info("DovaRaze: Deleted malicious webhook in guild {}", guild_id);
                co_return;
            }
        }

        // Only apply_punishment can set this. A ban or kick made directly below leaves it false,
        // so a recovery can still follow.
        bool punished = false;
        if (is_bot) {
            // Roles exist only on a guild member. For any other kind of account the throw skips
            // the ban and the recovery.
            auto bot_member = std::dynamic_pointer_cast<host::Member>(member);
            if (!bot_member) throw host::MissingObject("bot " + std::to_string(user_id) + " has no roles in the guild");
            for (const auto& role : bot_member->roles()) {
                // The default role belongs to every member, so editing it would change permissions
                // for the whole guild.
                if (role->is_default()) continue;
                if (!role->permissions.get("mention_everyone") && !role->permissions.get("administrator")) continue;
                // Each role has its own try block, so one that cannot be edited stops neither the
                // remaining roles nor the ban.
                try {
                    host::RoleEdit edit;
                    // Starts from a copy of the role's present permissions, so everything but the
                    // two cleared ones is kept.
                    host::Permissions new_perms = role->permissions;
                    new_perms.set("mention_everyone", false);
                    new_perms.set("administrator", false);
                    edit.permissions = new_perms;
                    edit.reason = "DovaRaze: Removing permissions due to " + reason_detail;
                    co_await role->edit(std::move(edit));
                    co_await enforcement_.log_action(
                        guild, fmt::format("{} DovaRaze: Removed Permissions", kFireball),
                        fmt::format("Bot {} was detected making {}. Removed permissions from role {}.",
                                    member->mention(), reason_detail, role->name),
                        host::Color::orange(), {}, member, Enforcement::Report::attack);
                } catch (const host::Forbidden&) {
                    context_.log->warn("No permission to edit role {} in guild {}", role->name, guild_id);
                } catch (const std::exception& e) {
                    context_.log->error("Error editing role: {}", e.what());
                }
            }
            const std::string reason = "DovaRaze: " + reason_detail + " detected";
            // Two different ways to fail: a refused ban leads to a kick, while any other error
            // skips the kick and goes straight to the guild's punishment.
            bool ban_refused = false;
            bool punish = false;
            try {
                host::BanOptions options;
                options.reason = reason;
                co_await guild->ban(user_id, options);
                co_await enforcement_.log_action(
                    guild, fmt::format("{} DovaRaze: Bot Banned", kFireball),
                    fmt::format("Bot {} was banned for {}.", member->mention(), reason_detail), host::Color::red(), {},
                    member, Enforcement::Report::attack);
                context_.log->info("DovaRaze: Banned bot {} from guild {} for {}", user_id, guild_id, reason_detail);
            } catch (const host::Forbidden&) {
                ban_refused = true;
            } catch (const std::exception& e) {
                context_.log->error("Error banning bot for {}: {}", reason_detail, e.what());
                punish = true;
            }
            if (ban_refused) {
                try {
                    co_await bot_member->kick(reason);
                    co_await enforcement_.log_action(
                        guild, fmt::format("{} DovaRaze: Bot Kicked", kFireball),
                        fmt::format("Bot {} was kicked for {}.", member->mention(), reason_detail),
                        host::Color::orange(), {}, member, Enforcement::Report::attack);
                    context_.log->info("DovaRaze: Kicked bot {} from guild {} for {}", user_id, guild_id,
                                       reason_detail);
                } catch (const host::Forbidden&) {
                    context_.log->error("Missing permissions to kick bot {} in guild {}", user_id, guild_id);
                    // With ban and kick both refused, the guild's punishment is the last resort.
                    punish = true;
                }
            }
            if (punish) punished = co_await enforcement_.apply_punishment(guild, member, AttackerKind::raider, cause);
        } else {
            // Reached by people at or above the threshold, and by webhook senders not flagged as
            // bots when no webhook was deleted.
            punished = co_await enforcement_.apply_punishment(guild, member, AttackerKind::raider, cause);
        }

        // A punishment that took effect has already recovered the guild (or another call is
        // punishing this user and will): a second run straight after would find the first one's
        // repairs and undo them against stale audit entries. A sender who only posted leaves a
        // recovery nothing to give back but their messages, which the raid's clean-up takes.
        const bool recover = config.auto_recover && score >= threshold && !punished;
        if (recover && !recovery_.has_work(guild_id, member->id, context_.clock().now())) {
            recovery_.clean_up_messages(guild, member);
        } else if (recover) {
            // Has its own handler, so a failed recovery is logged as such and not as a failure of
            // the punishment.
            try {
                // A recovery for this raider already under way makes this one return at once;
                // only a recovery that ran is announced.
                const bool already_running = recovery_.in_progress(guild_id, member->id);
                // The running state is read before this await, because afterwards it could no
                // longer tell whether another call had started the recovery.
                co_await host::with_priority(kRepairing, recovery_.recover_changes(guild, member));
                if (!already_running)
                    co_await enforcement_.log_action(
                        guild, fmt::format("{} DovaRaze: Auto-Recovery Initiated", kSynchronizeMark),
                        fmt::format("Attempting to revert changes made by {} {}", kind, member->mention()),
                        host::Color::blue());
            } catch (const std::exception& e) {
                context_.log->error("Error during auto-recovery: {}", e.what());
                context_.log->error("{}", traceback_text(e, "DovaRaze._handle_ping_punishment"));
            }
        }
    } catch (const std::exception& e) {
        // The texts are copied here because the exception object cannot be relied on once the
        // handler ends.
        failed = true;
        failure = e.what();
        trace = traceback_text(e, "DovaRaze._handle_ping_punishment");
    }
    if (failed) {
        context_.log->error("Error handling ping punishment: {}", failure);
        context_.log->error("{}", trace);
    }
}

}  // namespace dovaraze
