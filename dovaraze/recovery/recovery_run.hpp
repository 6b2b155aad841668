// What one recovery run works on, made by the run and shared by its phases: the guild's backup,
// what the guild held when the run began, what the attacker's audit entries name, and the texts
// recording what the run did.
#pragma once
#include "dovaraze/backup/backup_reader.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

#include <exception>
#include <memory>

#include <map>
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

    // The guild's channels and roles once the attacker's entries were read (the default role
    // included), so that what went while the audit log was read is seen as gone; the
    // recreations add what they make.
    std::map<Snowflake, host::ChannelPtr> current_channels;
    std::map<Snowflake, host::RolePtr> current_roles;
    // Ten minutes before the run began: how far back the attacker's entries are read.
    host::TimePoint cutoff_time;
    // The attacker could not be punished: they are still there.
    bool unpunished = false;

    // The attacker's audit entries since the cut-off of the kinds the run undoes, oldest first.
    std::vector<std::shared_ptr<host::AuditLogEntry>> entries;
    // What the run could not read, one line each for the reports: the run may be incomplete.
    std::vector<std::string> not_looked_at;
    // Why nothing could be read, when nothing could.
    std::string read_error;
    std::exception_ptr read_failure;

    // The targets of the attacker's entries since the cut-off.
    std::set<Snowflake> deleted_channel_ids;
    std::set<Snowflake> deleted_role_ids;
    std::set<Snowflake> created_channel_ids;
    std::set<Snowflake> created_role_ids;
    std::set<Snowflake> banned_user_ids;
    std::set<Snowflake> kicked_user_ids;

    // Channels and roles recreated in this run, by the id the backup knows them by.
    std::map<Snowflake, host::ChannelPtr> recreated_channels;
    RoleReplacements recreated_roles;

    std::vector<std::string> recovery_actions;
};

}  // namespace dovaraze
