// Choosing the quarantine role and releasing members from quarantine, typed by an administrator.
#include "tests/dovaraze/commands/commands_support.hpp"

namespace commands_test {
namespace {

namespace perm = emulator::perm;

// Compared for equality with the deny mask of each overwrite, so the set the bot writes and this
// one must change together. view_channel is left out on purpose of the test: denying or allowing
// it would change what a member can see.
constexpr std::uint64_t kQuarantineDenied = perm::send_messages | perm::add_reactions | perm::speak | perm::stream |
                                            perm::connect | perm::use_application_commands |
                                            perm::create_public_threads | perm::create_private_threads |
                                            perm::send_messages_in_threads;

// The role's overwrite on the channel as (allow, deny); none when it has none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> overwrite_of(Harness& h, Snowflake channel, Snowflake role) {
    // The JSON is held in a named variable because the loop ranges over a part of it; ranging over
    // a part of a temporary would leave the loop with a dangling reference. The masks arrive as
    // decimal strings and are converted to 64-bit numbers before the comparison.
    const json data = h.discord.channel(channel);
    for (const auto& o : data["permission_overwrites"])
        if (id_of(o) == role)
            return std::make_pair(std::stoull(o["allow"].get<std::string>()), std::stoull(o["deny"].get<std::string>()));
    // Distinct from a pair of zeros, which would mean an overwrite that exists but neither allows
    // nor denies anything.
    return std::nullopt;
}

class QuarantineTest : public TrustedCommandTest {
protected:
    std::vector<Snowflake> guild_channels() {
        std::vector<Snowflake> out;
        // Public threads are skipped because a thread has no overwrites of its own on Discord; it
        // takes its permissions from the parent channel. Counting them would make the expected
        // totals too high.
        for (const auto& c : h.discord.channels(h.g.guild))
            if (c["type"] != emulator::public_thread) out.push_back(id_of(c));
        return out;
    }
};

TEST_F(QuarantineTest, WithoutARoleTellsTheSetting) {
    admin_types("!dovaraze quarantine");
    EXPECT_EQ(reply_text(), std::string(kDocs) + "No quarantine role set. Use `!dovaraze quarantine @role` to set one.");

    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail"));
    h.settle();
    config().quarantine_role_id = jail;
    admin_types("!dovaraze quarantine");
    EXPECT_EQ(reply_text(), std::string(kDocs) + "Current quarantine role: " + role_mention(jail));

    // The role is deleted while its id stays in the settings. The command must report that without
    // clearing the id, which the last check confirms.
    h.actor(h.g.owner).delete_role(h.g.guild, jail);
    admin_types("!dovaraze quarantine");
    EXPECT_EQ(reply_text(), std::string(kWarn) + "Current quarantine role is invalid or deleted.");
    EXPECT_EQ(config().quarantine_role_id, std::optional<Snowflake>(jail));
}

TEST_F(QuarantineTest, RolesThatCannotServeAreRefused) {
    // The bot's highest role is a plain one of its own; "High" sits above it.
    const Snowflake bot_top = h.discord.create_role(h.g.guild, emulator::RoleSpec("BotTop", 0, 4));
    // Position 5 against BotTop's 4. Together the two roles test both sides of the limit: BotTop
    // is level with the bot's highest role and High is over it, and both get the same answer, so
    // the role has to be strictly below.
    const Snowflake high = h.discord.create_role(h.g.guild, emulator::RoleSpec("High", 0, 5));
    h.actor(h.g.owner).add_role(h.g.guild, h.bot_user, bot_top);
    h.settle();
    const std::string below = std::string(kWarn) + "The quarantine role must be below my highest role in the hierarchy!";
    // The fields are std::string because the answers are put together at run time; a const char*
    // into such a temporary would dangle once the table is built.
    struct Case {
        std::string typed;
        std::string answer;
    };
    const Case cases[] = {
        {"@everyone", std::string(kWarn) + "The @everyone role cannot be the quarantine role: every member holds it!"},
        {role_mention(h.g.bot_role),
         std::string(kWarn) + role_mention(h.g.bot_role) + " is managed by an integration and cannot be the quarantine role!"},
        {role_mention(h.g.admin_role),
         std::string(kWarn) + role_mention(h.g.admin_role) +
             " has the Administrator permission and cannot be the quarantine role!"},
        {role_mention(bot_top), below},
        {role_mention(high), below},
    };
    for (const auto& c : cases) {
        admin_types("!dovaraze quarantine " + c.typed);
        EXPECT_EQ(reply_text(), c.answer) << c.typed;
    }
    // Checked once after the loop: had one of the five refusals stored or saved its role, it would
    // still show here.
    EXPECT_FALSE(config().quarantine_role_id);
    EXPECT_TRUE(config_file().is_null());
}

TEST_F(QuarantineTest, YesWritesTheQuarantineOverwriteOnEveryChannelWithoutOpeningAny) {
    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail", 0, 2));
    // A staff channel the members of Jail cannot see.
    emulator::ChannelSpec staff("staff");
    // On Discord the @everyone role has the same id as the guild, so this overwrite hides the
    // channel from everyone who has no other way in.
    staff.overwrites = {{h.g.guild, 0, 0, perm::view_channel}};
    const Snowflake staff_channel = h.discord.create_channel(h.g.guild, staff);
    h.settle();

    // The role is given by its plain name here, and by a mention in the next test; both forms have
    // to resolve.
    admin_types("!dovaraze quarantine Jail");
    json prompt = reply_embed();
    EXPECT_EQ(prompt["title"], std::string(kFire) + "Quarantine Role Set");
    EXPECT_EQ(prompt["description"], "DovaRaze will now use " + role_mention(jail) + " to quarantine suspicious users");
    EXPECT_EQ(prompt["color"], kBlue);
    EXPECT_EQ(field_list(prompt),
              (std::vector<Field>{{"Permissions Setup",
                                   "Would you like me to set up permissions for this role now? This will restrict "
                                   "access to all channels. (yes/no)",
                                   false}}));
    // Stored and saved before the answer.
    EXPECT_EQ(config_file()["quarantine_role_id"], jail);

    // Upper case on purpose: the answer is matched without regard to case.
    admin_types("YES");
    const auto channels = guild_channels();
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Permissions set up in " + std::to_string(channels.size()) + " channels.");
    for (Snowflake channel : channels) {
        // Nine permissions denied, viewing left to the member's other roles.
        EXPECT_EQ(overwrite_of(h, channel, jail), std::make_pair(std::uint64_t{0}, kQuarantineDenied)) << channel;
    }
    const auto writes = h.discord.journal().find("PUT", "/channels/{channel_id}/permissions/{overwrite_id}");
    // Exactly one write for each channel, the staff channel included. A repeated write would leave
    // the same overwrites and be seen only in this count.
    ASSERT_EQ(writes.size(), channels.size());
    EXPECT_EQ(writes[0]->reason, std::optional<std::string>("DovaRaze: Setting up quarantine role permissions"));

    // A quarantined member still cannot see the staff channel.
    h.actor(h.g.owner).add_role(h.g.guild, h.g.member, jail);
    h.settle();
    auto member = h.guild()->get_member(h.g.member);
    // An allow on a role beats a deny on @everyone within a channel. Had the quarantine overwrite
    // allowed view_channel, giving a member the role would have opened the staff channel to them;
    // the allow mask of 0 prevents this. The next line checks that the denied part does take
    // effect in an ordinary channel.
    EXPECT_FALSE(h.guild()->get_channel(staff_channel)->permissions_for(*member).view_channel());
    EXPECT_FALSE(h.guild()->get_channel(h.g.text)->permissions_for(*member).send_messages());
}

TEST_F(QuarantineTest, RefusedAndFailedChannelsAreSkippedAndNotCounted) {
    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail", 0, 2));
    for (int i = 0; i < 4; ++i) h.discord.create_channel(h.g.guild, emulator::ChannelSpec("extra-" + std::to_string(i)));
    h.settle();
    const auto channels = guild_channels();
    // The count is pinned because the test relies on it: the faults use indexes up to 7, and the
    // expected answer is 10 - 3 = 7 channels.
    ASSERT_EQ(channels.size(), 10u);
    // The path names one channel and one role, so only that overwrite's request fails and the
    // other channels are written as usual.
    auto fault = [&](Snowflake channel, int status) {
        emulator::Fault f;
        f.method = "PUT";
        f.path = "/channels/" + std::to_string(channel) + "/permissions/" + std::to_string(jail);
        f.status = status;
        h.discord.add_fault(f);
    };
    fault(channels[1], 403);
    fault(channels[4], 403);
    fault(channels[7], 500);

    admin_types("!dovaraze quarantine " + role_mention(jail));
    admin_types("y");
    h.loop.run_for(5s);  // the 500 is retried with back-off before it counts as a failure
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Permissions set up in 7 channels.");
    // Just one error line for three failures: the two 403 answers are skipped without this
    // message, and only the 500 is logged under it. The total of 7 above also shows that a failing
    // channel does not stop the ones after it.
    EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::err,
                                                "Error setting channel permissions for quarantine role: "),
              1u);
}

