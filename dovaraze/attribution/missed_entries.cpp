// After a gap (a session that had to identify anew, a stop of the bot, its clock put right) the
// gateway's events of the gap are gone for good, and with them the monitors' cue to look at the
// audit log. What the log holds of that gap is read back instead: every entry written since the
// last thing the bot saw, however many pages it takes, each kind the protection counts read on its
// own when one read of every kind does not reach that far (so that no flood of entries of another
// kind buries them); and since Discord makes some entries readable only seconds after they were
// written, the gap's entries that come late are taken too, until the patience has passed.
#include "dovaraze/attribution/attribution.hpp"

#include "dovaraze/core/priorities.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace dovaraze {

namespace {

// Discord's largest audit-log page.
constexpr int kPageSize = 100;
// Every kind of entry the monitors and the change listeners count (and the bot's own bans and
// kicks, which say whom it punished already).
constexpr host::AuditLogAction kCountedKinds[] = {
    host::AuditLogAction::channel_create,   host::AuditLogAction::channel_delete,
    host::AuditLogAction::role_create,      host::AuditLogAction::role_delete,
    host::AuditLogAction::role_update,      host::AuditLogAction::ban,
    host::AuditLogAction::kick,             host::AuditLogAction::bot_add,
    host::AuditLogAction::webhook_create,   host::AuditLogAction::integration_create,
    host::AuditLogAction::integration_update, host::AuditLogAction::invite_create,
    host::AuditLogAction::overwrite_create, host::AuditLogAction::overwrite_update,
    host::AuditLogAction::overwrite_delete, host::AuditLogAction::member_update,
    host::AuditLogAction::guild_update,
};
// A page that fails is asked again after these pauses; then the read is given up.
constexpr std::array<host::Duration, 2> kRetryPauses{std::chrono::seconds{10}, std::chrono::seconds{60}};

}  // namespace

LookBack Attribution::look_back_since(double since) {
    host::Clock& clock = context_.clock();
    return LookBack(since, clock.time() + kClockSkew, clock.monotonic());
}

host::Async<std::vector<AuditEntryPtr>> Attribution::read_page(host::GuildPtr guild, LookBack& look_back,
                                                               std::optional<host::AuditLogAction> action,
                                                               std::optional<Snowflake> before) {
    host::AuditLogQuery query;
    query.limit = kPageSize;
    query.action = action;
    if (before) query.before = *before;
    for (std::size_t tried = 0;; ++tried) {
        co_await look_back_reads_.acquire();
        if (look_back.stage_ == LookBack::Stage::read_back && look_back.read_at_ == 0) {
            // An entry of the gap that was not readable yet becomes readable within the patience
            // of being written: what a read from now on can find that this one cannot was written
            // after this.
            look_back.late_since_ = context_.clock().time() - kPatienceSeconds - kClockSkew;
            look_back.read_at_ = context_.clock().monotonic();
        }
        std::string error;
        try {
            co_return co_await host::with_priority(kLookingBack, guild->audit_logs(query));
        } catch (const host::Forbidden&) {
            throw;
        } catch (const std::exception& e) {
            if (tried >= kRetryPauses.size()) throw;
            error = e.what();
        }
        context_.log->warn("DovaRaze: Reading back the audit log of guild {} failed ({}); it is asked again in {:.0f} s",
                           guild->id, error, kRetryPauses[tried].count());
        co_await context_.clock().sleep(kRetryPauses[tried]);
    }
}

host::Async<bool> Attribution::read_span(host::GuildPtr guild, LookBack& look_back,
                                         std::optional<host::AuditLogAction> action, double since, int most_pages,
                                         std::vector<AuditEntryPtr>& out) {
    std::optional<Snowflake> before;
    for (int page = 0; page < most_pages; ++page) {
        auto batch = co_await read_page(guild, look_back, action, before);  // newest first
        if (!batch.empty()) before = batch.back()->id;
        for (auto& entry : batch) {
            if (entry_time(*entry) < since) co_return true;
            out.push_back(std::move(entry));
        }
        if (static_cast<int>(batch.size()) < kPageSize) co_return true;
    }
    co_return false;
}

host::Async<std::vector<AuditEntryPtr>> Attribution::read_back(host::GuildPtr guild, LookBack& look_back,
                                                               double since) {
    std::vector<AuditEntryPtr> entries;
    // Most gaps fit in one page of every kind.
    if (!co_await read_span(guild, look_back, std::nullopt, since, 1, entries)) {
        context_.log->info("DovaRaze: The audit log of guild {} holds more than a page since {}; each kind it counts "
                           "is read back on its own",
                           guild->id, host::format_iso8601(host::time_point_at(since)));
        for (const host::AuditLogAction action : kCountedKinds)
            co_await read_span(guild, look_back, action, since, std::numeric_limits<int>::max(), entries);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->id > b->id; });
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const auto& a, const auto& b) { return a->id == b->id; }),
                      entries.end());
    }
    std::erase_if(entries, [&](const AuditEntryPtr& entry) { return entry_time(*entry) > look_back.until_; });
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
