// An owner's restoration cut by a stop: killed, or unloaded as a deploy or a reload does. At the next
// start it goes on from the backup it confirmed, from the guild as it stands, and its message ends
// with its result; where it cannot go on, its message and the owner are told it was cut, what was
// made and what was not. An unload ends it: nothing of it acts while the extension is away.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"

#include "dovaraze/core/config.hpp"

#include <functional>

using namespace recovery_testing;
using restore_testing::names_of;

namespace {

constexpr const char* kRestoredTitle = "<:check:1328304584464273449> Server Restored Successfully";
constexpr const char* kCutTitle = "<:warningcircle:1394409293532364900> Restoration Cut Short";

enum class Halt { killed, unloaded };

void halt(Harness& h, Halt how) {
    if (how == Halt::killed)
        kill_extension(h);
    else
        h.unload_extension();
}

// The restoration's message as it stands: its text, and the embed it ended with (null while none).
struct Told {
    std::string text;
    json embed;
};
Told restoration_message(Harness& h) {
    for (const json& message : h.discord.messages(h.g.text)) {
        if (restore_testing::id_text(message["author"]["id"]) != h.bot_user) continue;
        const std::string content = message.value("content", "");
        if (content.find("Restoring from backup") != std::string::npos)
            return {content, message["embeds"].empty() ? json(nullptr) : message["embeds"][0]};
    }
    return {};
}

// How many of the bot's channel creations Discord carried out for each name.
std::map<std::string, std::size_t> made_by_bot(Harness& h) {
    std::map<std::string, std::size_t> out;
    for (const auto* entry : h.discord.journal().find("POST", "/guilds/{guild_id}/channels"))
        if (entry->from_bot && entry->status / 100 == 2) ++out[entry->response.value("name", "")];
    return out;
}

// Whether the history says the guild's restoration ended.
bool recorded_ended(Harness& h) {
    if (history_rows(h.data.path(), "SELECT name FROM sqlite_master WHERE name = 'restorations'").empty()) return false;
    const json rows = history_rows(
        h.data.path(), fmt::format("SELECT ended_at FROM restorations WHERE guild_id = {}", h.g.guild));
    return rows.size() == 1 && !rows[0]["ended_at"].is_null();
}

// A protected guild with r-0 … r-<count-1> backed up, deleted by the owner and being restored,
// each request half a second slow (in process); `before` runs before the owner confirms.
struct UnderWay {
    explicit UnderWay(int count, HarnessOptions options = {}, std::function<void(Harness&)> before = nullptr)
        : h(options) {
        gone = backed_up_channels(h, "r", count, names);
        EXPECT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        if (before) before(h);
        start_slow_restoration(h, gone, 0.5);
    }
    Harness h;
    std::vector<std::string> names;
    std::vector<Snowflake> gone;
};

}  // namespace

