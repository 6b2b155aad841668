// The repair's summary in the log channel and the owner's alert are each recorded as about to be sent
// and as sent: a stop right after Discord posted one, before the bot read its answer, repeats
// neither and misses neither once the bot is started again.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"

#include <functional>

using namespace recovery_testing;

namespace {

std::size_t titled(Harness& h, Snowflake channel, std::string_view title) {
    return static_cast<std::size_t>(std::ranges::count(embed_titles(h.discord, channel), std::string(title)));
}

}  // namespace

// An administrator deletes three backed-up channels and is banned; the repair makes them again and
// reports. Discord posts the summary (or the owner's alert), and the bot is stopped before it reads
// the answer: killed (the folder as that moment left it) or unloaded. Once started again, the log
// channel holds one summary and the owner one alert, and each channel is back once.
TEST(SentReports, AStopRightAfterAReportIsPostedRepeatsNoneAndMissesNone) {
    enum class Part { summary, alert };
    enum class Stop { killed, unloaded };
    for (const Part part : {Part::summary, Part::alert})
        for (const Stop stop : {Stop::killed, Stop::unloaded}) {
            SCOPED_TRACE(fmt::format("{}, {}", part == Part::summary ? "the summary" : "the alert",
                                     stop == Stop::killed ? "killed" : "unloaded"));
            HarnessOptions options;
            options.rest_over_wire = true;
            Harness h(options);
            std::vector<std::string> names;
            const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
            ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
            const Snowflake dm = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
            const Snowflake channel = part == Part::summary ? h.g.text : dm;
            const std::string title = part == Part::summary ? kSummaryTitle : kOwnerAlertTitle;
            const std::string posts = fmt::format("/api/v10/channels/{}/messages", channel);
            bool held = false;
            h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int) -> double {
                if (held || request.method != "POST" || request.target != posts || titled(h, channel, title) == 0)
                    return 0;
                held = true;
                return 600;
            });
            for (Snowflake doomed_channel : doomed) h.actor(h.g.admin).delete_channel(doomed_channel);
            ASSERT_TRUE(h.loop.run_until([&] { return held; }, 120s)) << "nothing was reported";
            h.loop.run_for(1s);
            if (stop == Stop::killed)
                kill_extension(h);
            else
                h.unload_extension();
            h.front->before_answering(nullptr);
            h.loop.run_for(5s);
            h.load_extension();
            h.loop.run_until([&] { return titled(h, h.g.text, kSummaryTitle) > 0 && titled(h, dm, kOwnerAlertTitle) > 0; },
                             120s);
            h.loop.run_for(120s);
            EXPECT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
            EXPECT_EQ(titled(h, dm, kOwnerAlertTitle), 1u);
            expect_each_once(h, names);
            EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            if (HasFailure()) return;
        }
}

namespace {

// An administrator deletes three backed-up channels and is banned; the repair makes them again, and
// Discord posts the summary, whose answer it holds back while the bot is killed. The alert to the
// owner never went. `before` runs first, once the guild is backed up.
struct SummaryCut {
    HarnessOptions options() {
        HarnessOptions out;
        out.rest_over_wire = true;
        return out;
    }
    Harness h{options()};
    std::vector<std::string> names;
    Snowflake dm = 0;

    void cut(const std::function<void()>& before) {
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        dm = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
        before();
        const std::string posts = fmt::format("/api/v10/channels/{}/messages", h.g.text);
        bool held = false;
        h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int) -> double {
            if (held || request.method != "POST" || request.target != posts || titled(h, h.g.text, kSummaryTitle) == 0)
                return 0;
            held = true;
            return 30;
        });
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return held; }, 120s)) << "no summary";
        h.loop.run_for(1s);
        kill_extension(h);
        h.front->before_answering(nullptr);
        ASSERT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
        ASSERT_EQ(titled(h, dm, kOwnerAlertTitle), 0u) << "the alert went before the stop";
    }

    // Started again after `down`: one summary, one alert, each channel once.
    void expect_once_after(host::Duration down) {
        h.loop.run_for(down);
        h.load_extension();
        h.loop.run_until([&] { return titled(h, dm, kOwnerAlertTitle) > 0; }, 300s);
        h.loop.run_for(120s);
        EXPECT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
        EXPECT_EQ(titled(h, dm, kOwnerAlertTitle), 1u);
        expect_each_once(h, names);
    }
};

}  // namespace

// Sixty members' messages fill the log channel in the moments before the nuke; the summary is cut
// as above and the bot started again after six minutes, past the few minutes Discord keeps a
// nonce: the start looks for the summary through every message since it was about to be sent, finds
// it under the sixty, and does not post it again.
TEST(SentReports, ASummaryUnderABusyLogChannelIsFoundNotPostedAgain) {
    SummaryCut at;
    at.cut([&] {
        for (int i = 0; i < 60; ++i)
            at.h.actor(i % 2 == 0 ? at.h.g.member : at.h.g.owner).send_message(at.h.g.text, fmt::format("chat {}", i));
        at.h.loop.run_for(1s);
    });
    if (HasFailure()) return;
    at.expect_once_after(std::chrono::minutes(6));
}

// The summary cut as above, and the bot down for 65 minutes: the alert a stop kept from the owner
// is sent at the start, however long the stop, and the summary is not posted again.
TEST(SentReports, AReportCutIsSentAfterAnHourAway) {
    SummaryCut at;
    at.cut([] {});
    if (HasFailure()) return;
    at.expect_once_after(std::chrono::minutes(65));
}
