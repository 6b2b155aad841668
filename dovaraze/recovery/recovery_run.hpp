// What one recovery run works on, made by the run and shared by its phases and passes: the guild's
// backup and what was made again for it, what the guild held when the pass began, what the
// attacker's audit entries name, and the texts recording what the run did.
#pragma once
#include "dovaraze/backup/backup_reader.hpp"
#include "dovaraze/backup/made_record.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

struct RecoveryRun {
    host::GuildPtr guild;
    host::AccountPtr member;  // the attacker
    host::json backup;
    std::filesystem::path backup_file;
    // What was made again in place of the backup's items (by earlier recoveries and restorations,
    // and by this run), by the id the backup knows each by: read afresh at each pass, added to as
    // the run makes items.
    MadeItems made;

    // The guild's channels and roles once the attacker's entries were read (the default role
    // included), so that what went while the audit log was read is seen as gone; the
    // recreations add what they make.
    std::map<Snowflake, host::ChannelPtr> current_channels;
    std::map<Snowflake, host::RolePtr> current_roles;
    // Ten minutes before the attacker was caught: how far back the attacker's entries are read;
    // and the same moment on the loop's monotonic clock, for what the gateway showed since.
    host::TimePoint cutoff_time;
    double window_start = 0;
    // The attacker crossed a destructive threshold: the run takes the guild's turn ahead of the
    // other attackers' runs.
    bool first = false;
    // The attacker could not be punished: they are still there.
    bool unpunished = false;

    // The attacker's audit entries since the cut-off of the kinds the run undoes that no earlier
    // pass of the run saw, oldest first.
    std::vector<std::shared_ptr<host::AuditLogEntry>> entries;
    // What the run could not read, one line each for the reports: the run may be incomplete.
    std::vector<std::string> not_looked_at;
    // Why nothing could be read, when nothing could.
    std::string read_error;
    std::exception_ptr read_failure;

    // The targets of this pass's entries.
    std::set<Snowflake> deleted_channel_ids;
    std::set<Snowflake> deleted_role_ids;
    std::set<Snowflake> created_channel_ids;
    std::set<Snowflake> created_role_ids;
    std::set<Snowflake> banned_user_ids;
    std::set<Snowflake> kicked_user_ids;

    // Roles recreated in this pass, by the id the backup knows them by.
    RoleReplacements recreated_roles;

    // Across the passes: every entry seen, every deletion of the attacker's the run took up (made
    // again, found made already, or failed and reported so), and what the run deleted itself.
    std::set<Snowflake> seen_entries;
    std::set<Snowflake> taken_up;
    std::set<Snowflake> removed;
    // The look again at the attacker's entries, once the audit log has shown what it shows late:
    // due then (monotonic seconds), and whether this pass is it.
    bool look_again = false;
    double look_again_at = 0;
    bool late = false;
    // Whether a report was made, and the deletions it named as not yet undone.
    bool reported = false;
    std::vector<std::string> not_yet_undone;

    std::vector<std::string> recovery_actions;
};

// The backup record of a channel of any kind, by the id the backup knows it by; none when the
// backup holds none.
inline const host::json* channel_record(const RecoveryRun& run, Snowflake backed_up_id) {
    for (const char* list : {"text_channels", "voice_channels", "categories", "forum_channels"})
        if (const host::json* record = find_backup_record(run.backup, list, backed_up_id)) return record;
    return nullptr;
}

}  // namespace dovaraze
