// The recovery run: one per guild at a time, from the guild's backup, over the attacker's audit
// entries of the last ten minutes; its phases in a fixed order, then the report; and, once the
// audit log has shown what it shows late, a second pass over what the first did not see.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace dovaraze {

namespace {

// How long after its read a run looks again. An entry the audit log shows later than the monitors
// wait for it is charged to nobody, so by then everything the attacker is charged with shows.
constexpr host::Duration kLookAgainAfter = Attribution::kPatience + std::chrono::seconds{2};

// The name the target still carries (a channel, role or user the cache knows), or none.
std::optional<std::string> name_of(const host::ObjectPtr& target) {
    if (auto channel = std::dynamic_pointer_cast<host::GuildChannel>(target)) return channel->name;
    if (auto role = std::dynamic_pointer_cast<host::Role>(target)) return role->name;
    if (auto user = std::dynamic_pointer_cast<host::User>(target)) return user->name;
    return std::nullopt;
}

}  // namespace

Recovery::UnderWay::~UnderWay() {
    if (!handed_on) runs->erase(key);
}

Recovery::Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Attribution& attribution,
                   Backup& backup, RateLimiter& rate_limiter)
    : context_(context),
      configs_(configs),
      enforcement_(enforcement),
      attribution_(attribution),
      backup_(backup),
      rate_limiter_(rate_limiter),
      guild_runs_(context.bot.executor()),
      under_way_(std::make_shared<RunKeys>()),
      raid_sweeps_(std::make_shared<RaidSweeps>()) {}

bool Recovery::in_progress(Snowflake guild_id) const {
    const bool* busy = recovery_locks.get(guild_id);
    return busy && *busy;
}

bool Recovery::in_progress(Snowflake guild_id, Snowflake attacker_id) const {
    return under_way_->count({guild_id, attacker_id}) > 0;
}

host::Async<void> Recovery::recover_changes(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call) {
    const Snowflake guild_id = guild->id;
    // Fixed before the turn is waited for: a run that waited reads as far back as one that did not.
    if (!call.caught_at) call.caught_at = context_.clock().now();
    const std::pair<Snowflake, Snowflake> key{guild_id, member->id};
    // Only the same attacker's recovery is a duplicate: another attacker's (a raider's beside a
    // nuker's) has its own deletions to give back, and takes its turn after the one running.
    if (under_way_->count(key)) {
        context_.log->info("DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", guild_id);
        co_return;
    }
    under_way_->insert(key);
    UnderWay forget{under_way_, key};
    co_await run_claimed(std::move(guild), std::move(member), call, forget);
}

host::Async<void> Recovery::run_claimed(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call,
                                        UnderWay& forget) {
    const host::TimePoint caught_at = call.caught_at.value_or(context_.clock().now());
    auto run = std::make_shared<RecoveryRun>();
    run->guild = guild;
    run->member = member;
    run->first = call.first;
    run->unpunished = call.unpunished;
    run->cutoff_time = caught_at - kWindow;
    // The same moment on the loop's clock, for the deletions the gateway showed since.
    run->window_start = context_.clock().monotonic() -
                        std::chrono::duration<double>(context_.clock().now() - run->cutoff_time).count();
    co_await in_turn(*run, first_pass(*run));
    if (!run->look_again) co_return;
    // Open for the attacker until the audit log has shown what it shows late, as a task of its
    // own: whoever awaited the recovery goes on meanwhile.
    forget.handed_on = true;
    context_.start(follow_up(std::move(run)), "recovery follow-up");
}

host::Async<void> Recovery::follow_up(std::shared_ptr<RecoveryRun> run) {
    UnderWay forget{under_way_, {run->guild->id, run->member->id}};
    // The guild's turn is free meanwhile, and taken again only when there is more to undo.
    if (co_await look_again(*run)) co_await in_turn(*run, late_pass(*run));
}

host::Async<void> Recovery::in_turn(RecoveryRun& run, host::Async<void> work) {
    const Snowflake guild_id = run.guild->id;
    if (guild_runs_.locked(guild_id))
        context_.log->info("DovaRaze: Recovery for {} in guild {} waits for the recovery under way", run.member->id,
                           guild_id);
    // A nuker's run goes before the raiders' that came first: theirs has the guild's structure to
    // give back.
    const host::Priority turn_priority = run.first ? host::Priority::urgent : host::Priority::normal;
    KeyedLocks::Hold turn = co_await guild_runs_.lock(guild_id, turn_priority);

    recovery_locks[guild_id] = true;
    // Reset however the recovery ends (early return, error or cancellation), before the next
    // waiting run takes the guild.
    struct Release {
        OrderedMap<Snowflake, bool>& locks;
        spdlog::logger& log;
        Snowflake guild_id;
        ~Release() {
            locks[guild_id] = false;
            try {
                log.info("DovaRaze: Released recovery lock for guild {}", guild_id);
            } catch (...) {
            }
        }
    } release{recovery_locks, *context_.log, guild_id};
    co_await std::move(work);
}

