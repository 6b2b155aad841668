// What one recovery run works on, made by the run and shared by its phases: the guild's backup,
// what the guild held when the run began, what the attacker's audit entries name, and the texts
// recording what the run did.
#pragma once
#include "dovaraze/backup/backup_reader.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dovaraze {

struct RecoveryRun {
    host::GuildPtr guild;
    host::AccountPtr member;  // the attacker
    host::json backup;

    // The guild's channels and roles when the run began (the default role included); the
    // recreations add what they make.
    std::map<Snowflake, host::ChannelPtr> current_channels;
    std::map<Snowflake, host::RolePtr> current_roles;
    // Ten minutes before the run began: how far back the attacker's entries are read.
    host::TimePoint cutoff_time;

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
