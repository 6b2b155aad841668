// Finding the audit entry that stands behind a gateway event.
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/detection/monitor_support.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <chrono>
#include <stdexcept>

namespace dovaraze {

namespace {

// How many of the newest entries of an action one read looks through.
constexpr int kAttributionDepth = 20;
// An entry about the event's object but older than this is about an earlier action on it (a
// user banned, unbanned and banned again; a bot that left and was added again).
constexpr double kAttributionFreshSeconds = 60;
constexpr double kAttributionPause = 0.25;

}  // namespace

double DovaRaze::_audit_entry_age(const host::AuditLogEntry& entry) const {
    const auto stamp = std::chrono::duration<double>(entry.created_at().time_since_epoch()).count();
    return bot.clock().time() - stamp;
}

host::Async<std::shared_ptr<host::AuditLogEntry>> DovaRaze::_attributed_entry(
    host::GuildPtr guild, host::AuditLogAction action, std::function<bool(const host::AuditLogEntry&)> about,
    int attempts) {
    host::AuditLogQuery query;
    query.limit = kAttributionDepth;
    query.action = action;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) co_await bot.clock().sleep(kAttributionPause);
        auto entries = co_await guild->audit_logs(query);
        const double now = bot.clock().monotonic();
        for (const auto& entry : entries) {
            if (!about(*entry)) continue;
            if (_audit_entry_age(*entry) >= kAttributionFreshSeconds) continue;
            if (_counted_audit_entries.counted(guild->id, entry->id, now)) continue;
            co_return entry;
        }
    }
    co_return nullptr;
}

host::Async<host::UserPtr> DovaRaze::_countable_actor(host::GuildPtr guild,
                                                      std::shared_ptr<host::AuditLogEntry> entry) {
    host::UserPtr actor = audit_actor(*entry);
    if (is_own_entry(bot, actor)) co_return nullptr;
    if (co_await is_authorized(actor, guild)) co_return nullptr;
    if (!_counted_audit_entries.mark(guild->id, entry->id, bot.clock().monotonic())) co_return nullptr;
    co_return actor;
}

host::UserPtr audit_actor(const host::AuditLogEntry& entry) {
    if (!entry.user) throw std::runtime_error(fmt::format("audit log entry {} has no user", entry.id));
    return entry.user;
}

bool is_own_entry(host::Bot& bot, const host::UserPtr& actor) {
    auto me = bot.user();
    return me && actor && me->id == actor->id;
}

}  // namespace dovaraze
