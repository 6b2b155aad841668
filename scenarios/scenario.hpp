// A demo scenario: a story told against the emulator, with the extension loaded in a bot.
#pragma once
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"

#include <functional>
#include <string>
#include <vector>

namespace scenarios {

using host::Snowflake;

// What a scenario gets to work with.
struct Stage {
    host::EventLoop& loop;
    emulator::Discord& discord;
    host::Bot& bot;
    emulator::StandardGuild guild;
    Snowflake attacker = 0;     // a member holding an Administrator role
    Snowflake log_channel = 0;  // where the extension reports
    std::function<void(const std::string&)> say;  // narration, to standard output
};

struct Scenario {
    std::string name;
    std::string summary;
    std::function<void(Stage&)> run;
};

// Every scenario of the demo, in the order they run.
std::vector<Scenario> all_scenarios();

}  // namespace scenarios
