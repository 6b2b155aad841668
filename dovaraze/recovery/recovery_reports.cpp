// The summary of a recovery run in the log channel, followed by the owner's alert.
#include "dovaraze/recovery/recovery_reports.hpp"

#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "dovaraze/recovery/seen_deletions.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace dovaraze {

std::vector<std::string> RecoveryReports::not_yet_undone(const RecoveryRun& run) const {
    // Until the run has looked again, a deletion the audit log does not show yet may be the
    // attacker's: it is named as not undone, and nobody is told the server is restored.
    std::vector<std::string> lines =
        run.stage == RunStage::first_pass ? seen_.not_undone(run) : std::vector<std::string>();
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
    co_await enforcement_.log_action(run.guild, "<:synchronize:1413693633646825482> DovaRaze: Smart Recovery Performed",
                                     std::move(description), host::Color::blue(), std::move(fields), run.member);
    co_await host::with_priority(kReporting, send_owner_alert(run.guild, run.member, actions, run.not_looked_at,
                                                              missing, run.unpunished, run.resumed));
    context_.log->info("DovaRaze: Recovery completed for guild {}. Total actions: {}", run.guild->id, actions.size());
    co_return ReportSaid{true, settled};
}

host::Async<void> RecoveryReports::report_unreadable(const RecoveryRun& run, std::string unkept) {
    const std::vector<std::string> lines =
        seen_.lately(run.guild->id, kRecoveryWindowSeconds);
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
