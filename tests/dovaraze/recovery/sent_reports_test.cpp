// The repair's summary in the log channel and the owner's alert are each recorded as about to be sent
// and as sent: a stop right after Discord posted one, before the bot read its answer, repeats
// neither and misses neither once the bot is started again.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"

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
            const std::string title = part == Part::summary ? kSummaryTitle : kAlertTitle;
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
            h.loop.run_until([&] { return titled(h, h.g.text, kSummaryTitle) > 0 && titled(h, dm, kAlertTitle) > 0; },
                             120s);
            h.loop.run_for(120s);
            EXPECT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
            EXPECT_EQ(titled(h, dm, kAlertTitle), 1u);
            expect_each_once(h, names);
            EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            if (HasFailure()) return;
        }
}
