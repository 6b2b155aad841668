// The summary of a recovery run in the log channel, followed by the owner's alert.
#include "dovaraze/recovery/recovery_reports.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/enforcement/report_nonce.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "dovaraze/recovery/shown_deletions.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace dovaraze {

std::vector<std::string> RecoveryReports::not_yet_undone(const RecoveryRun& run) const {
    // Until the run has looked again, a deletion the audit log does not show yet may be the
    // attacker's: it is named as not undone, and nobody is told the server is restored.
    std::vector<std::string> lines =
        run.stage == RunStage::first_pass ? shown_.not_undone(run) : std::vector<std::string>();
    for (const Loss* loss : run.debt->owed()) {
        std::string line = loss->described();
        if (loss->waits_for)
            if (const Loss* category = run.debt->open(*loss->waits_for))
                line += ", waiting for its category " + category->name() + " to be made again";
        lines.push_back(std::move(line));
    }
    return lines;
}

host::Async<ReportSaid> RecoveryReports::report(const RecoveryRun& run, std::string unkept) {
    const std::vector<std::string>& actions = run.recovery_actions;
    const bool complete = run.not_looked_at.empty();
    const std::vector<std::string> missing = not_yet_undone(run);
    const bool settled = missing.empty();
    if (actions.empty() && complete && settled && run.reports == 0 && !run.unreported) {
        context_.log->info("DovaRaze: No recovery actions needed for guild {}", run.guild->id);
        co_return ReportSaid{};
    }
    std::vector<host::EmbedField> fields;
    fields.push_back(host::EmbedField{"Recovery Actions",
                                      actions.empty() ? std::string(recovery_text::kNothingUndone)
                                                      : recovery_text::recovery_actions_field(actions),
                                      false});
    fields.push_back(host::EmbedField{"Summary", recovery_text::summary_field(recovery_text::count_actions(actions)), false});
    std::string description = "Intelligent recovery completed after attack by " + run.member->mention();
    if (run.stage != RunStage::first_pass) description += ", what the audit log showed late included";
    if (!complete) {
        // What was not read may hold more of the attack: nobody may take the run for the whole of it.
        description = "Recovery after the attack by " + run.member->mention() +
                      " may be incomplete: part of what they did could not be read.";
        fields.push_back(host::EmbedField{std::string(recovery_text::kIncompleteTitle),
                                          recovery_text::bullet_lines(run.not_looked_at), false});
        context_.log->warn("DovaRaze: Recovery of guild {} may be incomplete: {} kinds of entries not fully read",
                           run.guild->id, run.not_looked_at.size());
    } else if (!settled) {
        description = "Recovery after the attack by " + run.member->mention() +
                      " is not finished: what is named below is not back yet (the audit log may show part of the "
                      "attack late), and is undone as soon as it can be.";
    }
    if (!settled) {
        const double in = std::max(0.0, run.look_again_at - context_.clock().monotonic());
        const host::TimePoint again = host::time_point_at(context_.clock().time() + in);
        fields.push_back(host::EmbedField{std::string(recovery_text::kNotYetUndoneTitle),
                                          recovery_text::bullet_lines(missing) + "\nLooked at again at " +
                                              host::format_discord_time(again, 'T'),
                                          false});
        context_.log->warn("DovaRaze: Recovery of guild {} not finished: {} deletions not undone yet",
                           run.guild->id, missing.size());
    }
    if (run.resumed) description = "Resumed after the bot was restarted. " + description;
    if (!unkept.empty()) fields.push_back(host::EmbedField{std::string(recovery_text::kUnkeptTitle), unkept, false});
    PendingPosts::Round round = sent_.next(run.guild->id, run.member->id);
    // A punishment found carried out at a start, or a run that goes on unreported, with nothing kept
    // of this attack's reports: what the run's first report says may have gone out before the stop,
    // and is looked for before it is sent.
    if (run.reports == 0 && run.reported_since &&
        !sent_.begun_since(run.guild->id, run.member->id, *run.reported_since)) {
        if (round.summary == PendingPosts::Step::send) round.summary = PendingPosts::Step::look;
        if (round.alert == PendingPosts::Step::send) round.alert = PendingPosts::Step::look;
    }
    co_await once(run, PendingPosts::Part::summary, round.summary, [&](std::string nonce) -> host::Async<Snowflake> {
        return enforcement_.log_report(run.guild, std::string(recovery_text::kSummaryTitle), description,
                                       host::Color::blue(), fields, run.member, Enforcement::Report::notice,
                                       std::move(nonce));
    });
    co_await once(run, PendingPosts::Part::alert, round.alert, [&](std::string nonce) -> host::Async<Snowflake> {
        return host::with_priority(kReporting, send_owner_alert(run.guild, run.member, actions, run.not_looked_at,
                                                                missing, run.unpunished, run.resumed, unkept,
                                                                std::move(nonce)));
    });
    context_.log->info("DovaRaze: Recovery completed for guild {}. Total actions: {}", run.guild->id, actions.size());
    co_return ReportSaid{true, settled};
}

