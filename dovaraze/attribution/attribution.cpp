#include "dovaraze/attribution/attribution.hpp"

#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace dovaraze {

namespace {

// How many of the newest entries of an action one read looks through.
constexpr int kAttributionDepth = 20;
// An entry about the event's object but older than this is about an earlier action on it (a
// user banned, unbanned and banned again; a bot that left and was added again).
constexpr double kAttributionFreshSeconds = 60;
constexpr std::chrono::milliseconds kAttributionPause{250};

}  // namespace

Attribution::Attribution(const Context& context, Enforcement& enforcement)
    : context_(context), enforcement_(enforcement) {}

double Attribution::entry_age(const host::AuditLogEntry& entry) const {
    const auto stamp = std::chrono::duration<double>(entry.created_at().time_since_epoch()).count();
    return context_.clock().time() - stamp;
}

host::Async<AuditEntryPtr> Attribution::find_entry(host::GuildPtr guild, host::AuditLogAction action,
                                                   EntryFilter about, int attempts) {
    host::AuditLogQuery query;
    query.limit = kAttributionDepth;
    query.action = action;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) co_await context_.clock().sleep(kAttributionPause);
        auto entries = co_await guild->audit_logs(query);
        const double now = context_.clock().monotonic();
        for (const auto& entry : entries) {
            if (!about(*entry)) continue;
            if (entry_age(*entry) >= kAttributionFreshSeconds) continue;
            if (counted_.counted(guild->id, entry->id, now)) continue;
            co_return entry;
        }
    }
    co_return nullptr;
}

host::Async<std::vector<AuditEntryPtr>> Attribution::recent_uncounted(host::GuildPtr guild,
                                                                      host::AuditLogAction action, int depth,
                                                                      double max_age) {
    host::AuditLogQuery query;
    query.limit = depth;
    query.action = action;
    auto entries = co_await guild->audit_logs(query);
    const double now = context_.clock().monotonic();
    std::erase_if(entries, [&](const auto& entry) {
        return entry_age(*entry) >= max_age || counted_.counted(guild->id, entry->id, now);
    });
    co_return entries;
}

host::Async<host::UserPtr> Attribution::countable_actor(host::GuildPtr guild, AuditEntryPtr entry) {
    host::UserPtr actor = audit_actor(*entry);
    if (is_own(actor)) co_return nullptr;
    if (co_await enforcement_.is_authorized(actor, guild)) co_return nullptr;
    if (!mark_counted(guild->id, entry->id)) co_return nullptr;
    co_return actor;
}

bool Attribution::mark_counted(Snowflake guild_id, Snowflake entry_id) {
    return counted_.mark(guild_id, entry_id, context_.clock().monotonic());
}

bool Attribution::is_own(const host::UserPtr& actor) const {
    auto me = context_.bot.user();
    return me && actor && me->id == actor->id;
}

host::UserPtr audit_actor(const host::AuditLogEntry& entry) {
    if (!entry.user) throw std::runtime_error(fmt::format("audit log entry {} has no user", entry.id));
    return entry.user;
}

}  // namespace dovaraze
