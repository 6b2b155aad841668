// The whitelist commands: listed by any administrator, edited by the owner alone.
#include "tests/dovaraze/commands/commands_support.hpp"

namespace commands_test {
namespace {

// Tests put their list straight into the live record, which writes nothing: a configuration file
// exists only once a command has saved. Edits are typed as the owner, listings as the
// administrator.
class WhitelistTest : public CommandTest {
protected:
    std::string line(Snowflake member) { return mention(member) + " (" + std::to_string(member) + ")"; }
    // The listing's form for an id that matches no member: there is nobody to mention, so only the
    // number identifies the entry.
    static std::string unknown(Snowflake id) { return "Unknown User (" + std::to_string(id) + ")"; }
    // Ids of users who are not in the guild.
    static std::vector<Snowflake> strangers(std::size_t n) {
        std::vector<Snowflake> out;
        // The ids count up from a fixed start, so they are distinct and the same on every call:
        // strangers(1)[0] is also the first of strangers(1000).
        for (std::size_t i = 0; i < n; ++i) out.push_back(900000000000000000 + i);
        return out;
    }
    json file_whitelist() { return config_file()["whitelist"]; }
};

TEST_F(WhitelistTest, AnEmptyListIsSaidInText) {
    const std::string expected = std::string(kDocs) + "No users are currently whitelisted.";
    // The bare command must answer just as its list form does.
    for (std::string text : {"!dovaraze whitelist", "!dovaraze whitelist list"}) {
        admin_types(text);
        EXPECT_EQ(reply_text(), expected) << text;
    }
}

TEST_F(WhitelistTest, TheListingPagesByTen) {
    struct Case {
        std::size_t entries;
        std::vector<std::size_t> lines_per_field;
    };
    // Ten entries just fill one field, the eleventh opens a second, and 25 end in a field of five.
    for (const Case& c : {Case{10, {10}}, Case{11, {10, 1}}, Case{25, {10, 10, 5}}}) {
        SCOPED_TRACE(c.entries);
        config().whitelist = strangers(c.entries);
        // One entry becomes a real member, so the first field has to show both forms of line.
        config().whitelist[0] = h.g.owner;
        admin_types("!dovaraze whitelist list");
        json embed = reply_embed();
        EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Whitelist");
        EXPECT_EQ(embed["description"], "Users exempt from DovaRaze protection");
        EXPECT_EQ(embed["color"], kBlue);
        EXPECT_EQ(embed["footer"]["text"], "Total whitelisted users: " + std::to_string(c.entries));
        auto got = field_list(embed);
        // This must stop the test on a mismatch, because the loop below indexes lines_per_field by
        // the fields received.
        ASSERT_EQ(got.size(), c.lines_per_field.size());
        // Runs on across the fields without a reset, so together they must show the list in order
        // with no entry skipped or repeated.
        std::size_t next = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, "Whitelisted Users " + std::to_string(k + 1) + "/" + std::to_string(got.size()));
            EXPECT_FALSE(got[k].inline_);
            std::string expected;
            for (std::size_t i = 0; i < c.lines_per_field[k]; ++i, ++next) {
                if (i) expected += "\n";
                const Snowflake id = config().whitelist[next];
                expected += id == h.g.owner ? line(id) : unknown(id);
            }
            EXPECT_EQ(got[k].value, expected);
        }
    }
}

TEST_F(WhitelistTest, ALongListStaysWithinDiscordsLimitsAndCountsWhatIsLeftOut) {
    // At ten a field this would take 100 fields, while Discord allows 25 in an embed and 6000
    // characters in all. A full field holds ten lines of 33 characters and nine newlines, 339 plus
    // its name, so the characters run out first, after at most 16 pages.
    config().whitelist = strangers(1000);
    for (const char* text : {"!dovaraze whitelist", "!dovaraze whitelist list"}) {
        SCOPED_TRACE(text);
        admin_types(text);
        json embed = reply_embed();
        ASSERT_TRUE(embed.contains("fields")) << "the listing reached the channel";
        auto got = field_list(embed);
        ASSERT_LE(got.size(), 25u);
        // size() counts UTF-8 bytes, never fewer than the characters, so a sum within 6000 bytes
        // is within Discord's limit too.
        std::size_t total = embed["title"].get<std::string>().size() + embed["description"].get<std::string>().size() +
                            embed["footer"]["text"].get<std::string>().size();
        for (const auto& f : got) total += f.name.size() + f.value.size();
        EXPECT_LE(total, 6000u);
        // The last field is the note on what is left out, not a page. With 16 pages it would have
        // to say 840 more.
        const std::size_t pages = got.size() - 1;
        EXPECT_EQ(got.back(), (Field{"More Users", "... and " + std::to_string(1000 - pages * 10) + " more not shown", false}));
        // The page total counts the whole list, not the pages shown.
        EXPECT_EQ(got[pages - 1].name, "Whitelisted Users " + std::to_string(pages) + "/100");
        EXPECT_EQ(embed["footer"]["text"], "Total whitelisted users: 1000");
    }
}