TEST_F(QuarantineTest, NoTimeOutAndIgnoredRepliesLeaveTheRoleStoredWithoutOverwrites) {
    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail", 0, 2));
    h.settle();
    admin_types("!dovaraze quarantine Jail");
    admin_types("No");
    EXPECT_EQ(reply_text(), "Permissions setup skipped.");

    admin_types("!dovaraze quarantine Jail");
    // None of the next four replies may settle the prompt: a "yes" from another user, a "yes" from
    // the administrator in another channel, and two texts that are not exactly yes. A match on any
    // of them would write overwrites and fail the count at the end.
    type(h.g.owner, "yes");
    admin_types("yes", h.g.announcement);
    for (const char* text : {" yes", "yep"}) admin_types(text);
    // The two runs bracket the limit: nothing has been answered after 29 seconds, and the timeout
    // message is there after 31.
    h.loop.run_for(29s);
    EXPECT_TRUE(replies().empty());
    h.loop.run_for(2s);
    EXPECT_EQ(reply_text(), std::string(kClock) + "Permissions setup skipped due to timeout.");
    // The role is saved when the command runs, before the question is answered, so neither "No"
    // nor the timeout takes it back. Only the overwrites depend on the answer.
    EXPECT_EQ(config_file()["quarantine_role_id"], jail);
    EXPECT_EQ(h.discord.journal().count("PUT", "/channels/{channel_id}/permissions/{overwrite_id}"), 0u);
}

