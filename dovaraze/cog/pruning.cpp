/*
 * Trims two guild-to-user maps from the inside out: stale entries go first, then the users and
 * guilds left with nothing to keep. Both passes share one cutoff, and a level is judged only after
 * the one below it is trimmed.
 */
#include "dovaraze/cog/pruning.hpp"

#include <algorithm>

namespace dovaraze {

namespace {

bool is_exempt(const std::string& key) { return key == kChannelIdsKey || key == kBotStatusKey; }

void prune_history(ActionHistory& history, double cutoff) {
    for (const std::string& key : history.keys()) {
        ActionValue& value = history.at(key);
        // A value of another type is left as it is, and under a key that is not exempt it keeps
        // its user.
        if (auto* list = std::get_if<TimestampList>(&value)) {
            // With now at 100000 the cutoff is 13600: a stamp of 13600 goes and 13600.5 stays. The
            // negated test drops a NaN too.
            list->erase(std::remove_if(list->begin(), list->end(), [cutoff](double t) { return !(t > cutoff); }),
                        list->end());
            if (list->empty() && !is_exempt(key)) history.erase(key);
        }
    }
}

bool only_exempt_keys(const ActionHistory& history) {
    // Also true for an empty history, so a user whose last list was just erased goes too.
    return std::all_of(history.begin(), history.end(), [](const auto& entry) { return is_exempt(entry.first); });
}

}  // namespace

void prune_action_history(RecentActions& recent_actions, RecentMessageContents& recent_message_contents,
                          double now) {
    const double cutoff = now - kActionRetentionSeconds;

    for (Snowflake guild_id : recent_actions.keys()) {
        auto& users = recent_actions.at(guild_id);
        for (Snowflake user_id : users.keys()) {
            ActionHistory& history = users.at(user_id);
            prune_history(history, cutoff);
            if (only_exempt_keys(history)) users.erase(user_id);
        }
        if (users.empty()) recent_actions.erase(guild_id);
    }

    for (Snowflake guild_id : recent_message_contents.keys()) {
        auto& users = recent_message_contents.at(guild_id);
        for (Snowflake user_id : users.keys()) {
            auto& entries = users.at(user_id);
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [cutoff](const RecentMessageEntry& e) { return !(e.timestamp > cutoff); }),
                          entries.end());
            if (entries.empty()) users.erase(user_id);
        }
        if (users.empty()) recent_message_contents.erase(guild_id);
    }
}

}  // namespace dovaraze
