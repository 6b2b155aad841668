// What the restore commands need of the restoration: rebuild a guild from one backup, telling as it
// goes what it made and the stage it reached, so that a stop never leaves it untold.
#pragma once
#include "dovaraze/history/history_rows.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze {

// How a restoration ended.
enum class RestoreStatus {
    restored,    // everything the guild lacked came back (also when it lacked nothing)
    incomplete,  // some of it came back, some could not be made
    failed,      // nothing came back, or the restoration could not run at all
};

struct RestoreOutcome {
    RestoreStatus status = RestoreStatus::failed;
    // Ready to show: what came back and what did not, or why nothing was done.
    std::string message;
};

// Told once, when a restoration has to wait for another repair of the guild to finish first: what
// it waits for, ready to show.
using RestoreWaiting = std::function<host::Async<void>(std::string)>;

// The stages a restoration moves through, in order; then it has ended, or was cut by a stop and
// could not go on.
enum class RestoreStage : std::uint8_t {
    confirmed,
    roles,
    categories,
    text_channels,
    voice_channels,
    forum_channels,
    emojis,
    stickers,
    icon,
    channel_positions,
    category_positions,
    ended,
    cut,
};

// The names the history gives them; none for a name of no stage.
const char* restore_stage_name(RestoreStage stage);
std::optional<RestoreStage> restore_stage_named(std::string_view name);

// What a restoration made so far, what it could not, and the stage it has reached.
struct RestoreProgress {
    RestoreStage stage = RestoreStage::confirmed;
    RestorationTally tally;
};

// One restoration asked for.
struct RestoreCall {
    // The backup it restores from: the one confirmed, whatever is written while it waits.
    BackupVersion version;
    // Hears when it has to wait for another repair first (none: nobody is told).
    RestoreWaiting waiting;
    // When it was confirmed (the bot's clock): what the record of what was made says was made for
    // the backup since, by no repair, is its own.
    double confirmed_at = 0;
    // A restoration a stop cut goes on: what it had made by then, and the stage it had reached.
    std::optional<RestoreProgress> resumed;
    // Told as it goes: each stage it reaches, each item it makes or cannot make.
    std::function<void(const RestoreProgress&)> progressed;
};

class BackupRestorer {
public:
    virtual ~BackupRestorer() = default;
    // Rebuilds what the guild lacks from the backup the call names and tells how that went.
    // Reports its own failures through the outcome rather than raising.
    virtual host::Async<RestoreOutcome> restore_version(host::GuildPtr guild, RestoreCall call) = 0;
};

}  // namespace dovaraze
