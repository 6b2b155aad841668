// The audit entries already counted in each guild. Discord raises several gateway events for one
// audited action (a webhook flood raises one webhooks-update per change, integration updates come
// in bursts), so every event that reads the audit log sees the same entries again; each entry may
// be counted against its actor once only.
#pragma once
#include "host/async.hpp"

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dovaraze {

using host::Snowflake;

class CountedAuditEntries {
public:
    // How long an entry is remembered (monotonic seconds) and how many a guild keeps at most.
    static constexpr double kMemorySeconds = 600;
    static constexpr std::size_t kPerGuild = 1024;

    // Whether the entry was counted within the memory.
    bool counted(Snowflake guild_id, Snowflake entry_id, double now);
    // Marks the entry as counted; false when it already was (the caller must not count it).
    bool mark(Snowflake guild_id, Snowflake entry_id, double now);
    std::size_t size(Snowflake guild_id) const;

private:
    struct Guild {
        std::deque<std::pair<double, Snowflake>> order;  // oldest first
        std::unordered_set<Snowflake> ids;
    };
    void forget(Guild& guild, double now);
    std::unordered_map<Snowflake, Guild> guilds_;
};

}  // namespace dovaraze
