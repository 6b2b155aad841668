// The six-hourly clean-up of the action histories and recent message texts.
#pragma once
#include "dovaraze/enforcement/action_history.hpp"
#include "dovaraze/messages/recent_messages.hpp"

namespace dovaraze {

// How long a timestamp is kept.
inline constexpr double kActionRetentionSeconds = 86400.0;

// One run of the clean-up, with `now` the wall-clock epoch seconds at the run's start: drops
// every timestamp and message entry at or before now - 86400, then the lists left empty (but not
// "channel_ids" or "bot_status"), the users left with nothing else, and the guilds left with no
// user. Items that stay keep their order. Never waits and logs nothing.
void prune_action_history(RecentActions& recent_actions, RecentMessageContents& recent_message_contents,
                          double now);

}  // namespace dovaraze
