#include "dovaraze/attribution/attribution.hpp"

#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace dovaraze {

namespace {

// How often a waiting lookup looks at its guild's feed again (no request) when no news woke it.
constexpr double kFeedPollPause = 0.25;
// When a waiting lookup reads the log, in seconds after it began, while no pushes arrive: soon
// at first (the entry is usually a moment late), then backing off. The last read is at the
// lookup's patience.
constexpr std::array kReadsWithoutPushes{0.25, 0.5, 1.0, 2.0, 4.0, 7.0};
// The same while pushes are flowing: reads only cover a missed push or a reconnect.
constexpr std::array kReadsWithPushes{2.0, 5.0};
// A read another lookup started this shortly before serves as this lookup's own (so that lookups
// begun a moment apart share their first reads). Between later scheduled reads, one begun in the
// second half of the gap will do. The last read starts at the patience itself: one begun earlier
// may miss an entry that became readable in between, and nothing reads for this lookup after it.
constexpr double kReadShareWindow = kFeedPollPause;
// Slack for comparing elapsed times with the schedule on a real clock.
constexpr double kScheduleSlack = 0.001;

// The first scheduled read after `last_read` (seconds since the lookup began; none yet: 0).
template <std::size_t N>
std::optional<double> next_read(const std::array<double, N>& schedule, double last_read) {
    for (double at : schedule)
        if (at > last_read + kScheduleSlack) return at;
    return std::nullopt;
}

// An actor named by id that the cache could not resolve: a pushed entry the next read completes.
bool actor_known(const host::AuditLogEntry& entry) { return !entry.user_id || entry.user; }

// The entry's actor as the cache knows them now: an entry may have waited in the feed while its
// actor left the guild (punished meanwhile, say), and a member who is gone cannot be punished.
void resolve_actor_now(host::Bot& bot, const host::Guild& guild, host::AuditLogEntry& entry) {
    if (!entry.user_id) return;
    if (auto member = guild.get_member(*entry.user_id))
        entry.user = member;
    else if (auto user = bot.get_user(*entry.user_id))
        entry.user = user;
}

}  // namespace

Attribution::Attribution(const Context& context, Enforcement& enforcement)
    : context_(context), enforcement_(enforcement), feed_(context.clock()) {}

double Attribution::entry_age(const host::AuditLogEntry& entry) const {
    return context_.clock().time() - entry_time(entry);
}

host::Async<void> Attribution::on_audit_log_entry_create(AuditEntryPtr entry) {
    feed_.push(std::move(entry));
    co_return;
}

host::Async<AuditEntryPtr> Attribution::find_entry(host::GuildPtr guild, host::AuditLogAction action,
                                                   EntryFilter about, host::Duration patience) {
    return lookup(std::move(guild), action, std::nullopt, std::move(about), patience);
}

host::Async<AuditEntryPtr> Attribution::find_entry(host::GuildPtr guild, host::AuditLogAction action,
                                                   Snowflake target, EntryFilter about, host::Duration patience) {
    return lookup(std::move(guild), action, target, std::move(about), patience);
}

