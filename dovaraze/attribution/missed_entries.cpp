// After a session that had to identify anew the gateway's events of the gap are gone for good,
// and with them the monitors' cue to look at the audit log. What the log holds of that gap is read
// back instead: from the newest entry to the newest one the gateway did push (a little before it,
// for entries made readable late), within a bound of age and pages; and since Discord makes some
// entries readable only seconds after they were written, the gap's entries that come late are
// taken too, until the patience has passed.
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

LookBack Attribution::look_back(Snowflake guild_id) {
    host::Clock& clock = context_.clock();
    const double now = clock.time();
    double since = now - kMissedSeconds;
    if (auto pushed = feed_.newest_push(guild_id)) since = std::max(since, *pushed - kMissedSlack);
    return LookBack(since, now + kClockSkew, clock.monotonic());
}

LookBack Attribution::look_back_since(double since) {
    host::Clock& clock = context_.clock();
    return LookBack(since, clock.time() + kClockSkew, clock.monotonic());
}

host::Async<std::vector<AuditEntryPtr>> Attribution::read_back(host::GuildPtr guild, LookBack& look_back,
                                                               double since) {
    std::vector<AuditEntryPtr> entries;
    host::AuditLogQuery query;
    query.limit = kPageSize;
    bool complete = false;
    for (int page = 0; page < kMaxPages && !complete; ++page) {
        co_await look_back_reads_.acquire();
        if (page == 0 && look_back.stage_ == LookBack::Stage::read_back) {
            // An entry of the gap that was not readable yet becomes readable within the patience
            // of being written: what a read from now on can find that this one cannot was written
            // after this.
            look_back.late_since_ = context_.clock().time() - kPatienceSeconds - kClockSkew;
            look_back.read_at_ = context_.clock().monotonic();
        }
        auto batch = co_await host::with_priority(kLookingBack, guild->audit_logs(query));  // newest first
        if (!batch.empty()) query.before = batch.back()->id;
        for (auto& entry : batch) {
            const double written = entry_time(*entry);
            if (written < since) {
                complete = true;
                break;
            }
            if (written <= look_back.until_) entries.push_back(std::move(entry));
        }
        if (static_cast<int>(batch.size()) < kPageSize) complete = true;
    }
    if (!complete && look_back.stage_ == LookBack::Stage::read_back)
        context_.log->warn("DovaRaze: Read {} audit log entries of guild {} back without reaching the last one the "
                           "gateway delivered; older entries are not looked at",
                           entries.size(), guild->id);
    co_return entries;
}

host::Async<std::vector<AuditEntryPtr>> Attribution::missed_entries(host::GuildPtr guild, LookBack& look_back) {
    host::Clock& clock = context_.clock();
    const double patience_ends = look_back.back_at_ + kPatienceSeconds;
    // Neither handed out before nor counted since (by a live monitor that saw the entry's event).
    auto not_new = [&](const AuditEntryPtr& entry) {
        return look_back.taken_.count(entry->id) > 0 || counted_.counted(guild->id, entry->id, clock.monotonic());
    };
    std::vector<AuditEntryPtr> entries;
    switch (look_back.stage_) {
        case LookBack::Stage::read_back:
            entries = co_await read_back(guild, look_back, look_back.since_);
            // An entry of the gap made readable after the read began may still come, unless it
            // began once the patience had passed (behind hundreds of guilds looking back, say).
            look_back.stage_ = look_back.read_at_ < patience_ends ? LookBack::Stage::late : LookBack::Stage::over;
            break;
        case LookBack::Stage::late:
            // What the gateway pushes (or a live lookup's read brings) of the gap, as it comes.
            for (;;) {
                entries = feed_.written_between(guild->id, look_back.since_, look_back.until_);
                std::erase_if(entries, not_new);
                if (!entries.empty()) break;
                const double left = patience_ends - clock.monotonic();
                if (left <= 0) {
                    look_back.stage_ = LookBack::Stage::last_read;
                    break;
                }
                co_await feed_.wait_for_news(guild->id, host::Duration(left));
            }
            break;
        case LookBack::Stage::last_read:
            // What the log made readable late without a push: a read begun at the patience sees
            // all of it.
            entries = co_await read_back(guild, look_back, std::max(look_back.since_, look_back.late_since_));
            look_back.stage_ = LookBack::Stage::over;
            break;
        case LookBack::Stage::over:
            break;
    }
    std::erase_if(entries, not_new);
    for (const auto& entry : entries) {
        look_back.taken_.insert(entry->id);
        resolve_actor_now(*guild, *entry);
    }
    co_return entries;
}

}  // namespace dovaraze
