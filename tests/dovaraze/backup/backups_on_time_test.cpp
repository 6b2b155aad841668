// A real server is never quiet: other bots make and delete channels all day, owners tidy up, and
// restorations run for minutes. Backups are taken on time whatever the guild is doing, one guild's
// backup never waits for another's, and each repair and restore chooses the backup that describes
// the guild before its attack.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/spawn.hpp"

#include <map>

using namespace recovery_testing;
using restore_testing::backup_path;
using restore_testing::id_text;

namespace {

constexpr const char* kBackupCreated = "<:check:1328304584464273449> Server Backup Created";

using backup_testing::make_guilds;

void protect_guild(Harness& h, Snowflake guild_id) { backup_testing::protect_backups(h, guild_id, 1); }

// How many backups of the guild named `name` were written so far.
std::size_t backups_of(Harness& h, const std::string& name) {
    return h.logs.extension().starting(fmt::format("Backup for {} completed", name)).size();
}

// A whitelisted bot of the guild that makes a voice channel and deletes it a quarter of a minute
// later, every half minute, as temporary-voice bots do, for `length`.
host::Async<void> temporary_voice(Harness& h, Snowflake voice_bot, host::Duration length) {
    host::Clock& clock = h.loop.clock();
    const double until = clock.monotonic() + length.count();
    for (int i = 0; clock.monotonic() < until; ++i) {
        const json made = h.actor(voice_bot).create_channel(h.g.guild, fmt::format("Room {}", i), emulator::guild_voice);
        co_await clock.sleep(std::chrono::seconds{15});
        h.actor(voice_bot).delete_channel(id_text(made["id"]));
        co_await clock.sleep(std::chrono::seconds{15});
    }
}

// The owner's `backup create`: how long its answer took, none when it gave none within `limit`.
std::optional<double> answered_backup(Harness& h, host::Duration limit) {
    const std::size_t before = embeds(h.discord, h.g.text).size();
    const double asked = h.loop.clock().monotonic();
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
    const bool answered = h.loop.run_until(
        [&] {
            const auto all = embeds(h.discord, h.g.text);
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end(),
                               [](const json& e) { return e.value("title", "") == kBackupCreated; });
        },
        limit);
    if (!answered) return std::nullopt;
    return h.loop.clock().monotonic() - asked;
}

// Five minutes after the last backup an administrator deletes the first of `doomed`; the owner's
// backup is taken two seconds later; two seconds on they delete the other two, and are banned.
void nuke_around_a_backup(Harness& h, const std::vector<Snowflake>& doomed) {
    h.loop.run_for(std::chrono::minutes{5});
    h.actor(h.g.admin).delete_channel(doomed[0]);
    h.loop.run_for(2s);
    take_backup(h);
    h.loop.run_for(2s);
    h.actor(h.g.admin).delete_channel(doomed[1]);
    h.actor(h.g.admin).delete_channel(doomed[2]);
    h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s);
}

}  // namespace

// A guild of sixty text channels with a temporary-voice bot in it (whitelisted), beside five quiet
// guilds, every request a tenth of a second slow, for three hours and a quarter. Every hourly pass
// backs up all six; the owner's command answers within a minute; and the three channels the owner
// made come back after a nuke, from the backup the pass took though the voice bot was busy then.
TEST(BackupsOnTime, ATemporaryVoiceBotKeepsNoBackupFromBeingTaken) {
    Harness h;
    std::vector<std::string> filler;
    named_channels(h, "chat", 55, filler);
    const std::vector<Snowflake> quiet = make_guilds(h, 5, 3);
    const Snowflake voice_bot = h.discord.create_bot("TempVoice");
    h.discord.add_bot(h.g.guild, voice_bot);
    h.start();
    protect(h).backup_interval = 1;
    protect_guild(h, h.g.guild);
    h.cog().configs().get_guild_config(h.g.guild).whitelist.push_back(voice_bot);
    for (Snowflake id : quiet) protect_guild(h, id);
    h.discord.set_latency(0.1);
    host::spawn(h.loop.executor(), temporary_voice(h, voice_bot, std::chrono::minutes{195}), "a temporary-voice bot");

    h.loop.run_for(std::chrono::minutes{90});
    const std::optional<double> answer = answered_backup(h, std::chrono::minutes{15});
    ASSERT_TRUE(answer.has_value()) << "the command was not answered";
    EXPECT_LT(*answer, 60.0);
    h.loop.run_for(std::chrono::minutes{60});
    std::vector<std::string> added;
    std::vector<Snowflake> added_ids;
    for (int i = 0; i < 3; ++i) {
        added.push_back(fmt::format("owners-{}", i));
        added_ids.push_back(id_text(h.actor(h.g.owner).create_channel(h.g.guild, added.back())["id"]));
    }
    // The pass at three hours takes them in.
    h.loop.run_for(std::chrono::minutes{40});
    // Passes at 1, 2 and 3 hours (at the start none was protected yet), in every guild; the
    // command put off the busy guild's at 2 hours.
    EXPECT_EQ(backups_of(h, h.guild()->name), 3u) << "the busy guild (two passes and the command)";
    for (Snowflake id : quiet) EXPECT_EQ(backups_of(h, h.bot->get_guild(id)->name), 3u) << id;
    h.discord.set_latency(0);
    for (Snowflake channel : added_ids) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    h.loop.run_for(120s);
    expect_each_once(h, added);
}