TEST_F(WhitelistTest, AddAppendsSavesAndCounts) {
    config().whitelist = {h.bot_user};
    type(h.g.owner, "!dovaraze whitelist add " + mention(h.g.member));
    json embed = reply_embed();
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Whitelist Updated");
    EXPECT_EQ(embed["description"], mention(h.g.member) + " has been added to the whitelist");
    EXPECT_EQ(embed["color"], kBlue);
    EXPECT_EQ(field_list(embed),
              (std::vector<Field>{{"Permissions",
                                   "This user can now perform administrative actions without triggering DovaRaze "
                                   "protection.",
                                   false}}));
    EXPECT_EQ(embed["footer"]["text"], "Total whitelisted users: 2");
    // Read from the file, and in order: the new id goes behind the bot's.
    EXPECT_EQ(file_whitelist(), json::array({h.bot_user, h.g.member}));

    // The owner is added like anyone; a listed member is refused and nothing is written.
    type(h.g.owner, "!dovaraze whitelist add owner");
    EXPECT_EQ(reply_embed()["footer"]["text"], "Total whitelisted users: 3");
    std::filesystem::remove(h.config_dir() / (std::to_string(h.g.guild) + "_config.json"));
    type(h.g.owner, "!dovaraze whitelist add " + mention(h.g.member));
    EXPECT_EQ(reply_text(), std::string(kWarn) + mention(h.g.member) + " is already whitelisted!");
    // The file was deleted after the last successful add, so its absence shows that the refusal
    // did not save.
    EXPECT_TRUE(config_file().is_null());
    EXPECT_EQ(config().whitelist, (std::vector<Snowflake>{h.bot_user, h.g.member, h.g.owner}));
}

TEST_F(WhitelistTest, RemoveTakesAMemberOrABareId) {
    // This id belongs to no member, so a mention or name cannot reach it; the bare number is the
    // way to take such an entry off.
    const Snowflake gone = strangers(1)[0];
    config().whitelist = {h.bot_user, h.g.member, gone, h.g.admin};
    type(h.g.owner, "!dovaraze whitelist remove " + mention(h.g.member));
    json embed = reply_embed();
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Whitelist Updated");
    EXPECT_EQ(embed["description"], mention(h.g.member) + " has been removed from the whitelist");
    EXPECT_EQ(field_list(embed),
              (std::vector<Field>{
                  {"Permissions", "This user's administrative actions can now trigger DovaRaze protection.", false}}));
    EXPECT_EQ(embed["footer"]["text"], "Total whitelisted users: 3");

    type(h.g.owner, "!dovaraze whitelist remove " + std::to_string(gone));
    embed = reply_embed();
    EXPECT_EQ(embed["description"], "User ID: " + std::to_string(gone) + " has been removed from the whitelist");
    EXPECT_EQ(embed["footer"]["text"], "Total whitelisted users: 2");
    // The other entries keep their order through both removals.
    EXPECT_EQ(file_whitelist(), json::array({h.bot_user, h.g.admin}));
}

TEST_F(WhitelistTest, RemoveRefusalsComeInOrder) {
    config().whitelist = {h.bot_user, h.g.owner};
    struct Case {
        std::string typed;
        std::string answer;
    };
    // Being listed is checked first, so the first two rows get that answer; -5 counts as a whole
    // number and is repeated as typed. The owner and the bot are listed and therefore reach their
    // own refusals, the bot even when given as a bare id.
    const Case cases[] = {
        {mention(h.g.member), std::string(kWarn) + "User (ID: " + std::to_string(h.g.member) + ") is not in the whitelist!"},
        {"-5", std::string(kWarn) + "User (ID: -5) is not in the whitelist!"},
        {mention(h.g.owner), std::string(kWarn) + "You cannot remove the server owner from the whitelist!"},
        {std::to_string(h.bot_user), std::string(kWarn) + "You cannot remove the DovaRaze bot from the whitelist!"},
    };
    for (const auto& c : cases) {
        type(h.g.owner, "!dovaraze whitelist remove " + c.typed);
        EXPECT_EQ(reply_text(), c.answer) << c.typed;
    }
    EXPECT_EQ(config().whitelist, (std::vector<Snowflake>{h.bot_user, h.g.owner}));
    EXPECT_TRUE(config_file().is_null());

    // The owner who is not listed gets the not-listed answer.
    config().whitelist = {h.bot_user};
    // The same line as the third row above, with only the list changed: the not-listed check comes
    // before the owner's protection.
    type(h.g.owner, "!dovaraze whitelist remove " + mention(h.g.owner));
    EXPECT_EQ(reply_text(), std::string(kWarn) + "User (ID: " + std::to_string(h.g.owner) + ") is not in the whitelist!");
}

// A refusal that repeats a long argument would pass Discord's 2000 characters: it is cut, so the
// administrator still sees it.
TEST_F(WhitelistTest, ARefusalRepeatingALongArgumentStillReachesTheChannel) {
    // The command and its spaces take 27 characters, and 27 + 1973 = 2000.
    const std::string typed(1973, 'x');  // the whole message: 2000 characters
    config().whitelist = {h.g.admin};
    type(h.g.owner, "!dovaraze whitelist remove " + typed);
    // Uncut, this is 1973 characters, two quotes and 40 more of text: 2015. Keeping 1997 and
    // adding three dots gives exactly 2000.
    const std::string refusal = "\"" + typed + "\" is neither a member nor a whole number.";
    EXPECT_EQ(reply_text(), refusal.substr(0, 1997) + "...");
}

}  // namespace
}  // namespace commands_test
