// The server's name and icon changed by a member: put back every time, counted (name and icon
// together) and punished at the limit; the icon comes back from the guild's backup.
#include "tests/dovaraze/revert/revert_support.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "emulator/cdn.hpp"
#include "emulator/images.hpp"

#include <functional>

using namespace std::chrono_literals;
using namespace revert_tests;

namespace {

// Each test starts an emulated guild with the bot in it, switches the protection on through
// monitor, lets a member edit the guild, and gives the bot time to react with pass. The outcome is
// then read from three sides: the guild as the emulator holds it, the report embeds, and the count
// kept for the member. Name and icon changes share the one counter "server_name_change", which is
// why the icon tests check it too. Whatever a revert has to find, such as the original icon, its
// hash or a backup, must be in place before the member's edit.
const std::string kNameTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Server Name Auto-Reverted";
const std::string kIconTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Server Icon Auto-Reverted";
// Plain text will do, because the tests compare icon hashes and not pictures.
const std::string kOriginalIcon = "original-icon-bytes";

// Reads the emulator's state rather than the bot's own view from h.guild(), so a revert passes
// only if it really reached the server.
json guild_of(Harness& h) { return h.discord.guild(h.g.guild); }

// The guild's backup, as the history holds it: read a second before now.
void write_backup(Harness& h, const std::string& text) { write_history_backups(h, {{h.g.guild, text}}); }

// The hash Discord gives an icon with these bytes: the icon the guild had before.
std::string original_hash(Harness& h) { return h.guild()->icon_hash.value(); }

}  // namespace

TEST(ServerName, EveryRenameIsRevertedAndTheSecondIsPunished) {
    Harness h;
    h.start();
    monitor(h, "ban");
    // The first rename brings the count to 1, below the limit: it is reverted and reported, but
    // the member is not banned yet.
    h.actor(h.g.admin).rename_guild(h.g.guild, "Pwned");
    pass(h);
    EXPECT_EQ(guild_of(h)["name"], "Test Guild");
    auto reverted = reports(h, kNameTitle);
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_EQ(reverted[0]["description"],
              fmt::format("Server name was changed from 'Test Guild' to 'Pwned' by <@{}> and has been automatically "
                          "reverted.",
                          h.g.admin));
    EXPECT_FALSE(banned(h, h.g.admin));

    // The second rename brings the count to 2, which is the limit here, so the revert now comes
    // with a ban.
    h.actor(h.g.admin).rename_guild(h.g.guild, "Pwned again");
    pass(h);
    EXPECT_EQ(guild_of(h)["name"], "Test Guild");
    auto rapid = reports(h, "🚨 DovaRaze: Rapid Server Name Change Attempts");
    ASSERT_EQ(rapid.size(), 1u);
    EXPECT_EQ(fields(rapid[0])["Punishment Applied"], "User will be baned for repeated unauthorized attempts.");
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 2u);
    // The bot's reverts are renames of the guild as well; counting them would make the bot react
    // to its own work.
    EXPECT_EQ(counted(h, h.bot_user, "server_name_change"), 0u);
}

TEST(ServerName, TheOwnerMayRenameAndARefusedRevertIsStillCounted) {
    Harness h;
    h.start();
    monitor(h);
    // The owner is exempt: the new name stays and nothing is reported. It also becomes the name
    // that the next part starts from.
    h.actor(h.g.owner).rename_guild(h.g.guild, "New Name");
    pass(h);
    EXPECT_EQ(guild_of(h)["name"], "New Name");
    EXPECT_TRUE(embed_titles(h, h.g.text).empty());

    // Added only after the owner's part. The 403 meets the bot's revert, while the member's own
    // rename still goes through, as the name staying "Pwned" shows.
    h.discord.add_fault(emulator::Fault{"PATCH", "/guilds/{guild_id}", 403});
    h.actor(h.g.admin).rename_guild(h.g.guild, "Pwned");
    pass(h);
    EXPECT_EQ(guild_of(h)["name"], "Pwned");
    EXPECT_EQ(reports(h, "🚨 DovaRaze: Critical Server Name Change").size(), 1u);
    EXPECT_TRUE(logged(h, "DovaRaze: Failed to revert server name - insufficient permissions"));
    // The count follows the attempt, not the success of the revert, so a bot lacking permission
    // still moves towards the punishment.
    EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 1u);
}