// The owner tidies up, a channel every nine seconds; their `backup create` answers with the backup
// it wrote, at once.
TEST(BackupsOnTime, TheCommandAnswersWhileTheOwnerDeletesChannels) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> old = backed_up_channels(h, "old", 60, names);
    auto tidy = [](Harness& h, std::vector<Snowflake> channels) -> host::Async<void> {
        for (Snowflake channel : channels) {
            h.actor(h.g.owner).delete_channel(channel);
            co_await h.loop.clock().sleep(std::chrono::seconds{9});
        }
    };
    host::spawn(h.loop.executor(), tidy(h, old), "the owner tidying up");
    h.loop.run_for(60s);
    const std::optional<double> answer = answered_backup(h, std::chrono::minutes{12});
    ASSERT_TRUE(answer.has_value()) << "the command was not answered";
    EXPECT_LT(*answer, 60.0);
}

// The pass's first guild has three hundred text channels (its backup takes minutes: half a second
// a channel), the five after it three each. None of the five waits for the first: each is backed
// up while the first is still being taken.
TEST(BackupsOnTime, ASlowGuildHoldsUpNoOtherInThePass) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> filler;
    named_channels(h, "busy", 300, filler);
    const std::vector<Snowflake> quiet = make_guilds(h, 5, 3);
    h.start();
    protect_guild(h, h.g.guild);
    for (Snowflake id : quiet) protect_guild(h, id);
    host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
    ASSERT_TRUE(h.loop.run_until([&] { return backups_of(h, h.guild()->name) == 1; }, std::chrono::minutes{30}));
    // By the time the slow one is written, every other one was.
    for (Snowflake id : quiet) EXPECT_EQ(backups_of(h, h.bot->get_guild(id)->name), 1u) << id;
}

// The owner restores a hundred and fifty channels, every request five seconds slow; meanwhile they
// make a channel, and the hourly pass comes round: its backup, written during the restoration,
// holds the new channel.
TEST(BackupsOnTime, ABackupDuringALongRestorationHoldsWhatTheOwnerMadeMeanwhile) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> big = named_channels(h, "big", 150, names);
    h.start();
    protect(h).backup_interval = 1;
    take_backup(h);
    start_slow_restoration(h, big, 5);
    h.actor(h.g.owner).create_channel(h.g.guild, "new-plans");
    h.loop.run_for(std::chrono::minutes{5});
    backups_due(h);
    host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
    ASSERT_TRUE(h.loop.run_until([&] { return backed_up_text_channels(h).count("new-plans") == 1; },
                                 std::chrono::minutes{60}))
        << "no backup holds the new channel";
    EXPECT_TRUE(restore_answer(h).is_null()) << "the restoration ended too soon for the case";
}

