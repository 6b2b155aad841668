// Telling the guild's owner about an attack and what the recovery did: by direct message, or in
// the log channel when the owner's direct messages refuse it.
#include "dovaraze/recovery/recovery_reports.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/enforcement/report_nonce.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace dovaraze {

namespace rt = recovery_text;

namespace {

// Discord's markup for a custom emoji, by name and id. Here it is always handed to fmt as an
// argument, never written into a format string.
constexpr const char* kCheck = "<:check:1328304584464273449>";

constexpr const char* kWarning = "<:warningcircle:1394409293532364900>";

// "Threat Neutralized" and "Server Restored" only for a run that read everything the attacker
// did and left nothing it may still be told of undone: one that could not may have left part of
// the attack in place. Nothing is neutralized while the attacker could not be punished.
std::string current_status(int failures, bool complete, std::size_t not_yet_undone, bool unpunished) {
    // The first case that holds decides the whole text, worst news first: unpunished, then
    // incomplete, then not yet undone. With an unpunished attacker and 3 items not yet undone,
    // only the missing punishment is told here; the 3 items still have their own field in the
    // alert.
    if (unpunished)
        return fmt::format("{0} **Attacker Not Punished**: the bot could not punish them; remove their permissions "
                           "now\n{1} **Protection Active**",
                           kWarning, kCheck);
    if (!complete)
        return fmt::format("{0} **Recovery May Be Incomplete**: part of what the attacker did could not be read\n{1} "
                           "**Protection Active**",
                           kWarning, kCheck);
    // The count is the third argument, so 4 open items read "4 deleted items are not back yet".
    // Failed actions are not mentioned in this case; the alert names them in a separate field.
    if (not_yet_undone > 0)
        return fmt::format("{0} **Recovery Continuing**: {2} deleted items are not back yet; they are undone as soon "
                           "as they can be\n{1} **Protection Active**",
                           kWarning, kCheck, not_yet_undone);
    std::string restored = fmt::format("{} **Server Restored**", kCheck);
    // Failures replace only the middle line: with 2 of them it reads "2 recovery actions failed",
    // while the lines on the threat and the protection stay, since the attacker was punished and
    // everything was read.
    if (failures > 0)
        restored = fmt::format("{} **Restoration Incomplete**: {} recovery actions failed", kWarning, failures);
    return fmt::format("{0} **Threat Neutralized**\n{1}\n{0} **Protection Active**", kCheck, restored);
}

}  // namespace