// ---- unquarantine ----

class UnquarantineTest : public TrustedCommandTest {
protected:
    void SetUp() override {
        // The base set-up comes first, as the lines below already use the harness and its
        // settings.
        TrustedCommandTest::SetUp();
        // Taken by reference, so the assignments reach the bot's own settings; a copy would leave
        // them untouched.
        auto& cfg = config();
        cfg.enabled = true;
        cfg.punishment = "quarantine";
        // Release reports go to this channel, apart from the command's reply, which lets a test
        // read the two separately.
        cfg.log_channel_id = h.g.announcement;
        cfg.auto_recover = false;
        for (const char* name : {"One", "Two", "Three"})
            saved.push_back(h.discord.create_role(h.g.guild, emulator::RoleSpec(name, 0, 1)));
        for (Snowflake role : saved) h.actor(h.g.owner).add_role(h.g.guild, h.g.member, role);
        h.settle();
    }
    // The member as the punishment leaves them: their roles taken, the quarantine role given.
    Snowflake quarantine_member() {
        // Runs the bot's real punishment, so the record and the roles are what a release meets in
        // use, not data built by hand. EXPECT is used because the ASSERT macros return without a
        // value and cannot stand in a function that returns one.
        EXPECT_TRUE(h.run(h.cog().enforcement().apply_punishment(h.guild(), h.guild()->get_member(h.g.member))));
        h.settle();
        // Read after the punishment, not before: when no role is configured, as in the first test
        // below, the punishment itself has to provide one and store its id.
        return *config().quarantine_role_id;
    }
    // The file maps guild id to user id to record, with both ids as string keys. It is looked up
    // again on each call, and a missing entry comes back as null, which the tests take to mean "no
    // record".
    json record() { return quarantine_file()[std::to_string(h.g.guild)][std::to_string(h.g.member)]; }
    // The mentions of the recorded roles that pass `keep`, in the record's order.
    template <class Keep>
    std::string recorded_mentions(Keep keep) {
        // Call this before the release: a successful one deletes the record the text is built
        // from. The separator goes in front of each mention but the first, so two matches give "A,
        // B" and no match gives an empty string.
        std::string out;
        const json data = record();
        for (const auto& id : data["roles"]) {
            if (!keep(id.get<Snowflake>())) continue;
            out += (out.empty() ? "" : ", ") + role_mention(id.get<Snowflake>());
        }
        return out;
    }
    std::vector<Snowflake> member_roles() { return role_ids(h.discord, h.g.guild, h.g.member); }
    // Takes its list by value, so it can sort a braced list in place. Expected roles go through it
    // because they are compared with member_roles() as vectors, where order counts.
    static std::vector<Snowflake> sorted(std::vector<Snowflake> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Filled in the order One, Two, Three; the tests pick roles by index from 0 to 2. With the
    // member's own role they make the four roles a record holds.
    std::vector<Snowflake> saved;
};

TEST_F(UnquarantineTest, RefusesWithoutARoleOrAQuarantinedMember) {
    config().quarantine_role_id.reset();
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kWarn) + "No quarantine role set for this server.");

    const Snowflake jail = quarantine_member();
    // The quarantine role is taken by hand while the record stays. What decides whether a member
    // is quarantined is the role they hold, not the record, so the command refuses and leaves the
    // record alone.
    h.actor(h.g.owner).remove_role(h.g.guild, h.g.member, jail);
    h.settle();
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kWarn) + mention(h.g.member) + " is not quarantined!");
    EXPECT_FALSE(record().is_null()) << "the record stays";

    // The stored id now points to a deleted role. This has its own answer, different from the one
    // for no role set at the top of the test.
    h.actor(h.g.owner).delete_role(h.g.guild, jail);
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kWarn) + "Quarantine role not found or deleted.");
}

