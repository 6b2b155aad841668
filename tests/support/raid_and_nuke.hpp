// A message raid as a distraction and a nuke behind it, as real nukes are run: member accounts
// post @everyone until each is banned, and meanwhile the guild's Administrator deletes three
// channels, the third reaching the threshold. The bot's REST goes over the wire, where it keeps
// Discord's rate limits itself, on virtual time; auto-recovery is on and the guild backed up.
// What it measures is read off the emulator's journal.
#pragma once
#include "host/models/base.hpp"

#include <cstddef>
#include <optional>

namespace testing_support {

struct RaidAndNukeOptions {
    // Member accounts raiding; none: the nuke alone.
    int raiders = 50;
    // Discord's per-route limits (5 posts per 5 s on a channel's messages, ...) beside the global
    // limit; false: only the global limit of 50 a second binds.
    bool route_limits = true;
    // How long the raid runs before the first deletion, seconds.
    double raid_lead = 1.0;
    // How long the raid runs before any channel is back, at most, seconds.
    double bound = 300;
    // How long it goes on once one is back, seconds: the recoveries queued behind run meanwhile.
    double after = 0;
};

struct RaidAndNuke {
    // The third deletion to the nuker's ban, seconds.
    std::optional<double> deletion_to_ban;
    // The nuker's ban to the first of their deleted channels made again, seconds.
    std::optional<double> ban_to_recreation;
    // Raiders banned by the end.
    std::size_t raiders_banned = 0;
    // Recoveries run for raiders: the attacker's audit entries read by a raider's id.
    std::size_t raider_recoveries = 0;
    // Messages the raid posted, and how many of them the raided channel still holds at the end.
    std::size_t raid_messages = 0;
    std::size_t raid_messages_left = 0;
    // The nuker's ban to the bot's first deletion of a raider's message, seconds.
    std::optional<double> ban_to_raid_cleanup;
    // Whether Discord took that deletion after the first of the nuker's channels was made again
    // (virtual time may give both the same second).
    bool raid_cleanup_after_recreation = false;
};

RaidAndNuke raid_and_nuke(const RaidAndNukeOptions& options);

}  // namespace testing_support