host::Async<AuditEntryPtr> Attribution::lookup(host::GuildPtr guild, host::AuditLogAction action,
                                               std::optional<Snowflake> target, EntryFilter about,
                                               host::Duration patience_span) {
    const double patience = patience_span.count();
    host::Clock& clock = context_.clock();
    const Snowflake guild_id = guild->id;
    const double began = clock.monotonic();
    const double fresh_since = clock.time() - kFreshSeconds;
    auto pick = [&]() -> AuditEntryPtr {
        const double now = clock.monotonic();
        for (const auto& entry : feed_.entries(guild_id, action, target)) {
            if (entry_time(*entry) <= fresh_since) break;  // newest first: the rest are older still
            if ((about && !about(*entry)) || counted_.counted(guild_id, entry->id, now)) continue;
            resolve_actor_now(context_.bot, *guild, *entry);
            if (!actor_known(*entry)) continue;
            return entry;
        }
        return nullptr;
    };
    if (auto entry = pick()) co_return entry;

    auto wanted = feed_.want(guild_id, AuditFeed::Want{fresh_since, [&pick] { return pick() != nullptr; }});
    double last_read = 0;
    auto next_due = [&]() -> std::optional<double> {
        const bool pushes = feed_.pushes_flowing(guild_id);
        auto due = pushes ? next_read(kReadsWithPushes, last_read) : next_read(kReadsWithoutPushes, last_read);
        if (due && *due >= patience) return std::nullopt;
        return due;
    };
    for (;;) {
        // Until news reaches the feed, the next scheduled read, or the next look anyway.
        double pause = std::min(kFeedPollPause, patience - (clock.monotonic() - began));
        if (auto due = next_due()) pause = std::min(pause, *due - (clock.monotonic() - began));
        co_await feed_.wait_for_news(guild_id, host::Duration(std::max(pause, 0.0)));
        if (auto entry = pick()) co_return entry;
        const double elapsed = clock.monotonic() - began;
        const bool last_chance = elapsed + kScheduleSlack >= patience;
        const auto due = next_due();
        if (last_chance || (due && elapsed + kScheduleSlack >= *due)) {
            // Another lookup's recent read will do, but only one begun after this lookup (and
            // after its own previous read); for the last, only one begun at the limit.
            const double not_before =
                last_chance ? began + patience - kScheduleSlack
                            : std::max(clock.monotonic() - std::max(kReadShareWindow, (*due - last_read) / 2),
                                       began + last_read + kScheduleSlack);
            last_read = elapsed;
            co_await feed_.refresh(guild, not_before);
            if (auto entry = pick()) co_return entry;
        }
        if (last_chance) co_return nullptr;
    }
}

host::Async<std::vector<AuditEntryPtr>> Attribution::recent_uncounted(host::GuildPtr guild,
                                                                      host::AuditLogAction action, int depth,
                                                                      double max_age,
                                                                      std::optional<double> read_since) {
    host::Clock& clock = context_.clock();
    const double not_before = read_since.value_or(clock.monotonic());
    auto wanted = feed_.want(guild->id, AuditFeed::Want{clock.time() - max_age, nullptr});
    co_await feed_.refresh(guild, not_before);
    auto entries = feed_.entries(guild->id, action);
    if (static_cast<int>(entries.size()) > depth) entries.resize(static_cast<std::size_t>(std::max(depth, 0)));
    const double now = clock.monotonic();
    std::erase_if(entries, [&](const auto& entry) {
        return entry_age(*entry) >= max_age || counted_.counted(guild->id, entry->id, now);
    });
    for (const auto& entry : entries) resolve_actor_now(context_.bot, *guild, *entry);
    co_return entries;
}

host::Async<host::AccountPtr> Attribution::countable_actor(host::GuildPtr guild, AuditEntryPtr entry) {
    host::AccountPtr actor = audit_actor(*entry);
    if (is_own(actor)) co_return nullptr;
    if (co_await enforcement_.is_authorized(actor, guild)) co_return nullptr;
    if (!mark_counted(guild->id, entry->id)) co_return nullptr;
    co_return actor;
}

host::Async<Charge> Attribution::charge(host::GuildPtr guild, AuditEntryPtr entry, std::string type) {
    Charge out;
    out.actor = co_await countable_actor(guild, std::move(entry));
    if (out.actor) out.at_limit = co_await enforcement_.record_action(guild->id, out.actor->id, std::move(type));
    co_return out;
}

bool Attribution::mark_counted(Snowflake guild_id, Snowflake entry_id) {
    return counted_.mark(guild_id, entry_id, context_.clock().monotonic());
}

bool Attribution::is_own(const host::AccountPtr& actor) const {
    auto me = context_.bot.user();
    return me && actor && me->id == actor->id;
}

host::AccountPtr audit_actor(const host::AuditLogEntry& entry) {
    if (!entry.user) throw std::runtime_error(fmt::format("audit log entry {} has no user", entry.id));
    return entry.user;
}

}  // namespace dovaraze
