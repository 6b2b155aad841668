// Message protection: every message in a protected guild is cached for replay and scored for
// mention raids (@everyone floods, pings across channels, mass mentions, repeated texts); a
// suspected raider is warned, or answered by the ping punishment.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/core/repeated_lines.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/messages/recent_messages.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovaraze {

class ConfigStore;
class MessageCache;
class Recovery;

class MessageProtection {
public:
    MessageProtection(const Context& context, ConfigStore& configs, Enforcement& enforcement, Recovery& recovery,
                      MessageCache& message_cache);

    host::Async<void> on_message(host::MessagePtr message);

    // How repetitive the user's stored texts are: the share of the most common one among those
    // that are not replies, 0.0 without data. Never waits.
    double _check_message_similarity(Snowflake guild_id, Snowflake user_id) const;

    // Answers a ping raid: a person below the threshold is only warned; a webhook loses its
    // webhooks; a bot loses its mention and administrator permissions and is banned (kicked when
    // the ban is refused); everyone else gets the guild's punishment. A score at the threshold
    // with auto-recovery on runs a recovery. Nothing but cancellation and the configuration
    // lookup leaves it. `cause` is the message that reached the limit, counted as `cause`'s type:
    // the punishment it calls for is noted with it.
    host::Async<void> _handle_ping_punishment(host::GuildPtr guild, host::AccountPtr member, std::string reason_detail,
                                              bool is_webhook = false,
                                              std::optional<Enforcement::Cause> cause = std::nullopt);

    // guild id -> author id -> the last texts they sent.
    RecentMessageContents& recent_message_contents() noexcept { return recent_message_contents_; }

    // Drops what the scoring no longer reads: texts a day old, and channels pinged outside the
    // recent window.
    void prune(double now);
    // What the listener holds for one author in one guild, in bytes (texts, time stamps, channels).
    std::size_t bytes_for(Snowflake guild_id, Snowflake user_id) const;

private:
    // (time, channel) of the author's recent mentioning messages, oldest first.
    using MentionChannels = std::vector<std::pair<double, Snowflake>>;

    host::Async<void> send_monitoring_alert(host::GuildPtr guild, host::AccountPtr author, int raid_confidence,
                                            std::string details);

    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    Recovery& recovery_;
    MessageCache& message_cache_;
    RecentMessageContents recent_message_contents_;
    OrderedMap<Snowflake, OrderedMap<Snowflake, MentionChannels>> recent_mention_channels_;
    // What a raider's every message would log again: said once per raider and kind, then counted.
    RepeatedLines raid_lines_{context_};
};

}  // namespace dovaraze
