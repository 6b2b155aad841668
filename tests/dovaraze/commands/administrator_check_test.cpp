// Every command of the group answers only members who hold Administrator.
#include "tests/dovaraze/commands/commands_support.hpp"

namespace commands_test {
namespace {

using AdministratorCheckTest = CommandTest;

// Two authors without Administrator, a plain member and a moderator, type each entry of the list
// and must get the same refusal. A refusal text alone would not show that the handler stayed idle,
// so the test also compares the configuration, the file on disk, the request journal and the roles
// of the quarantined admin with what they were before.
TEST_F(AdministratorCheckTest, EveryCommandIsRefusedToOtherMembers) {
    // A moderator with much, but not Administrator.
    const Snowflake moderator = h.discord.create_user("moderator");
    const Snowflake moderator_role = h.discord.create_role(
        h.g.guild, emulator::RoleSpec("Moderators",
                                      emulator::perm::manage_guild | emulator::perm::manage_roles |
                                          emulator::perm::manage_channels | emulator::perm::ban_members,
                                      2));
    h.discord.add_member(h.g.guild, moderator, {moderator_role});
    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail"));
    h.settle();
    // Set in memory only: nothing here writes the configuration file, so a file found at the end
    // could only come from a command that got through.
    config().enabled = true;
    config().quarantine_role_id = jail;
    // The admin wears the jail role so that `unquarantine` has a target whose roles would change
    // if it ran.
    h.actor(h.g.owner).add_role(h.g.guild, h.g.admin, jail);
    h.settle();

    const std::string words[] = {
        "dovaraze",
        "dovaraze help",
        "dovaraze enable",
        "dovaraze disable",
        "dovaraze status",
        "dovaraze log",
        "dovaraze log " + channel_mention(h.g.announcement),
        "dovaraze punishment",
        "dovaraze punishment ban",
        "dovaraze whitelist",
        "dovaraze whitelist add " + mention(moderator),
        "dovaraze whitelist remove " + mention(h.g.owner),
        "dovaraze whitelist list",
        "dovaraze quarantine",
        "dovaraze quarantine " + role_mention(jail),
        "dovaraze unquarantine " + mention(h.g.admin),
        "dovaraze backup",
        "dovaraze backup toggle",
        "dovaraze backup create",
        "dovaraze backup restore",
        "dovaraze backup interval 6",
        "dovaraze config",
        "dovaraze config monitors",
        "dovaraze config recovery",
        "dovaraze thresholds",
        "dovaraze recover",
    };
    // Taken after the set-up, so that a difference later comes from a typed command.
    const std::string config_before = h.cog().configs().get_guild_config(h.g.guild).to_dict().dump();
    for (Snowflake author : {h.g.member, moderator}) {
        for (const auto& command : words) {
            // Typing moves the mark that replies are read from, so each check sees the answer to
            // this command alone, and exactly one is required.
            type(author, "!" + command);
            EXPECT_EQ(reply_text(), "You are missing Administrator permission(s) to run this command.")
                << author << " " << command;
        }
    }
    EXPECT_EQ(h.cog().configs().get_guild_config(h.g.guild).to_dict().dump(), config_before);
    EXPECT_TRUE(config_file().is_null());
    EXPECT_TRUE(h.discord.journal().find("PATCH", "/guilds/{guild_id}/roles/{role_id}").empty());
    EXPECT_TRUE(h.discord.journal().find("PUT", "/channels/{channel_id}/permissions/{overwrite_id}").empty());
    // The vectors are compared in order, hence the sort. The jail role must still be among them.
    std::vector<Snowflake> admin_roles{h.g.admin_role, h.g.member_role, jail};
    std::sort(admin_roles.begin(), admin_roles.end());
    EXPECT_EQ(role_ids(h.discord, h.g.guild, h.g.admin), admin_roles);

    // The same words from an administrator reach the handlers.
    admin_types("!dovaraze status");
    EXPECT_EQ(reply_embed()["title"], std::string(kFire) + "DovaRaze Status");
}

}  // namespace
}  // namespace commands_test