// The owner restores sixty channels, every request a second slow; the command's backup and the
// hourly pass's (queued behind it) are both written while the restoration works, each missing most
// of what it makes. Neither is read by what follows: an attacker's deletion of three restored
// channels is repaired from the backup from before the restoration, and the owner's restore after
// it makes nothing twice.
TEST(BackupsOnTime, BackupsWrittenDuringARestorationAreReadByNoRepair) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> gone = named_channels(h, "r", 60, names);
    h.start();
    protect(h).backup_interval = 1;
    take_backup(h);
    start_slow_restoration(h, gone, 1);
    h.loop.run_for(10s);
    const std::size_t written_before = h.logs.extension().starting("Backup for ").size();
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
    h.loop.run_for(1s);
    backups_due(h);
    host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
    ASSERT_TRUE(h.loop.run_until(
        [&] { return h.logs.extension().starting("Backup for ").size() >= written_before + 2; }, 600s));
    ASSERT_TRUE(restore_answer(h).is_null()) << "the restoration ended too soon for the case";
    EXPECT_LT(backed_up_text_channels(h).size(), 50u) << "the backups were not taken during the restoration";
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 900s)) << "no answer";
    expect_each_once(h, names);

    h.discord.set_latency(0);
    for (const char* name : {"r-10", "r-40", "r-59"})
        h.actor(h.g.admin).delete_channel(id_text(channel_named(h, name)["id"]));
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    const json answer = restore_testing::restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 0 channels"), std::string::npos) << answer;
    expect_each_once(h, names);
}

// An administrator opens #staff to everyone (one change, under every limit); the hourly backup is
// taken a minute later, holding #staff open; then they delete three channels and are banned. The
// repair reads the backup from before their first action: #staff is shut again, and the three come
// back.
TEST(BackupsOnTime, APermissionChangeMadeBeforeTheLastBackupIsStillUndone) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    emulator::ChannelSpec staff_spec("staff");
    staff_spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel}};
    const Snowflake staff = h.discord.create_channel(h.g.guild, staff_spec);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    h.start();
    protect(h).backup_interval = 1;
    take_backup(h);
    h.loop.run_for(std::chrono::minutes{5});
    h.actor(h.g.admin).set_permissions(staff, h.g.guild, 0, emulator::perm::view_channel, 0);
    h.loop.run_for(std::chrono::minutes{1});
    backups_due(h);
    h.run(h.cog().backup().backup_servers());
    h.loop.run_for(std::chrono::minutes{1});
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    const json channel = channel_named(h, "staff");
    std::map<Snowflake, std::pair<std::string, std::string>> overwrites;
    for (const json& o : channel["permission_overwrites"])
        overwrites[id_text(o["id"])] = {o["allow"].get<std::string>(), o["deny"].get<std::string>()};
    EXPECT_EQ(overwrites[h.g.guild], std::make_pair(std::string("0"), std::to_string(emulator::perm::view_channel)));
}

// An administrator deletes a channel; the owner's backup is taken then; they delete two more and
// are banned, and the recovery puts all three back. The owner's restore afterwards uses the backup
// from before the nuke, and its confirmation says why the newer one is not used: nothing is made
// twice, and the guild is as it was before the nuke.
TEST(BackupsOnTime, TheOwnersRestoreAfterABackupTakenMidNukeRestoresTheGuildBeforeIt) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    nuke_around_a_backup(h, doomed);
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    wait_for_recovery(h);
    expect_each_once(h, names);

    const json answer = restore_testing::restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 0 channels"), std::string::npos) << answer;
    expect_each_once(h, names);
    const json prompt = embed_titled(h, h.g.text, "<:warningcircle:1394409293532364900> Confirm Server Restoration");
    ASSERT_FALSE(prompt.is_null());
    const std::string used = fields(prompt)["Backup Used"];
    EXPECT_NE(used.find(fmt::format("was taken during the attack by <@{}> and its repair", h.g.admin)),
              std::string::npos)
        << prompt;
}

// The same nuke with automatic recovery off: nothing is repaired after the ban, yet the attack is
// still marked, so the owner's restore reads the backup from before it and makes all three.
TEST(BackupsOnTime, WithRecoveryOffTheOwnersRestoreStillSkipsTheBackupTakenMidNuke) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    h.start();
    protect(h).auto_recover = false;
    take_backup(h);
    nuke_around_a_backup(h, doomed);
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    h.loop.run_for(60s);
    ASSERT_EQ(present(h, names), 0u) << "nothing is repaired with recovery off";

    const json answer = restore_testing::restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 3 channels"), std::string::npos) << answer;
    expect_each_once(h, names);
}