TEST_F(UnquarantineTest, GivesTheSavedRolesBackFirstThenTakesTheQuarantineRole) {
    const Snowflake jail = quarantine_member();
    EXPECT_EQ(member_roles(), (std::vector<Snowflake>{jail}));
    // One saved role no longer exists.
    h.actor(h.g.owner).delete_role(h.g.guild, saved[1]);
    // Cleared after the punishment, so the member edits counted below belong to the release alone.
    h.discord.journal().clear();
    // Worked out now, while the record still exists, and without the deleted role, which cannot be
    // given back.
    const std::string restored = recorded_mentions([&](Snowflake id) { return id != saved[1]; });
    // Deleting a role on the server does not touch the record: it still lists four ids, of which
    // three can be restored.
    EXPECT_EQ(record()["roles"].size(), 4u);

    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    json embed = reply_embed();
    EXPECT_EQ(embed["title"], std::string(kFire) + "User Unquarantined");
    EXPECT_EQ(embed["description"], mention(h.g.member) + " has been removed from quarantine");
    EXPECT_EQ(embed["color"], kBlue);
    // The record's order: the member's roles as they held them.
    EXPECT_EQ(field_list(embed), (std::vector<Field>{{"Roles Restored", restored, false}}));
    EXPECT_EQ(member_roles(), sorted({h.g.member_role, saved[0], saved[2]}));

    const auto edits = h.discord.journal().find("PATCH", "/guilds/{guild_id}/members/{user_id}");
    // Two edits, in this order. The first sets the three restored roles plus the quarantine role,
    // four in all; the second leaves the quarantine role out. If the first fails, the member is
    // still quarantined.
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0]->reason, std::optional<std::string>("DovaRaze: Restoring roles after quarantine"));
    EXPECT_EQ(edits[1]->reason, std::optional<std::string>("DovaRaze: Removing from quarantine"));
    EXPECT_EQ(edits[0]->body->at("roles").size(), 4u) << "the quarantine role stays while the roles come back";

    EXPECT_TRUE(record().is_null());
    // Only the member's entry is removed; the guild's object stays in the file even when it has
    // become empty.
    EXPECT_TRUE(quarantine_file()[std::to_string(h.g.guild)].is_object());
    auto reports = embeds(h.discord, h.g.announcement);
    ASSERT_FALSE(reports.empty());
    json report = reports.back();
    EXPECT_EQ(report["title"], std::string(kFire) + "User Unquarantined");
    EXPECT_EQ(report["description"], mention(h.g.member) + " was removed from quarantine by " + mention(h.g.admin));
    EXPECT_EQ(report["color"], kBlue);
    EXPECT_EQ(report["author"]["name"], "member (" + std::to_string(h.g.member) + ")");
}

