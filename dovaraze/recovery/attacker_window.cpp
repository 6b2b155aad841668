// Reading what the attacker did inside the run's window: their audit entries since the cut-off of
// every kind the run undoes, however many other entries of theirs (self-renames, say) were made
// to bury them.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace dovaraze {

namespace {

// Discord's largest audit-log page.
constexpr int kPageSize = 100;
// How many pages one kind's read may take: more than an attacker can make of one kind within the
// window at Discord's rate limits, yet a bound on what a read can cost.
constexpr int kMaxPages = 10;

struct ReadKind {
    host::AuditLogAction action;
    const char* label;  // what the reports call these entries
};

// The kinds the run undoes or reads, each read on its own when one read of everything does not
// reach back to the cut-off.
constexpr ReadKind kReadKinds[] = {
    {host::AuditLogAction::channel_delete, "Channel deletions"},
    {host::AuditLogAction::role_delete, "Role deletions"},
    {host::AuditLogAction::channel_create, "Channel creations"},
    {host::AuditLogAction::role_create, "Role creations"},
    {host::AuditLogAction::ban, "Bans"},
    {host::AuditLogAction::kick, "Kicks"},
    {host::AuditLogAction::role_update, "Role changes"},
    {host::AuditLogAction::overwrite_create, "Channel permissions added"},
    {host::AuditLogAction::overwrite_update, "Channel permissions changed"},
    {host::AuditLogAction::overwrite_delete, "Channel permissions removed"},
};

bool is_read_kind(host::AuditLogAction action) {
    return std::any_of(std::begin(kReadKinds), std::end(kReadKinds),
                       [action](const ReadKind& k) { return k.action == action; });
}

// Discord shows this in each reader's own time.
std::string shown_time(Snowflake id) {
    return host::format_discord_time(host::snowflake_time(id), 'T');
}

struct EntryRead {
    std::vector<std::shared_ptr<host::AuditLogEntry>> entries;  // newest first, all after the floor
    bool complete = false;  // reached the floor, or the log's end
};

// The user's entries (of one kind, when given) after `floor`, in pages asked for by their id and
// read from the newest backwards until one reaches past the floor, at most `max_pages` of them:
// the newest are never the ones left out.
host::Async<EntryRead> read_entries(host::Guild& guild, Snowflake user_id, std::optional<host::AuditLogAction> action,
                               Snowflake floor, int max_pages) {
    EntryRead out;
    host::AuditLogQuery query;
    query.limit = kPageSize;
    query.user = user_id;
    query.action = action;
    query.oldest_first = false;
    for (int page = 0; page < max_pages && !out.complete; ++page) {
        auto batch = co_await guild.audit_logs(query);  // newest first
        if (!batch.empty()) query.before = batch.back()->id;
        for (auto& entry : batch) {
            if (entry->id <= floor) {
                out.complete = true;
                break;
            }
            out.entries.push_back(std::move(entry));
        }
        if (static_cast<int>(batch.size()) < kPageSize) out.complete = true;
    }
    co_return out;
}

}  // namespace

host::Async<bool> RecoveryPhases::attacker_window(RecoveryRun& run) {
    const Snowflake floor = host::time_snowflake(run.cutoff_time, true);
    std::string first_error;
    std::exception_ptr first_failure;
    // Most attacks fit in one page of the attacker's entries; only when it does not reach the
    // cut-off is each kind read on its own, so that entries of other kinds cannot push a
    // deletion out of reach.
    try {
        EntryRead all = co_await read_entries(*run.guild, run.member->id, std::nullopt, floor, 1);
        if (all.complete) {
            for (auto& entry : all.entries)
                if (is_read_kind(entry->action)) run.pass.entries.push_back(std::move(entry));
            std::reverse(run.pass.entries.begin(), run.pass.entries.end());
            co_return true;
        }
    } catch (const host::Forbidden& e) {
        // Refused for one read, refused for all.
        run.read_error = e.what();
        run.read_failure = std::current_exception();
        co_return false;
    } catch (const std::exception& e) {
        first_error = e.what();
        first_failure = std::current_exception();
        context_.log->warn("DovaRaze: Could not read the audit log entries of {} in guild {}: {}; reading them kind "
                           "by kind",
                           run.member->id, run.guild->id, first_error);
    }

    int read_kinds = 0;
    for (const ReadKind& kind : kReadKinds) {
        std::string error;
        try {
            EntryRead one = co_await read_entries(*run.guild, run.member->id, kind.action, floor, kMaxPages);
            ++read_kinds;
            if (!one.complete) {
                const Snowflake oldest = one.entries.back()->id;
                context_.log->warn("DovaRaze: Read {} audit log entries ({}) of {} in guild {} without reaching the "
                                   "start of the recovery window; their older entries are not looked at",
                                   one.entries.size(), kind.label, run.member->id, run.guild->id);
                run.not_looked_at.push_back(fmt::format("{}: more than {} in the last ten minutes; those before {} "
                                                        "were not looked at",
                                                        kind.label, one.entries.size(), shown_time(oldest)));
            }
            for (auto& entry : one.entries) run.pass.entries.push_back(std::move(entry));
            continue;
        } catch (const host::Forbidden& e) {
            run.read_error = e.what();
            run.read_failure = std::current_exception();
            co_return false;
        } catch (const std::exception& e) {
            error = e.what();
            if (!first_failure) first_failure = std::current_exception();
        }
        if (first_error.empty()) first_error = error;
        context_.log->error("DovaRaze: Could not read the audit log entries ({}) of {} in guild {}: {}", kind.label,
                            run.member->id, run.guild->id, error);
        run.not_looked_at.push_back(fmt::format("{}: the audit log could not be read ({})", kind.label, error));
    }
    if (read_kinds == 0) {
        run.read_error = first_error;
        run.read_failure = first_failure;
        co_return false;
    }
    // Oldest first, the order the phases take them in.
    std::sort(run.pass.entries.begin(), run.pass.entries.end(),
              [](const auto& a, const auto& b) { return a->id < b->id; });
    co_return true;
}

}  // namespace dovaraze
