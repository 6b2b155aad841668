// A repair's creation whose answer a stop loses: Discord made the item, the bot never heard so.
// Beside each creation request the history notes the item as about to be made; after the start the
// item Discord made is found and taken up by the repair as its own (so what follows a creation
// follows it: the log channel's reports, a role's channel permissions), never made twice, and
// nothing is missing.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"

#include "dovaraze/core/config.hpp"

using namespace recovery_testing;

namespace {

enum class Halt { killed, unloaded };

const char* described(Halt stop) { return stop == Halt::killed ? "killed" : "unloaded"; }

// How many embeds of this title the channel holds.
std::size_t titled(Harness& h, Snowflake channel, const std::string& title) {
    std::size_t count = 0;
    for (const json& embed : embeds(h.discord, channel)) count += embed.value("title", "") == title;
    return count;
}

// A protected guild reporting to #dovaraze-log, with the role Mods whose permission #x-0 names, and
// its backup. The administrator deletes #dovaraze-log, #x-0, #x-1 and Mods: their repair makes the
// three channels, then the role, in that order.
struct LostAnswer {
    HarnessOptions options() {
        HarnessOptions out;
        out.rest_over_wire = true;
        return out;
    }
    Harness h{options()};
    Snowflake log = 0, x0 = 0, x1 = 0, mods = 0;

    LostAnswer() {
        auto& d = h.discord;
        mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        log = d.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
        emulator::ChannelSpec x0_spec("x-0");
        x0_spec.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        x0 = d.create_channel(h.g.guild, x0_spec);
        x1 = d.create_channel(h.g.guild, emulator::ChannelSpec("x-1"));
        h.start();
        protect(h).log_channel_id = log;
        EXPECT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        take_backup(h);
    }

    // The answer to the repair's `creation`-th creation (1: the first) is held back once Discord
    // has made the item, and the bot stopped while it waits.
    void stop_at(int creation, Halt stop, const std::vector<std::string>& order) {
        const std::string& lost = order[creation - 1];
        const std::string channels = fmt::format("/api/v10/guilds/{}/channels", h.g.guild);
        const std::string roles = fmt::format("/api/v10/guilds/{}/roles", h.g.guild);
        int made = 0;
        bool held = false;
        h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int status) -> double {
            if (request.method != "POST" || (request.target != channels && request.target != roles) ||
                status / 100 != 2 || ++made != creation)
                return 0;
            held = true;
            return 3600;
        });
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : {log, x0, x1}) a.delete_channel(channel);
        a.delete_role(h.g.guild, mods);
        ASSERT_TRUE(h.loop.run_until([&] { return held; }, 300s)) << "the repair made fewer items";
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        // What was about to be made is written beside the request, while its answer is awaited;
        // what was made before it no longer is.
        EXPECT_TRUE(h.loop.run_until(
            [&] {
                const std::vector<std::string> noted = about_to_be_made(h);
                return std::find(noted.begin(), noted.end(), lost) != noted.end();
            },
            10s))
            << lost;
        const std::vector<std::string> intended = about_to_be_made(h);
        for (int made_before = 0; made_before + 1 < creation; ++made_before)
            EXPECT_EQ(std::find(intended.begin(), intended.end(), order[made_before]), intended.end())
                << order[made_before];
        if (stop == Halt::killed)
            kill_extension(h);
        else
            h.unload_extension();
        h.front->before_answering(nullptr);
    }
};

}  // namespace

// Stopped (killed, or unloaded as a deploy does) as each creation of the repair is carried out and
// before its answer is read, then started again on the same folder: every item once, the reports
// in the log channel made again (the configuration follows it, whichever creation lost its answer),
// Mods's permission in #x-0 back, and nothing left as about to be made. The same when the audit log
// refuses the start's first read: it is read once more, and what was made found there.
TEST(LostAnswers, AStopBetweenACreationAndItsAnswerMakesEachItemOnce) {
    struct Case {
        Halt stop;
        int creation;  // 1: the first
        bool log_refused;
    };
    std::vector<Case> cases;
    for (const Halt stop : {Halt::killed, Halt::unloaded})
        for (int creation = 1; creation <= 4; ++creation) cases.push_back({stop, creation, false});
    for (int creation : {1, 4}) cases.push_back({Halt::killed, creation, true});
    const std::vector<std::string> creations = {"dovaraze-log", "x-0", "x-1", "Mods"};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {} was made{}", described(c.stop), creations[c.creation - 1],
                                 c.log_refused ? ", the audit log refused at the start" : ""));
        LostAnswer at;
        Harness& h = at.h;
        at.stop_at(c.creation, c.stop, creations);
        if (HasFailure()) return;
        if (c.log_refused) {
            emulator::Fault refused;
            refused.method = "GET";
            refused.path = "/guilds/{guild_id}/audit-logs";
            refused.status = 403;
            refused.times = 1;
            refused.account = h.bot_user;
            h.discord.add_fault(refused);
        }
        h.load_extension();
        h.loop.run_for(180s);

        expect_each_once(h, {"dovaraze-log", "x-0", "x-1", "general"});
        const std::multiset<std::string> roles = restore_testing::names_of(h.discord.roles(h.g.guild));
        EXPECT_EQ(roles.count("Mods"), 1u);
        const json log_now = channel_named(h, "dovaraze-log");
        ASSERT_FALSE(log_now.is_null());
        EXPECT_EQ(h.cog().configs().get_guild_config(h.g.guild).log_channel_id, std::optional(id_of(log_now)));
        EXPECT_EQ(titled(h, id_of(log_now), kSummaryTitle), 1u) << "the summary is not in the log channel once";
        const json x0_now = channel_named(h, "x-0");
        const Snowflake mods_now = id_of(role_named(h, "Mods"));
        bool given_back = false;
        for (const json& overwrite : x0_now.value("permission_overwrites", json::array()))
            given_back = given_back || restore_testing::id_text(overwrite["id"]) == mods_now;
        EXPECT_TRUE(given_back) << "Mods's permission in #x-0 is not back: " << x0_now.dump();
        EXPECT_TRUE(about_to_be_made(h).empty());
        if (c.log_refused)
            EXPECT_TRUE(h.logs.extension().contains(
                fmt::format("DovaRaze: Could not read what the bot made in guild {} before it stopped", h.g.guild)));
        if (HasFailure()) return;
    }
}