TEST_F(UnquarantineTest, RolesTheBotCannotGiveAreSkippedAndNamed) {
    const Snowflake jail = quarantine_member();
    // Saved roles that moved above the bot.
    json moves = json::array({{{"id", std::to_string(saved[0])}, {"position", 50}},
                              {{"id", std::to_string(saved[2])}, {"position", 50}}});
    // Sent as the owner, because Discord does not let a bot move a role above its own highest one.
    h.actor(h.g.owner).call("PATCH", "/guilds/" + std::to_string(h.g.guild) + "/roles", moves);
    h.settle();
    // One test splits the record into two lists that share no role and leave none out, so each
    // saved role has to appear in exactly one of the two fields.
    auto high = [&](Snowflake id) { return id == saved[0] || id == saved[2]; };
    const std::string restored = recorded_mentions([&](Snowflake id) { return !high(id); });
    const std::string skipped = recorded_mentions(high);

    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    auto f = field_list(reply_embed());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], (Field{"Roles Restored", restored, false}));
    EXPECT_EQ(f[1],
              (Field{"Roles Not Restored",
                     skipped + "\nI cannot give these back (managed by an integration, or not below my highest "
                               "role): please assign them by hand.",
                     false}));
    EXPECT_EQ(member_roles(), sorted({h.g.member_role, saved[1]}));
    EXPECT_NE(jail, 0u);
    // The record goes although two roles were not given back. After that the "Roles Not Restored"
    // field is what tells the administrator which ones to assign by hand, so it must name them
    // all.
    EXPECT_TRUE(record().is_null());
}

