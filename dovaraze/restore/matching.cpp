// Which backed-up items the guild still has: by id, or under the id a recovery or an earlier
// restoration made it again with, as the record of what was made holds it; and so which roles the
// overwrites of an item made again name.
#include "dovaraze/restore/restore_run.hpp"

#include "host/models.hpp"

#include <unordered_set>

namespace dovaraze {

using host::json;

std::vector<std::optional<Snowflake>> match_backup_records(const std::vector<const json*>& records,
                                                           const std::vector<LiveItem>& items, const MadeRecord& made) {
    std::vector<std::optional<Snowflake>> found(records.size());
    std::unordered_set<Snowflake> live;
    for (const LiveItem& item : items) live.insert(item.id);
    auto there = [&live](Snowflake id) { return live.count(id) > 0; };
    // An item of the same name that no restoration made (a decoy the attacker named after the
    // deleted one, say) stands for nothing: the backed-up item is made again.
    for (std::size_t i = 0; i < records.size(); ++i) found[i] = made.standing(record_id(*records[i]), there);
    return found;
}

host::CategoryPtr standing_category(const RestoreRun& run, Snowflake backed_up_id) {
    const host::Guild& guild = *run.guild;
    auto category = [&guild](Snowflake id) {
        return std::dynamic_pointer_cast<host::CategoryChannel>(guild.get_channel(id));
    };
    const std::optional<Snowflake> found =
        run.made->standing(backed_up_id, [&category](Snowflake id) { return category(id) != nullptr; });
    return found ? category(*found) : nullptr;
}

RoleReplacements standing_roles(const RestoreRun& run) {
    const host::Guild& guild = *run.guild;
    auto live = [&guild](Snowflake id) { return guild.get_role(id) != nullptr; };
    RoleReplacements out;
    for (const auto& [backed_up_id, made_id] : run.made->items()) {
        const std::optional<Snowflake> found = run.made->standing(backed_up_id, live);
        if (found && *found != backed_up_id) out[backed_up_id] = *found;
    }
    return out;
}

host::Overwrites standing_overwrites(const RestoreRun& run, const json& record) {
    // Looked up as the item is made: a recovery may have made a role again since the last one.
    const RoleReplacements roles = standing_roles(run);
    return overwrites_from_backup(*run.guild, record, &roles);
}

}  // namespace dovaraze