host::Async<void> Recovery::first_pass(RecoveryRun& run) {
    const Snowflake guild_id = run.guild->id;
    bool unreadable = false;
    try {
        std::optional<std::filesystem::path> backup_path = co_await backup_.get_latest_backup(guild_id);
        if (!backup_path) {
            context_.log->warn("No backup available for recovery in guild {}", guild_id);
            co_return;
        }
        bool loaded = true;
        try {
            run.backup = read_json_file(*backup_path);
        } catch (const std::exception& e) {
            context_.log->error("Error loading backup for recovery: {}", e.what());
            loaded = false;
        }
        if (!loaded) co_return;

        run.backup_file = *backup_path;

        if (!co_await read_attacker_entries(run)) {
            unreadable = true;
        } else {
            run.look_again = true;
            run.look_again_at = context_.clock().monotonic() + kLookAgainAfter.count();
            co_await take_stock(run);
            co_await undo(run);
            co_await report(run);
        }
    } catch (const std::exception& e) {
        // What the phases left undone is not taken up again by a later pass, which sees only
        // what this one did not.
        run.look_again = false;
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
    if (!unreadable) co_return;
    // The run ends here as on any error it cannot go on from; the administrators must still
    // learn that nothing was given back.
    try {
        std::rethrow_exception(run.read_failure);
    } catch (const std::exception& e) {
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
    co_await report_unreadable(run, run.read_error);
}

host::Async<bool> Recovery::look_again(RecoveryRun& run) {
    const double wait = run.look_again_at - context_.clock().monotonic();
    if (wait > 0) co_await context_.clock().sleep(host::Duration(wait));
    run.late = true;
    bool read = false;
    std::string error;
    try {
        read = co_await read_attacker_entries(run);
        if (!read) error = run.read_error;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (read && !run.entries.empty()) co_return true;
    if (!read) {
        context_.log->warn("DovaRaze: Could not look again at what {} did in guild {}: {}", run.member->id,
                           run.guild->id, error);
        run.not_looked_at.push_back(
            fmt::format("What the audit log showed late: it could not be read again ({})", error));
    }
    // Nothing more to undo; a report that named deletions as not yet undone is put right (they
    // were someone else's, or someone made them again).
    if (run.not_yet_undone.empty()) co_return false;
    try {
        co_await report(run);
    } catch (const std::exception& e) {
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
    co_return false;
}

host::Async<void> Recovery::late_pass(RecoveryRun& run) {
    const std::size_t done_before = run.recovery_actions.size();
    try {
        co_await take_stock(run);
        co_await undo(run);
        if (run.recovery_actions.size() > done_before || !run.not_yet_undone.empty() || !run.not_looked_at.empty())
            co_await report(run);
        else
            context_.log->info("DovaRaze: Nothing more to undo for {} in guild {}", run.member->id, run.guild->id);
    } catch (const std::exception& e) {
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
}

host::Async<void> Recovery::take_stock(RecoveryRun& run) {
    host::Guild& guild = *run.guild;
    // Taken after the read, and from Discord: whatever went while the read waited is gone, not
    // "already there", even when the events saying so are still queued.
    std::string stale;
    try {
        co_await guild.fetch_channels();
        co_await guild.fetch_roles();
    } catch (const std::exception& e) {
        stale = e.what();
    }
    if (!stale.empty())
        context_.log->warn("DovaRaze: Could not read the channels and roles of guild {}: {}; working from what "
                           "the gateway showed",
                           guild.id, stale);
    run.current_channels.clear();
    run.current_roles.clear();
    for (const auto& channel : guild.channels()) run.current_channels[channel->id] = channel;
    for (const auto& role : guild.roles()) run.current_roles[role->id] = role;
    // Afresh: a restoration may have made items again since the last pass.
    run.made = backup_.made_records().read(run.backup_file, run.backup);
}

host::Async<void> Recovery::undo(RecoveryRun& run) {
    co_await undo_attacker_additions(run);
    co_await recreate_deleted_channels(run);
    co_await recreate_deleted_roles(run);
    co_await restore_recreated_role_overwrites(run);
    co_await revert_role_permissions(run);
    co_await revert_channel_overwrites(run);
}

host::Async<void> Recovery::note_made(RecoveryRun& run, Snowflake backed_up_id, Snowflake made_id) {
    run.made[backed_up_id] = made_id;
    co_await backup_.made_records().note(run.backup_file, run.backup, backed_up_id, made_id);
}

std::vector<std::string> Recovery::deletions_not_undone(const RecoveryRun& run) const {
    std::vector<std::string> lines;
    auto seen = seen_deletions_.find(run.guild->id);
    if (seen == seen_deletions_.end()) return lines;
    const host::Guild& guild = *run.guild;
    auto channel_there = [&guild](Snowflake id) { return guild.get_channel(id) != nullptr; };
    auto role_there = [&guild](Snowflake id) { return guild.get_role(id) != nullptr; };
    std::set<Snowflake> named;
    for (const SeenDeletion& deletion : seen->second) {
        if (deletion.at < run.window_start || run.taken_up.count(deletion.id) || run.removed.count(deletion.id) ||
            named.count(deletion.id))
            continue;
        bool backed_up = false;
        bool there = false;
        if (deletion.role) {
            backed_up = find_backup_record(run.backup, "roles", deletion.id) != nullptr;
            there = standing_id(run.made, deletion.id, role_there).has_value();
        } else {
            backed_up = channel_record(run, deletion.id) != nullptr;
            there = standing_id(run.made, deletion.id, channel_there).has_value();
        }
        if (!backed_up || there) continue;
        named.insert(deletion.id);
        lines.push_back(fmt::format("{} {} ({})", deletion.role ? "Role" : "Channel", deletion.name, deletion.id));
    }
    return lines;
}

void Recovery::note_deletion(Snowflake guild_id, SeenDeletion seen) {
    // Only the window a recovery reads is kept, and no more of it than a guild can hold.
    constexpr std::size_t kMostKept = 1000;
    const double since = seen.at - std::chrono::duration<double>(kWindow).count();
    auto& seen_here = seen_deletions_[guild_id];
    while (!seen_here.empty() && (seen_here.front().at < since || seen_here.size() >= kMostKept)) seen_here.pop_front();
    seen_here.push_back(std::move(seen));
    // The other guilds' lists are pruned as they go by, so that a guild attacked once keeps nothing.
    for (auto it = seen_deletions_.begin(); it != seen_deletions_.end();) {
        while (!it->second.empty() && it->second.front().at < since) it->second.pop_front();
        it = it->second.empty() ? seen_deletions_.erase(it) : std::next(it);
    }
}

host::Async<void> Recovery::on_guild_channel_delete(host::ChannelPtr channel) {
    if (!channel) co_return;
    if (host::GuildPtr guild = channel->guild())
        note_deletion(guild->id, SeenDeletion{context_.clock().monotonic(), channel->id, channel->name, false});
}

host::Async<void> Recovery::on_guild_role_delete(host::RolePtr role) {
    if (!role) co_return;
    if (host::GuildPtr guild = role->guild())
        note_deletion(guild->id, SeenDeletion{context_.clock().monotonic(), role->id, role->name, true});
}

host::Async<bool> Recovery::read_attacker_entries(RecoveryRun& run) {
    if (run.late)
        context_.log->info("DovaRaze: Looking again at the audit logs for what {} did", run.member->id);
    else
        context_.log->info("DovaRaze: Analyzing audit logs for malicious actions by {}", run.member->id);
    run.entries.clear();
    run.not_looked_at.clear();
    for (auto* ids : {&run.deleted_channel_ids, &run.deleted_role_ids, &run.created_channel_ids,
                      &run.created_role_ids, &run.banned_user_ids, &run.kicked_user_ids})
        ids->clear();
    run.recreated_roles.clear();
    if (!co_await attacker_window(run)) co_return false;
    // A pass takes up only what no earlier pass saw.
    std::erase_if(run.entries, [&run](const auto& entry) { return run.seen_entries.count(entry->id) > 0; });
    for (const auto& entry : run.entries) run.seen_entries.insert(entry->id);

    struct Kind {
        host::AuditLogAction action;
        std::set<Snowflake>* ids;
        const char* fallback;
        const char* record;
    };
    const Kind kinds[] = {
        {host::AuditLogAction::channel_delete, &run.deleted_channel_ids, "Unknown Channel", "DovaRaze: Found deleted channel: "},
        {host::AuditLogAction::role_delete, &run.deleted_role_ids, "Unknown Role", "DovaRaze: Found deleted role: "},
        {host::AuditLogAction::channel_create, &run.created_channel_ids, "Unknown Channel", "DovaRaze: Found created channel: "},
        {host::AuditLogAction::role_create, &run.created_role_ids, "Unknown Role", "DovaRaze: Found created role: "},
        {host::AuditLogAction::ban, &run.banned_user_ids, "Unknown User", "DovaRaze: Found banned user: "},
        {host::AuditLogAction::kick, &run.kicked_user_ids, "Unknown User", "DovaRaze: Found kicked user: "},
    };
    for (const auto& entry : run.entries) {
        if (!entry->target) continue;
        for (const Kind& kind : kinds) {
            if (entry->action != kind.action) continue;
            kind.ids->insert(entry->target->id);
            context_.log->info("{}{} (ID: {})", kind.record, name_of(entry->target).value_or(kind.fallback),
                               entry->target->id);
            break;
        }
    }
    run.taken_up.insert(run.deleted_channel_ids.begin(), run.deleted_channel_ids.end());
    run.taken_up.insert(run.deleted_role_ids.begin(), run.deleted_role_ids.end());
    co_return true;
}

host::Async<void> Recovery::report(RecoveryRun& run) {
    const std::vector<std::string>& actions = run.recovery_actions;
    const bool complete = run.not_looked_at.empty();
    // Until the run has looked again, a deletion the audit log does not show yet may be the
    // attacker's: it is named as not undone, and nobody is told the server is restored.
    run.not_yet_undone = run.late ? std::vector<std::string>() : deletions_not_undone(run);
    const bool settled = run.not_yet_undone.empty();
    if (actions.empty() && complete && settled && !run.reported) {
        context_.log->info("DovaRaze: No recovery actions needed for guild {}", run.guild->id);
        co_return;
    }
    std::vector<host::EmbedField> fields;
    fields.push_back(host::EmbedField{"Recovery Actions",
                                      actions.empty() ? std::string(recovery_text::kNothingUndone)
                                                      : recovery_text::recovery_actions_field(actions),
                                      false});
    fields.push_back(host::EmbedField{"Summary", recovery_text::summary_field(recovery_text::count_actions(actions)), false});
    std::string description = "Intelligent recovery completed after attack by " + run.member->mention();
    if (run.late) description += ", what the audit log showed late included";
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
                      " is not finished: the audit log does not show all of it yet, and what it shows late is "
                      "undone when it does.";
    }
    if (!settled) {
        const double in = std::max(0.0, run.look_again_at - context_.clock().monotonic());
        const auto again = std::chrono::duration_cast<std::chrono::seconds>(
            (context_.clock().now() + std::chrono::duration_cast<host::TimePoint::duration>(host::Duration(in)))
                .time_since_epoch());
        fields.push_back(host::EmbedField{std::string(recovery_text::kNotYetUndoneTitle),
                                          recovery_text::bullet_lines(run.not_yet_undone) +
                                              fmt::format("\nLooked at again at <t:{}:T>", again.count()),
                                          false});
        context_.log->warn("DovaRaze: Recovery of guild {} not finished: {} deletions not undone yet",
                           run.guild->id, run.not_yet_undone.size());
    }
    co_await enforcement_.log_action(run.guild, "<:synchronize:1413693633646825482> DovaRaze: Smart Recovery Performed",
                                     std::move(description), host::Color::blue(), std::move(fields), run.member);
    run.reported = true;
    co_await host::with_priority(kReporting, send_owner_alert(run.guild, run.member, actions, run.not_looked_at,
                                                              run.not_yet_undone, run.unpunished));
    context_.log->info("DovaRaze: Recovery completed for guild {}. Total actions: {}", run.guild->id, actions.size());
}

host::Async<void> Recovery::report_unreadable(RecoveryRun& run, const std::string& error) {
    std::vector<std::string> lines;
    if (auto seen = seen_deletions_.find(run.guild->id); seen != seen_deletions_.end()) {
        const double since = context_.clock().monotonic() - std::chrono::duration<double>(kWindow).count();
        for (const SeenDeletion& deletion : seen->second)
            if (deletion.at >= since)
                lines.push_back(
                    fmt::format("{} {} ({})", deletion.role ? "Role" : "Channel", deletion.name, deletion.id));
    }
    std::vector<host::EmbedField> fields;
    fields.push_back(host::EmbedField{"Deleted In The Last 10 Minutes",
                                      lines.empty() ? std::string("No deletions were seen.")
                                                    : recovery_text::bullet_lines(lines),
                                      false});
    fields.push_back(host::EmbedField{"What To Do",
                                      "Check the server against its backup; `dovaraze backup restore` makes again what "
                                      "the backup holds and the server lacks.",
                                      false});
    context_.log->error("DovaRaze: Could not recover guild {} after the attack by {}: the audit log could not be read",
                        run.guild->id, run.member->id);
    // An attack report: the owner gets it when the log channel cannot take it.
    co_await enforcement_.log_action(
        run.guild, std::string(recovery_text::kUnreadableTitle),
        fmt::format("What {} did could not be read from the audit log ({}), so nothing was undone. Who deleted what "
                    "below could not be told.",
                    run.member->mention(), error),
        host::Color::red(), std::move(fields), run.member, Enforcement::Report::attack);
}

}  // namespace dovaraze