TEST_F(UnquarantineTest, ARefusedRestoreKeepsTheMemberQuarantinedAndTheRecord) {
    const Snowflake jail = quarantine_member();
    emulator::Fault refuse;
    refuse.method = "PATCH";
    // The template matches an edit of any member, and with times at 1 the fault is spent on the
    // first one. That is the restoring edit, so the removal of the quarantine role must not be
    // tried after it.
    refuse.path = "/guilds/{guild_id}/members/{user_id}";
    refuse.status = 403;
    refuse.times = 1;
    h.discord.add_fault(refuse);
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kClose) + "I don't have permission to manage this user's roles.");
    EXPECT_EQ(member_roles(), (std::vector<Snowflake>{jail})) << "never left with neither";
    EXPECT_FALSE(record().is_null());

    // Discord failing otherwise is told as it is; a later try releases the member.
    emulator::Fault fail = refuse;
    fail.status = 500;
    // All four faults are used up by this one command, which leaves the next one free to succeed.
    fail.times = 4;  // the first try and the client's three retries
    h.discord.add_fault(fail);
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    // Gives the client's waits between retries time to pass before the answer is read.
    h.loop.run_for(5s);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // text and leaves the rest of the error message open.
    EXPECT_EQ(reply_text().rfind(std::string(kClose) + "An error occurred: 500", 0), 0u);
    EXPECT_EQ(member_roles(), (std::vector<Snowflake>{jail}));

    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_embed()["title"], std::string(kFire) + "User Unquarantined");
    EXPECT_EQ(member_roles(), sorted({h.g.member_role, saved[0], saved[1], saved[2]}));
    EXPECT_TRUE(record().is_null());
}

TEST_F(UnquarantineTest, AQuarantineRoleTheBotCannotTakeAwayKeepsTheRecord) {
    const Snowflake jail = quarantine_member();
    // Above the bot's highest role, so the bot can no longer take the role from anyone, while the
    // saved roles stay within its reach.
    json moves = json::array({{{"id", std::to_string(jail)}, {"position", 50}}});
    h.actor(h.g.owner).call("PATCH", "/guilds/" + std::to_string(h.g.guild) + "/roles", moves);
    h.settle();
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kClose) + "I don't have permission to manage this user's roles.");
    // Here the first edit succeeds and the second is refused, so the member ends with the four
    // saved roles and the quarantine role. The answer is the same as for a refused restore, but
    // the roles differ. The record is kept because the release did not finish.
    EXPECT_EQ(member_roles(), sorted({jail, h.g.member_role, saved[0], saved[1], saved[2]}));
    EXPECT_FALSE(record().is_null());
}

TEST_F(UnquarantineTest, WithoutARecordOrSavedRolesOnlyTheQuarantineRoleGoes) {
    const Snowflake jail = quarantine_member();
    // Every saved role was deleted: the record goes, with a note.
    for (Snowflake role : saved) h.actor(h.g.owner).delete_role(h.g.guild, role);
    // The member's own role is in the record too; only with it gone as well is there nothing left
    // to restore.
    h.actor(h.g.owner).delete_role(h.g.guild, h.g.member_role);
    admin_types("!dovaraze unquarantine " + mention(h.g.member));
    EXPECT_EQ(field_list(reply_embed()),
              (std::vector<Field>{{"Note", "No previous roles were found to restore.", false}}));
    EXPECT_TRUE(member_roles().empty());
    EXPECT_TRUE(record().is_null());

    // The role given by hand, no record: nothing to delete or save.
    h.actor(h.g.owner).add_role(h.g.guild, h.g.admin, jail);
    h.settle();
    // The raw text is kept rather than parsed JSON, so the comparison at the end would also notice
    // a change in layout or an empty entry added for this user.
    const std::string before = read_file(h.config_dir() / "quarantined_users.json");
    // The administrator releases themselves. They hold the quarantine role, which is enough for
    // the command to act without a record, and their administrator role must come through
    // untouched.
    admin_types("!dovaraze unquarantine " + mention(h.g.admin));
    EXPECT_EQ(field_list(reply_embed()),
              (std::vector<Field>{{"Note", "No previous roles were found to restore.", false}}));
    EXPECT_EQ(role_ids(h.discord, h.g.guild, h.g.admin), (std::vector<Snowflake>{h.g.admin_role}));
    EXPECT_EQ(read_file(h.config_dir() / "quarantined_users.json"), before);
}

}  // namespace
}  // namespace commands_test
