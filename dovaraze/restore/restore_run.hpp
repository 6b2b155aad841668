// What one restoration works on, made by the run and shared by its phases: the backup document,
// the counters its summary reports, what it made under which backed-up id, and the channels whose
// places the last phase puts right.
#pragma once
#include "dovaraze/backup/backup_reader.hpp"
#include "dovaraze/core/context.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovaraze {

// A text or voice channel the run made, with the place the backup gives it.
struct RestoredChannelEntry {
    host::ChannelPtr channel;
    int target_position = 0;
    std::optional<Snowflake> category_id;  // backed-up
    std::string original_name;
};

struct RestoreRun {
    host::GuildPtr guild;
    host::json backup;

    int created_roles = 0;
    int created_channels = 0;
    int errors = 0;
    int position_fixes = 0;

    // Roles and categories made again, by the id the backup knows them by, so that the
    // overwrites and parents naming them find the new ones.
    RoleReplacements recreated_roles;
    std::map<Snowflake, host::ChannelPtr> recreated_categories;

    std::vector<RestoredChannelEntry> restored_text_channels;
    std::vector<RestoredChannelEntry> restored_voice_channels;
};

// The backed-up category of a channel record, none when it had none (null or 0).
std::optional<Snowflake> backed_up_category_id(const host::json& record);
// The category a restored channel belongs in: the backed-up one when it still exists or this run
// made it again, else the first of the backed-up name, else none. Warns through `log` (when given)
// of a category found neither way; `kind` is "", "voice " or "forum " for those warnings.
host::CategoryPtr backed_up_category(const Logger* log, const RestoreRun& run, const host::json& record,
                                     const std::string& name, const char* kind);

}  // namespace dovaraze