// Tries the owner's direct messages first, then the guild's log channel. The caller gets no result
// and no exception derived from std::exception: such a failure ends in the log.
host::Async<void> RecoveryReports::tell_owed_while_off(host::GuildPtr guild, std::size_t owed) {
    std::string error;
    try {
        host::MemberPtr owner = guild->owner();
        if (!owner) co_return;
        host::Embed embed(fmt::format("{} DovaRaze: Repair Waiting For Protection", kWarning),
                          fmt::format("**{}** was attacked before the bot stopped, and {} deleted items were still owed "
                                      "back then. Protection is off in this server now, so they are not made again. "
                                      "Turn it on (`dovaraze enable`) and the repair goes on; what was lost more than an "
                                      "hour before is named instead.",
                                      guild->name, owed),
                          host::Color::gold(), context_.clock().now());
        // Only Forbidden leads on to the log channel; any other exception goes to the outer
        // handler and the channel is not tried. The second send stands after this block because
        // C++ allows no co_await inside a catch handler.
        try {
            co_await owner->send(host::MessageSend(embed));
            co_return;
        } catch (const host::Forbidden&) {
            // Closed to the bot: the log channel, if there is one.
        }
        // No channel set and a channel the guild does not return both end as a null pointer, so
        // one warning covers the two.
        const std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
        host::ChannelPtr log_channel = log_channel_id ? guild->get_channel(*log_channel_id) : nullptr;
        if (!log_channel) {
            context_.log->warn("DovaRaze: The owner of guild {} could not be told what it is owed", guild->id);
            co_return;
        }
        // Changed only after the direct message was refused, so the owner's own copy carries no
        // mention. In the channel others read it too, and the mention says whom it is for.
        embed.description = owner->mention() + " - " + embed.description.value_or("");
        co_await log_channel->send(host::MessageSend(embed));
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error telling the owner of guild {} what it is owed: {}", guild->id, error);
}

// Returns the id of the message that was sent, whether to the owner or to the log channel. 0 means
// there is no id to give: no owner, no usable log channel, an exception, or a send that returned
// no message. The lists and texts are taken by value, so the coroutine keeps its own copies while
// it is suspended.
host::Async<Snowflake> RecoveryReports::send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                                         std::vector<std::string> recovery_actions,
                                                         std::vector<std::string> not_looked_at,
                                                         std::vector<std::string> not_yet_undone, bool unpunished,
                                                         bool resumed, std::string unkept,
                                                         std::optional<std::string> nonce) {
    std::string error;
    std::string trace;
    try {
        host::MemberPtr owner = guild->owner();
        if (!owner) {
            context_.log->warn("Could not find guild owner for {} ({})", guild->name, guild->id);
            co_return 0;
        }
        const bool complete = not_looked_at.empty();
        std::string description =
            fmt::format("**{}** was under attack but has been successfully protected!", guild->name);
        // Each later case overwrites the text chosen before it, which gives the same precedence as
        // current_status: unpunished over incomplete over not yet undone. Keep the two in step, or
        // the description and the status field will contradict each other.
        if (!complete)
            description = fmt::format("**{}** was under attack. The attacker was stopped, but the recovery may be "
                                      "incomplete.",
                                      guild->name);
        else if (!not_yet_undone.empty())
            description = fmt::format("**{}** was under attack. The attacker was stopped; the recovery is not finished "
                                      "yet.",
                                      guild->name);
        if (unpunished)
            description = fmt::format("**{}** was under attack. The attacker could not be punished and may still "
                                      "act; what the recovery did is below.",
                                      guild->name);
        // Appended once the description is settled, so it follows whichever of the four texts was
        // chosen.
        if (resumed)
            description += " The bot was restarted while the recovery was under way; it went on once the bot was back.";
        // Nobody is told the attack was stopped while the attacker could not be punished.
        host::Embed embed(std::string(unpunished ? rt::kAlertUnpunishedTitle : rt::kAlertTitle), std::move(description),
                          host::Color::red(), context_.clock().now());
        embed.add_field(std::string(rt::kAttackerField),
                        fmt::format("{} ({})\n**Username:** {}", attacker->mention(), attacker->id, attacker->user()->name), true);
        embed.add_field("🏰 Server", fmt::format("**{}**\nID: {}", guild->name, guild->id), true);
        // Counted once; the summary, the field of failures and the status all draw on these counts
        // and so agree.
        const rt::ActionCounts counts = rt::count_actions(recovery_actions);
        // Without actions the field is left out. Its "No recovery actions needed" text is for
        // actions that yield no summary line.
        if (!recovery_actions.empty()) {
            std::vector<std::string> lines = rt::alert_summary_lines(counts);
            embed.add_field(fmt::format("{} Recovery Actions Completed", kCheck),
                            lines.empty() ? std::string("No recovery actions needed") : fmt::format("{}", fmt::join(lines, "\n")),
                            false);
        }
        // What did not come back is named: the owner may have to make it by hand (what a long stop
        // put beyond the repair's reach, say).
        if (counts.failures > 0)
            embed.add_field(std::string(rt::kNotDoneTitle), rt::recovery_actions_field(rt::failures(recovery_actions)),
                            false);
        if (!complete)
            embed.add_field(std::string(rt::kIncompleteTitle), rt::bullet_lines(not_looked_at), false);
        // Added only when there is something to list, as Discord refuses an embed field with an
        // empty value.
        if (!not_yet_undone.empty())
            embed.add_field(std::string(rt::kNotYetUndoneTitle), rt::bullet_lines(not_yet_undone), false);
        embed.add_field("<a:94843fireball:1415550664897069226> Current Status",
                        current_status(counts.failures, complete, not_yet_undone.size(), unpunished), false);
        // Moved from here, so unkept must not be read further down.
        if (!unkept.empty()) embed.add_field(std::string(rt::kUnkeptTitle), std::move(unkept), false);
        embed.add_field("💡 Recommendations",
                        "• Review your server's admin permissions\n• Consider updating your whitelist\n• Check recent "
                        "role/permission changes\n• Monitor for any suspicious activity",
                        false);
        if (host::MemberPtr me = guild->me())
            embed.set_footer("Velkari DovaRaze System", me->display_avatar().url());
        else
            embed.set_footer("Velkari DovaRaze System");

        // As in tell_owed_while_off, only Forbidden falls through to the log channel. The embed is
        // passed without being moved, because the second attempt changes and sends it again.
        try {
            const host::MessagePtr sent = co_await owner->send(nonced_send(embed, nonce));
            context_.log->info("Sent attack alert DM to guild owner {} ({}) for guild {}", owner->user()->name, owner->id,
                               guild->name);
            co_return sent ? sent->id : 0;
        } catch (const host::Forbidden&) {
            // The owner's direct messages are closed to the bot: the log channel gets it instead.
        }
        context_.log->warn("Could not send DM to guild owner {} - DMs disabled", owner->user()->name);
        const std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
        // An id of 0 counts as no channel set. The warning just above is then the only trace of
        // the undelivered alert.
        if (!log_channel_id || *log_channel_id == 0) co_return 0;
        host::ChannelPtr log_channel = guild->get_channel(*log_channel_id);
        if (!log_channel) {
            context_.log->error("DovaRaze: Owner alert for guild {} not delivered: direct messages are closed and log "
                                "channel {} is gone",
                                guild->id, *log_channel_id);
            co_return 0;
        }
        // The prefix and the mention go only on the channel's copy; title and description are
        // optional in the embed, hence the empty fallbacks.
        embed.title = std::string(rt::kOwnerAlertPrefix) + embed.title.value_or("");
        embed.description = owner->mention() + " - " + embed.description.value_or("");
        const host::MessagePtr posted = co_await log_channel->send(nonced_send(embed, nonce));
        context_.log->info("Sent attack alert to log channel for guild {}", guild->name);
        co_return posted ? posted->id : 0;
    } catch (const std::exception& e) {
        // Both texts are taken while the exception is still alive; it is gone once the handler
        // ends, and the logging comes after that.
        error = e.what();
        trace = traceback_text(e, "DovaRaze.send_owner_alert");
    }
    context_.log->error("Error sending owner alert: {}", error);
    context_.log->error("{}", trace);
    // Reached only after an exception; every other path has returned by now.
    co_return 0;
}

}  // namespace dovaraze