TEST(ServerName, ARenameAndAnIconChangeInOneRequestAreBothPutBackAndCountedOnce) {
    Harness h;
    h.discord.set_guild_icon(h.g.guild, kOriginalIcon);
    h.start();
    monitor(h);
    // Taken before the edit, since afterwards the guild's icon hash is that of the new picture.
    const std::string hash = original_hash(h);
    // The backup must hold the original icon, so it is made before the change; without it the icon
    // could only be removed, not restored.
    ASSERT_TRUE(h.run(h.cog().backup().create_backup(h.guild())).first);
    h.actor(h.g.admin).edit_guild(h.g.guild, json{{"name", "Pwned"}, {"icon", emulator::data_uri(emulator::tiny_png(7))}});
    pass(h);
    EXPECT_EQ(guild_of(h)["name"], "Test Guild");
    EXPECT_EQ(guild_of(h)["icon"], hash);
    EXPECT_EQ(reports(h, kNameTitle).size(), 1u);
    EXPECT_EQ(reports(h, kIconTitle).size(), 1u);
    // Two reports but one count: a single request that changes both must not use up two steps of
    // the limit.
    EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 1u);
}

// What the icon revert finds in the guild's backup, and what it does with it.
TEST(ServerIcon, TheIconComesBackFromTheBackupOrIsRemoved) {
    struct Case {
        const char* name;
        // Prepares the backup (and the CDN) after the bot is ready.
        std::function<void(Harness&)> backup;
        bool restored;  // the original icon is back; otherwise the guild has none
        std::string status;
    };
    // Writes a backup with nothing but the guild's id and the given icon record, so the shape of
    // that record is all that differs between the cases using it.
    auto record = [](Harness& h, const json& icon) {
        write_backup(h, json{{"guild_id", h.g.guild}, {"guild_icon", icon}}.dump());
    };
    // Evaluated while a case prepares its backup, before the member's change, so it gives the
    // address of the original icon.
    auto address = [](Harness& h) { return h.guild()->icon()->url(); };
    const std::vector<Case> cases{
        {"no backup", [](Harness&) {}, false, "removed (no backup available)"},
        {"unreadable backup", [](Harness& h) { write_backup(h, "{not json"); }, false, "removed (no backup available)"},
        {"backup of a guild without icon", [&](Harness& h) { record(h, nullptr); }, false,
         "removed (server originally had no icon)"},
        {"stored image",
         [](Harness& h) { ASSERT_TRUE(h.run(h.cog().backup().create_backup(h.guild())).first); }, true,
         "restored from backup (base64)"},
        {"image address only", [&](Harness& h) { record(h, json{{"url", address(h)}, {"animated", false}}); }, true,
         "restored from backup (URL)"},
        {"expired address",
         [&](Harness& h) {
             record(h, json{{"url", address(h)}});
             // The CDN emulator is given a path, so the base address is cut off the front: with a
             // base of 20 characters, substr(20) keeps everything from the path on.
             h.discord.cdn().fail(address(h).substr(h.discord.cdn().base_url().size()), 404);
         },
         false, "removed (backup URL expired)"},
        {"stalled download",
         [&](Harness& h) {
             record(h, json{{"url", address(h)}});
             h.discord.cdn().stall(address(h).substr(h.discord.cdn().base_url().size()));
         },
         false, "removed (backup restoration error)"},
        {"oversize download",
         [&](Harness& h) {
             record(h, json{{"url", address(h)}});
             // One byte above the limit is the smallest download that has to be turned down.
             h.discord.cdn().put(address(h).substr(h.discord.cdn().base_url().size()),
                                 std::string(dovaraze::kIconMaxBytes + 1, 'x'));
         },
         false, "removed (backup restoration error)"},
        {"damaged image", [&](Harness& h) { record(h, json{{"data", "abc"}, {"url", address(h)}}); }, false,
         "removed (backup restoration error)"},
        {"empty record", [&](Harness& h) { record(h, json::object()); }, false, "removed (no backup data available)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each case starts the count at zero. With a shared one, the second
        // case would already reach the limit and be punished.
        Harness h;
        h.discord.set_guild_icon(h.g.guild, kOriginalIcon);
        h.start();
        monitor(h);
        const std::string hash = original_hash(h);
        c.backup(h);
        h.actor(h.g.admin).set_guild_icon(h.g.guild, emulator::tiny_png(3));
        // Longer than the other waits, so that the stalled download is given up and the icon
        // removed before the checks run.
        pass(h, 45s);
        // A removed icon reads as JSON null, so cases without a usable backup expect null instead
        // of the old hash.
        EXPECT_EQ(guild_of(h)["icon"], c.restored ? json(hash) : json(nullptr));
        auto reverted = reports(h, kIconTitle);
        ASSERT_EQ(reverted.size(), 1u);
        EXPECT_EQ(reverted[0]["description"],
                  fmt::format("Server icon was changed by <@{}> and has been automatically {}.", h.g.admin, c.status));
        EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 1u);
    }
}

