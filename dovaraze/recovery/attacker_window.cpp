// Reading what the attacker did inside the run's window: all of their audit entries since the
// cut-off, however many other entries of theirs (self-renames, say) were made to bury them.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/recovery/recovery_run.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

// Discord's largest audit-log page.
constexpr int kPageSize = 100;
// How many pages one read may take: far more than an attacker can make within the window at
// Discord's rate limits, yet a bound on the requests a read can cost.
constexpr int kMaxPages = 10;

}  // namespace

host::Async<std::vector<std::shared_ptr<host::AuditLogEntry>>> Recovery::attacker_window(const RecoveryRun& run) {
    // Pages asked for by the attacker's id and read from the newest backwards until one reaches
    // past the cut-off: only their own entries count against the page size, and the newest are
    // never the ones left out.
    const Snowflake floor = host::time_snowflake(run.cutoff_time, true);
    std::vector<std::shared_ptr<host::AuditLogEntry>> entries;
    host::AuditLogQuery query;
    query.limit = kPageSize;
    query.user = run.member->id;
    query.oldest_first = false;
    bool complete = false;
    for (int page = 0; page < kMaxPages && !complete; ++page) {
        auto batch = co_await run.guild->audit_logs(query);  // newest first
        if (!batch.empty()) query.before = batch.back()->id;
        for (auto& entry : batch) {
            if (entry->id <= floor) {
                complete = true;
                break;
            }
            entries.push_back(std::move(entry));
        }
        if (static_cast<int>(batch.size()) < kPageSize) complete = true;
    }
    if (!complete)
        context_.log->warn("DovaRaze: Read {} audit log entries of {} in guild {} without reaching the start of the "
                           "recovery window; their older entries are not looked at",
                           entries.size(), run.member->id, run.guild->id);
    // Oldest first, the order the phases take them in.
    std::reverse(entries.begin(), entries.end());
    co_return entries;
}

}  // namespace dovaraze
