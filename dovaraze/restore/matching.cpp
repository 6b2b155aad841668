// Which backed-up items the guild still has: by id, or under the id a recovery or an earlier
// restoration made it again with, as the record of what was made holds it; and so which roles the
// overwrites of an item made again name.
#include "dovaraze/restore/restore_run.hpp"

#include "dovaraze/creations/creation_reason.hpp"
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

std::string MissingItem::described() const { return std::string(made_kind_words(kind)) + " " + name; }

std::vector<MissingItem> missing_from(const host::Guild& guild, const json& backup, const MadeRecord& made) {
    struct List {
        const char* list;
        MadeKind kind;
        std::vector<LiveItem> items;
    };
    const List lists[] = {{"roles", MadeKind::role, live_items(guild.roles())},
                          {"categories", MadeKind::category, live_items(guild.categories())},
                          {"text_channels", MadeKind::text_channel, live_items(guild.text_channels())},
                          {"voice_channels", MadeKind::voice_channel, live_items(guild.voice_channels())},
                          {"forum_channels", MadeKind::forum, live_items(guild.forums())}};
    std::vector<MissingItem> out;
    for (const List& list : lists) {
        if (!backup.contains(list.list)) continue;
        const std::vector<const json*> records = backup_records(backup, list.list);
        const std::vector<std::optional<Snowflake>> found = match_backup_records(records, list.items, made);
        for (std::size_t i = 0; i < records.size(); ++i)
            // The backup's @everyone is the guild's own, never missing.
            if (!found[i] && record_id(*records[i]) != guild.id)
                out.push_back(MissingItem{record_id(*records[i]), list.kind, record_name(*records[i])});
    }
    return out;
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