// Stopped while it restores 24 channels: between two items, or as Discord makes one and before
// its answer is read. At the start it goes on from where it was: every channel once, each made by
// one request, and its message ends with the whole restoration's result.
TEST(CutRestoration, ARestorationCutByAStopIsFinishedAtTheStart) {
    struct Case {
        Halt stop;
        bool answer_lost;
    };
    for (const Case c : {Case{Halt::killed, false}, Case{Halt::unloaded, false}, Case{Halt::killed, true},
                         Case{Halt::unloaded, true}}) {
        SCOPED_TRACE(fmt::format("{}, {}", c.stop == Halt::killed ? "killed" : "unloaded",
                                 c.answer_lost ? "an answer lost" : "between two items"));
        HarnessOptions options;
        options.rest_over_wire = c.answer_lost;
        bool held = false;
        int creations = 0;
        auto hold_the_ninth = [&](Harness& h) {
            // The ninth creation is made by Discord; its answer never reaches the bot.
            const std::string channels = fmt::format("/api/v10/guilds/{}/channels", h.g.guild);
            h.front->before_answering([&, channels](const emulator::wire::ReceivedRequest& request,
                                                    int status) -> double {
                if (request.method != "POST" || request.target != channels || status / 100 != 2 || ++creations != 9)
                    return 0;
                held = true;
                return 3600;
            });
        };
        UnderWay at(24, options, c.answer_lost ? std::function<void(Harness&)>(hold_the_ninth) : nullptr);
        Harness& h = at.h;
        ASSERT_TRUE(h.loop.run_until([&] { return c.answer_lost ? held : present(h, at.names) >= 8; }, 300s));
        if (c.answer_lost) {
            // What Discord made is written as about to be made beside its request, while the answer
            // is awaited; what was made before it no longer is.
            EXPECT_TRUE(h.loop.run_until(
                [&] {
                    const std::vector<std::string> noted = about_to_be_made(h);
                    return std::find(noted.begin(), noted.end(), "r-8") != noted.end();
                },
                10s));
            const std::vector<std::string> intended = about_to_be_made(h);
            EXPECT_EQ(std::find(intended.begin(), intended.end(), "r-7"), intended.end());
        }
        halt(h, c.stop);
        if (h.front) h.front->before_answering(nullptr);
        h.discord.set_latency(0);
        h.load_extension();
        ASSERT_TRUE(h.loop.run_until([&] { return !restoration_message(h).embed.is_null(); }, 600s))
            << "the restoration was never finished";
        h.loop.run_for(30s);

        expect_each_once(h, at.names);
        const std::map<std::string, std::size_t> made = made_by_bot(h);
        for (const std::string& name : at.names) EXPECT_EQ(made.count(name) ? made.at(name) : 0u, 1u) << name;
        const Told told = restoration_message(h);
        EXPECT_EQ(told.embed.value("title", ""), kRestoredTitle) << told.embed;
        EXPECT_NE(told.embed.value("description", "").find("• Created 24 channels"), std::string::npos) << told.embed;
        EXPECT_NE(told.text.find("goes on from where it stopped"), std::string::npos) << told.text;
        EXPECT_TRUE(recorded_ended(h));
        if (HasFailure()) return;
    }
}

// Where the restoration cannot go on after the start, its message and the owner say it was cut,
// why, how much it made before the stop, and name what it did not make.
TEST(CutRestoration, ARestorationThatCannotGoOnIsToldCut) {
    struct Case {
        const char* name;
        const char* why;
        std::function<void(Harness&)> while_away;
        bool missing_named;  // the backup can still be read: what was not made is named
    };
    const Case cases[] = {
        {"the backup confirmed gone", "is no longer kept",
         [](Harness& h) { history_exec(h.data.path(), "DELETE FROM backups"); }, false},
        {"the backup confirmed damaged", "can no longer be read",
         [](Harness& h) { history_exec(h.data.path(), "UPDATE backups SET document = x'00'"); }, false},
        {"protection turned off", "protection is off",
         [](Harness& h) {
             const auto file = h.config_dir() / fmt::format("{}_config.json", h.g.guild);
             json config = json::parse(read_file(file));
             config["enabled"] = false;
             write_file(file, config.dump());
         },
         true},
        {"stopped for two hours", "longer than an hour", [](Harness& h) { h.loop.run_for(std::chrono::hours{2}); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnderWay at(12);
        Harness& h = at.h;
        ASSERT_TRUE(h.loop.run_until([&] { return present(h, at.names) >= 4; }, 120s));
        halt(h, Halt::killed);
        h.discord.set_latency(0);
        const std::size_t made = present(h, at.names);
        c.while_away(h);
        h.load_extension();
        h.loop.run_for(60s);

        EXPECT_EQ(present(h, at.names), made) << "it went on";
        const Told told = restoration_message(h);
        ASSERT_FALSE(told.embed.is_null()) << "its message was never told";
        EXPECT_EQ(told.embed.value("title", ""), kCutTitle);
        const std::string text = told.embed.value("description", "");
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find(fmt::format("Made before it stopped:\n• Created 0 roles\n• Created {} channels", made)),
                  std::string::npos)
            << text;
        const std::string first_missing = fmt::format("text channel r-{}", made);
        if (c.missing_named)
            EXPECT_NE(text.find("Not restored:\n• " + first_missing), std::string::npos) << text;
        else
            EXPECT_NE(text.find("Not restored: whatever else the backup held"), std::string::npos) << text;
        bool owner_told = false;
        for (const json& embed : direct_embeds(h, h.g.owner))
            owner_told =
                owner_told || (embed.value("title", "") == kCutTitle && embed.value("description", "") == text);
        EXPECT_TRUE(owner_told) << "the owner was not told";
        EXPECT_TRUE(recorded_ended(h));
        if (HasFailure()) return;
    }
}

// The extension is unloaded while the owner's restoration of 27 channels is under way, and loaded
// again a minute later, as a reload does: nothing is made while it is away, and the next instance
// goes on with the restoration once, each channel made by one request.
TEST(CutRestoration, AnUnloadEndsTheRestorationAndTheNextInstanceGoesOnOnce) {
    UnderWay at(27);
    Harness& h = at.h;
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, at.names) >= 9; }, 120s));
    h.unload_extension();
    const std::size_t asked = h.discord.journal().count("POST", "/guilds/{guild_id}/channels");
    const std::size_t made = present(h, at.names);
    h.loop.run_for(60s);
    EXPECT_EQ(h.discord.journal().count("POST", "/guilds/{guild_id}/channels"), asked) << "it acted after the unload";
    EXPECT_EQ(present(h, at.names), made);

    h.discord.set_latency(0);
    h.load_extension();
    ASSERT_TRUE(h.loop.run_until([&] { return !restoration_message(h).embed.is_null(); }, 600s))
        << "the restoration was never finished";
    h.loop.run_for(30s);
    expect_each_once(h, at.names);
    const std::map<std::string, std::size_t> by_name = made_by_bot(h);
    std::size_t creations = 0;
    for (const std::string& name : at.names) creations += by_name.count(name) ? by_name.at(name) : 0;
    EXPECT_EQ(creations, at.names.size());
    EXPECT_EQ(restoration_message(h).embed.value("title", ""), kRestoredTitle);
}

