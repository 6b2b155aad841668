// Reports to the log channel over the wire, where the bot keeps Discord's rate limits itself, on
// virtual time: a report the rate limits keep back past their cap is asked once more in its place
// in line, not behind the reports asked since, and one given up is logged once, saying which.
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "emulator/rate_limits.hpp"
#include "host/spawn.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// The log channel takes 5 posts per 5 s, and a request waits at most 20 s: the report "A", asked
// behind `ahead` others, is kept back at its cap while they go; "B" is asked 10 s later.
TEST(LogChannel, AReportKeptBackAtItsCapIsAskedOnceMoreInItsPlaceThenGivenUpWithOneLine) {
    struct Case {
        int ahead;
        bool posted;  // within its second wait; else kept back twice and given up
    };
    for (const Case& c : {Case{30, true}, Case{60, false}}) {
        SCOPED_TRACE(c.ahead);
        HarnessOptions options;
        options.rest_over_wire = true;
        options.max_rate_limit_wait = 20s;
        Harness h(options);
        h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
        h.start();
        protect(h);
        auto guild = h.guild();
        std::vector<host::TaskHandle> reports;
        auto report = [&](std::string title) {
            reports.push_back(host::spawn(h.loop.executor(), h.cog().enforcement().log_action(guild, title, "raid"),
                                          "report"));
        };
        for (int i = 0; i < c.ahead; ++i) report("earlier " + std::to_string(i));
        report("A");
        h.loop.run_for(10s);
        report("B");
        h.loop.run_until([&] { return std::all_of(reports.begin(), reports.end(), [](auto& t) { return t.done(); }); },
                         600s);

        const auto titles = embed_titles(h.discord, h.g.text);
        const auto place = [&](const char* title) { return std::find(titles.begin(), titles.end(), title) - titles.begin(); };
        if (c.posted) {
            ASSERT_EQ(std::count(titles.begin(), titles.end(), "A"), 1);
            ASSERT_EQ(std::count(titles.begin(), titles.end(), "B"), 1);
            EXPECT_LT(place("A"), place("B"));
        } else {
            EXPECT_EQ(std::count(titles.begin(), titles.end(), "A"), 0);
        }
        std::size_t lines_for_a = 0;
        for (const auto& line : h.logs.extension().starting("Failed to send log message: ", Level::err))
            if (line.find(fmt::format("(report \"A\" to channel {})", h.g.text)) != std::string::npos) ++lines_for_a;
        EXPECT_EQ(lines_for_a, c.posted ? 0u : 1u);
        // Discord refused nothing: no line says it did.
        EXPECT_FALSE(h.logs.host().contains("We are being rate limited"));
    }
}

}  // namespace
