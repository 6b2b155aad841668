// Which backed-up items the guild still has: by id, then by kind and name for what an earlier
// restoration made again under new ids.
#include "dovaraze/restore/restore_run.hpp"

#include <unordered_map>

namespace dovaraze {

using host::json;

std::vector<std::optional<Snowflake>> match_backup_records(const std::vector<const json*>& records,
                                                           const std::vector<LiveItem>& items) {
    std::vector<std::optional<Snowflake>> found(records.size());
    std::unordered_map<Snowflake, bool> claimed;  // by item id
    for (const LiveItem& item : items) claimed.emplace(item.id, false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto item = claimed.find(record_id(*records[i]));
        if (item == claimed.end() || item->second) continue;
        item->second = true;
        found[i] = item->first;
    }
    // The unclaimed items of each name, in the guild's order, handed out one per record.
    std::unordered_map<std::string, std::vector<Snowflake>> by_name;
    for (const LiveItem& item : items)
        if (!claimed[item.id]) by_name[item.name].push_back(item.id);
    std::unordered_map<std::string, std::size_t> taken;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (found[i]) continue;
        auto same = by_name.find(record_name(*records[i]));
        if (same == by_name.end()) continue;
        std::size_t& next = taken[same->first];
        if (next < same->second.size()) found[i] = same->second[next++];
    }
    return found;
}

}  // namespace dovaraze
