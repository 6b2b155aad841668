// Which backed-up items the guild still has: by id, or under the id a recovery or an earlier
// restoration made it again with, as the record of what was made holds it.
#include "dovaraze/restore/restore_run.hpp"

#include <unordered_set>

namespace dovaraze {

using host::json;

std::vector<std::optional<Snowflake>> match_backup_records(const std::vector<const json*>& records,
                                                           const std::vector<LiveItem>& items,
                                                           const std::map<Snowflake, Snowflake>& made) {
    std::vector<std::optional<Snowflake>> found(records.size());
    std::unordered_set<Snowflake> live;
    for (const LiveItem& item : items) live.insert(item.id);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Snowflake id = record_id(*records[i]);
        if (live.count(id)) {
            found[i] = id;
            continue;
        }
        // An item of the same name that no restoration made (a decoy the attacker named after
        // the deleted one, say) stands for nothing: the backed-up item is made again.
        if (auto earlier = made.find(id); earlier != made.end() && live.count(earlier->second))
            found[i] = earlier->second;
    }
    return found;
}

}  // namespace dovaraze