TEST(ServerIcon, ARefusedRevertIsReportedAndTheSecondChangeIsPunished) {
    Harness h;
    h.start();
    monitor(h, "kick");
    h.discord.add_fault(emulator::Fault{"PATCH", "/guilds/{guild_id}", 403});
    h.actor(h.g.admin).set_guild_icon(h.g.guild, emulator::tiny_png(1));
    pass(h);
    // This guild is given no icon beforehand, so a value other than null means the member's icon
    // is still there.
    EXPECT_FALSE(guild_of(h)["icon"].is_null());
    EXPECT_EQ(reports(h, "🚨 DovaRaze: Critical Server Icon Change").size(), 1u);
    EXPECT_TRUE(reports(h, kIconTitle).empty());

    // The refused revert was counted as 1, so this change makes 2 and brings the kick.
    h.actor(h.g.admin).set_guild_icon(h.g.guild, emulator::tiny_png(2));
    pass(h);
    auto rapid = reports(h, "🚨 DovaRaze: Rapid Server Icon Change Attempts");
    ASSERT_EQ(rapid.size(), 1u);
    EXPECT_EQ(fields(rapid[0])["Punishment Applied"], "User will be kicked for repeated unauthorized attempts.");
    EXPECT_TRUE(h.discord.member(h.g.guild, h.g.admin).is_null());
}

TEST(ServerIcon, AFailedRevertIsReportedWithItsError) {
    Harness h;
    h.start();
    monitor(h);
    // Failing the first try and the client's three retries of a 500.
    h.discord.add_fault(emulator::Fault{"PATCH", "/guilds/{guild_id}", 500, {}, {}, {}, false, 4});
    h.actor(h.g.admin).set_guild_icon(h.g.guild, emulator::tiny_png(1));
    // Leaves room for the waits between the retries; the failure is reported only after the last
    // try.
    pass(h, 8s);
    auto failed = reports(h, "🚨 DovaRaze: Server Icon Revert Failed");
    ASSERT_EQ(failed.size(), 1u);
    // rfind with position 0 matches only at the very start, so this checks that the error begins
    // with the status code and leaves the wording after it open.
    EXPECT_EQ(fields(failed[0])["Error"].rfind("500 ", 0), 0u) << fields(failed[0])["Error"];
    EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 1u);
}

TEST(ServerName, AnAuditLogOutOfReachIsWarnedAboutAndNothingIsReverted) {
    Harness h;
    h.start();
    monitor(h);
    // The audit log is what names the member behind a change. Without it nobody can be told apart
    // from the owner, so the rename is left standing and not counted against a guess.
    deny_audit_log(h);
    h.loop.run_for(3s);
    h.actor(h.g.admin).rename_guild(h.g.guild, "Pwned");
    pass(h);
    // Exactly one line: the warning must appear, but not be repeated for the same change.
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), 1u);
    EXPECT_EQ(guild_of(h)["name"], "Pwned");
}