host::Async<void> RecoveryReports::once(const RecoveryRun& run, PendingPosts::Part part, PendingPosts::Step step,
                                        std::function<host::Async<Snowflake>(std::string nonce)> send) {
    const Snowflake guild_id = run.guild->id;
    const Snowflake attacker = run.member->id;
    const char* what = history_rows::report_part_name(part);
    if (step == PendingPosts::Step::skip) {
        context_.log->info("DovaRaze: The {} of the attack by {} in guild {} was sent before the stop; not sent again",
                           what, attacker, guild_id);
        co_return;
    }
    if (step == PendingPosts::Step::look) {
        if (const Snowflake found = co_await posted(run, part)) {
            context_.log->info("DovaRaze: The {} of the attack by {} in guild {} was sent before the stop (message "
                               "{}); not sent again",
                               what, attacker, guild_id, found);
            // Noted as about to be sent first, so that a part found without a row of its own has one.
            if (!sent_.last(guild_id, attacker, part)) sent_.about_to_send(guild_id, attacker, part);
            sent_.sent(guild_id, attacker, part, found);
            co_return;
        }
    }
    // About to be sent: noted beside the request, which carries the part's nonce. A stop before its
    // answer finds it noted, or finds nothing noted and the post on Discord; either way Discord posts
    // it once.
    const std::int64_t round = sent_.about_to_send(guild_id, attacker, part);
    const Snowflake message = co_await send(report_nonce(guild_id, attacker, round, what));
    sent_.sent(guild_id, attacker, part, message);
}

host::Async<Snowflake> RecoveryReports::posted(const RecoveryRun& run, PendingPosts::Part part) {
    // Newer than the one of the attacker's reports sent before it; without one, than a while
    // before it was about to be sent (Discord's clock and the bot's agree to a second or two), or
    // than the punishment found carried out.
    constexpr double kBefore = 60;
    const history_rows::PendingPost* last = sent_.last(run.guild->id, run.member->id, part);
    Enforcement::SoughtReport sought;
    sought.attacker = run.member->id;
    sought.attacker_field = std::string(recovery_text::kAttackerField);
    // This attack's part, as the history kept it about to be sent: newer than the one sent before.
    const bool kept = last && !last->sent && (!run.reported_since || last->pending_since >= *run.reported_since);
    if (kept && last->message_id != 0)
        sought.after = last->message_id;
    else if (kept)
        sought.after = host::time_snowflake(host::time_point_at(last->pending_since - kBefore));
    else if (run.reported_since)
        sought.after = host::time_snowflake(host::time_point_at(*run.reported_since - kBefore));
    else
        co_return 0;
    const std::string alert_title(recovery_text::kAlertTitle);
    const std::string unpunished_title(recovery_text::kAlertUnpunishedTitle);
    const std::string prefix(recovery_text::kOwnerAlertPrefix);
    std::string error;
    try {
        // The alert goes to the owner by direct message, and to the log channel only when that refuses it.
        if (part == PendingPosts::Part::alert) {
            sought.titles = {alert_title, unpunished_title};
            const Snowflake direct = co_await enforcement_.find_report(run.guild, Enforcement::Place::owner, sought);
            if (direct != 0) co_return direct;
            sought.titles = {prefix + alert_title, prefix + unpunished_title};
        } else {
            sought.titles = {std::string(recovery_text::kSummaryTitle)};
        }
        co_return co_await enforcement_.find_report(run.guild, Enforcement::Place::log_channel, sought);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Sent again rather than missed: its nonce keeps Discord from posting it twice within minutes.
    context_.log->warn("DovaRaze: Could not look for the {} of the attack by {} in guild {} ({}); it is sent",
                       history_rows::report_part_name(part), run.member->id, run.guild->id, error);
    co_return 0;
}

host::Async<void> RecoveryReports::report_unreadable(const RecoveryRun& run, std::string unkept) {
    const std::vector<std::string> lines =
        shown_.lately(run.guild->id, kRecoveryWindowSeconds);
    std::vector<host::EmbedField> fields;
    fields.push_back(host::EmbedField{"Deleted In The Last 10 Minutes",
                                      lines.empty() ? std::string("No deletions were seen.")
                                                    : recovery_text::bullet_lines(lines),
                                      false});
    fields.push_back(host::EmbedField{"What To Do",
                                      "Check the server against its backup; `dovaraze backup restore` makes again what "
                                      "the backup holds and the server lacks.",
                                      false});
    if (!unkept.empty()) fields.push_back(host::EmbedField{std::string(recovery_text::kUnkeptTitle), unkept, false});
    context_.log->error("DovaRaze: Could not recover guild {} after the attack by {}: the audit log could not be read",
                        run.guild->id, run.member->id);
    // An attack report: the owner gets it when the log channel cannot take it.
    co_await enforcement_.log_action(
        run.guild, std::string(recovery_text::kUnreadableTitle),
        fmt::format("What {} did could not be read from the audit log ({}), so nothing was undone. Who deleted what "
                    "below could not be told.",
                    run.member->mention(), run.read_error),
        host::Color::red(), std::move(fields), run.member, Enforcement::Report::attack);
}

}  // namespace dovaraze