// Stopped as Discord makes an emoji, or a sticker, of the owner's restoration and before its answer
// is read: at the start the restoration goes on, finds what Discord made among the bot's own
// creations (by the backed-up id their reasons name), and makes each emoji and sticker once.
TEST(CutRestoration, AnEmojiOrStickerWhoseAnswerAStopLostIsMadeOnce) {
    struct Case {
        const char* route;
        Halt stop;
    };
    for (const Case c : {Case{"emojis", Halt::killed}, Case{"stickers", Halt::unloaded}}) {
        SCOPED_TRACE(fmt::format("{}, {}", c.route, c.stop == Halt::killed ? "killed" : "unloaded"));
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        auto& d = h.discord;
        const std::vector<Snowflake> emojis = {d.create_emoji(h.g.guild, "wave"), d.create_emoji(h.g.guild, "party")};
        const Snowflake sticker = d.create_sticker(h.g.guild, "hello");
        h.start();
        protect(h);
        take_backup(h);
        auto owner = h.actor(h.g.owner);
        for (Snowflake emoji : emojis) owner.delete_emoji(h.g.guild, emoji);
        owner.delete_sticker(h.g.guild, sticker);
        h.settle();
        bool held = false;
        const std::string target = fmt::format("/api/v10/guilds/{}/{}", h.g.guild, c.route);
        h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int status) -> double {
            if (held || request.method != "POST" || request.target != target || status / 100 != 2) return 0;
            held = true;
            return 3600;
        });
        confirm_restore(h);
        ASSERT_TRUE(h.loop.run_until([&] { return held; }, 300s)) << "the restoration never came to its " << c.route;
        halt(h, c.stop);
        h.front->before_answering(nullptr);

        h.load_extension();
        ASSERT_TRUE(h.loop.run_until([&] { return !restoration_message(h).embed.is_null(); }, 600s))
            << "the restoration was never finished";
        h.loop.run_for(30s);
        EXPECT_EQ(names_of(d.emojis(h.g.guild)), (std::multiset<std::string>{"party", "wave"}));
        EXPECT_EQ(names_of(d.stickers(h.g.guild)), (std::multiset<std::string>{"hello"}));
        std::size_t asked = 0;
        for (const char* route : {"/guilds/{guild_id}/emojis", "/guilds/{guild_id}/stickers"})
            for (const auto* entry : d.journal().find("POST", route))
                asked += entry->from_bot && entry->status / 100 == 2;
        EXPECT_EQ(asked, 3u) << "an emoji or sticker was made twice";
        if (HasFailure()) return;
    }
}
