/*
 * Remembers counted ids per guild in a set for lookup and a deque for expiry, which change
 * together. The caller supplies the time, which must not run backwards, or the deque is no longer
 * oldest first.
 */
#include "dovaraze/attribution/counted_entries.hpp"

namespace dovaraze {

void CountedAuditEntries::forget(Guild& guild, double now) {
    while (!guild.order.empty() &&
           (guild.order.front().first <= now - kMemorySeconds || guild.order.size() > kPerGuild)) {
        guild.ids.erase(guild.order.front().second);
        guild.order.pop_front();
    }
}

bool CountedAuditEntries::counted(Snowflake guild_id, Snowflake entry_id, double now) {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return false;
    forget(it->second, now);
    if (it->second.order.empty()) {
        guilds_.erase(it);
        return false;
    }
    return it->second.ids.count(entry_id) > 0;
}

bool CountedAuditEntries::mark(Snowflake guild_id, Snowflake entry_id, double now) {
    Guild& guild = guilds_[guild_id];
    forget(guild, now);
    // A repeated mark does not renew the entry's time.
    if (!guild.ids.insert(entry_id).second) return false;
    guild.order.emplace_back(now, entry_id);
    // Trims again because the new id may be number 1025, which pushes out the oldest.
    forget(guild, now);
    return true;
}

std::size_t CountedAuditEntries::size(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it == guilds_.end() ? 0 : it->second.ids.size();
}

}  // namespace dovaraze
