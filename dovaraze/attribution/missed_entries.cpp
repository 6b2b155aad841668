// After a session that had to identify anew the gateway's events of the gap are gone for good,
// and with them the monitors' cue to look at the audit log. What the log holds of that gap is read
// back instead: from the newest entry to the newest one the gateway did push (a little before it,
// for entries made readable late), within a bound of age and pages.
#include "dovaraze/attribution/attribution.hpp"

#include "dovaraze/core/priorities.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

// Discord's largest audit-log page, and how many one read back may take.
constexpr int kPageSize = 100;
constexpr int kMaxPages = 10;

}  // namespace

host::Async<std::vector<AuditEntryPtr>> Attribution::missed_entries(host::GuildPtr guild) {
    host::Clock& clock = context_.clock();
    double floor = clock.time() - kMissedSeconds;
    if (auto pushed = feed_.newest_push(guild->id)) floor = std::max(floor, *pushed - kMissedSlack);
    std::vector<AuditEntryPtr> entries;
    host::AuditLogQuery query;
    query.limit = kPageSize;
    bool complete = false;
    for (int page = 0; page < kMaxPages && !complete; ++page) {
        co_await look_back_reads_.acquire();
        auto batch = co_await host::with_priority(kLookingBack, guild->audit_logs(query));  // newest first
        if (!batch.empty()) query.before = batch.back()->id;
        for (auto& entry : batch) {
            if (entry_time(*entry) < floor) {
                complete = true;
                break;
            }
            entries.push_back(std::move(entry));
        }
        if (static_cast<int>(batch.size()) < kPageSize) complete = true;
    }
    if (!complete)
        context_.log->warn("DovaRaze: Read {} audit log entries of guild {} back without reaching the last one the "
                           "gateway delivered; older entries are not looked at",
                           entries.size(), guild->id);
    const double now = clock.monotonic();
    std::erase_if(entries, [&](const AuditEntryPtr& entry) { return counted_.counted(guild->id, entry->id, now); });
    for (const auto& entry : entries) resolve_actor_now(*guild, *entry);
    co_return entries;
}

}  // namespace dovaraze
