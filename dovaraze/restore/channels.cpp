// The channel phases of a restoration: text, voice and forum channels the guild no longer has
// (by id, or as a recovery or an earlier restoration made them again), each made with its
// settings and overwrites inside its backed-up category.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/restore/restore_run.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using host::json;
using namespace std::chrono_literals;

namespace {

// Channels in the order they were listed: those outside any category first, then each
// category's by stored position; a record without a position ends the run.
std::vector<const json*> by_category_and_position(const json& backup, const char* list) {
    // Throws here, outside any per-channel try, leave the phase's coroutine, so no channel of that
    // list gets made.
    std::vector<const json*> records = backup_records_by_position(backup, list);
    // The sort must stay stable: the records arrive by position, and equal categories keep that
    // order. Categories rank by backed-up id, with 0 for none. Positions 0 to 3 holding A
    // (category 50), B (none), C (category 20) and D (category 50) come out as B, C, A, D.
    std::stable_sort(records.begin(), records.end(), [](const json* a, const json* b) {
        return backed_up_category_id(*a).value_or(0) < backed_up_category_id(*b).value_or(0);
    });
    return records;
}

}  // namespace

// Finds the live category a channel goes under: first by backed-up id, then by exact name,
// otherwise null, which callers take as "no category" and not as a failure. The name is tried even
// when the record holds no category id. A null log silences the warnings; kind only fills their
// text and brings its own trailing space, as in "voice ".
host::CategoryPtr backed_up_category(const Logger* log, const RestoreRun& run, const json& record,
                                     const std::string& name, const char* kind) {
    const host::Guild& guild = *run.guild;
    const std::optional<Snowflake> category_id = backed_up_category_id(record);
    // Goes through the record of what was made, so a category made again under a new id is found
    // before its name is tried.
    if (category_id)
        if (host::CategoryPtr standing = standing_category(run, *category_id)) return standing;
    auto category_name = record.find("category_name");
    // A missing, null or empty name skips the search; without the type check, get on a null would
    // throw.
    if (category_name != record.end() && category_name->is_string() && !category_name->get<std::string>().empty()) {
        const std::string wanted = category_name->get<std::string>();
        // With several categories of the same name, the first one the guild lists is taken.
        for (const auto& candidate : guild.categories())
            if (candidate->name == wanted) return candidate;
        if (log) (*log)->warn("Category '{}' not found by name for {}channel {}", wanted, kind, name);
    }
    // Follows the name warning when the record has both an id and a name, so one channel may log
    // both.
    if (category_id && log) (*log)->warn("Category {} not found by ID for {}channel {}, creating without category", *category_id, kind, name);
    return nullptr;
}

host::Async<void> Restore::restore_text_channels(RestoreRun& run) {
    note_missing_pending(run, "text_channels", MadeKind::text_channel, live_items(run.guild->text_channels()));
    // The pointers lead into run.backup, which must stay unchanged while the loop is suspended on
    // its awaits.
    for (const json* record : by_category_and_position(run.backup, "text_channels")) {
        co_await give_way(run);
        // The work starts only when one_item calls this, after the turn was given away, so the
        // check for a standing channel sees what was made meanwhile. The pointer is captured by
        // value, the run by reference.
        const Item channel = [this, &run, record] { return restore_text_channel(run, *record); };
        co_await one_item(run, channel);
    }
}

host::Async<void> Restore::restore_voice_channels(RestoreRun& run) {
    note_missing_pending(run, "voice_channels", MadeKind::voice_channel, live_items(run.guild->voice_channels()));
    for (const json* record : by_category_and_position(run.backup, "voice_channels")) {
        co_await give_way(run);
        const Item channel = [this, &run, record] { return restore_voice_channel(run, *record); };
        co_await one_item(run, channel);
    }
}

host::Async<void> Restore::restore_forum_channels(RestoreRun& run) {
    // A backup without a forum list ends the phase before anything is noted as pending.
    if (!run.backup.contains("forum_channels")) co_return;
    note_missing_pending(run, "forum_channels", MadeKind::forum, live_items(run.guild->forums()));
    // Forums follow their stored position alone, without the grouping by category that text and
    // voice channels get.
    for (const json* record : backup_records_by_position(run.backup, "forum_channels")) {
        co_await give_way(run);
        const Item forum = [this, &run, record] { return restore_forum_channel(run, *record); };
        co_await one_item(run, forum);
    }
}

host::Async<void> Restore::restore_text_channel(RestoreRun& run, const json& record) {
    host::Guild& guild = *run.guild;
    if (const std::optional<Snowflake> found = standing_among(run, guild.text_channels(), record_id(record))) {
        // Made again by a recovery or an earlier restoration: reports go to it if it stands for
        // the log channel.
        if (*found != record_id(record)) co_await enforcement_.follow_log_channel(run.guild, record_id(record), *found);
        co_return;
    }
    // Name and error live outside the try because the failure path after the catch needs both.
    const std::string name = record_name(record);
    std::string error;
    try {
        // Checked before anything is noted or made: a bad entry throws into the catch and is
        // reported as this channel's failure.
        check_backup_entry("text_channels", record);
        host::ChannelCreate create = text_channel_create_from_backup(record);
        // Discord counts this in minutes, so a backup without the setting gets 1440, one day.
        create.default_auto_archive_duration = backup_value_or(record, "default_auto_archive_duration", 1440);
        create.overwrites = standing_overwrites(run, record);
        host::CategoryPtr category = backed_up_category(&context_.log, run, record, name, "");
        create.category = std::optional<Snowflake>(category ? std::optional<Snowflake>(category->id) : std::nullopt);
        create.reason = creation_reason(made_kind_words(MadeKind::text_channel), name, record_id(record));
        // Noted before the awaited creation and withdrawn on failure; both calls must use the same
        // backed-up id.
        note_pending(run, record_id(record), MadeKind::text_channel, name);
        host::ChannelPtr channel = co_await guild.create_text_channel(std::move(create));
        // Pairs the backed-up id with the new one. The const operator[] does not check for a
        // missing key, so it relies on the position having been required earlier.
        run.restored_text_channels.push_back(RestoredChannelEntry{record_id(record), channel->id,
                                                                record["position"].get<int>(),
                                                                backed_up_category_id(record), name});
        ++run.tally.channels;
        context_.log->info("Restored text channel: {} in category: {}", name, category ? category->name : "None");
        run.made->note(record_id(record), channel->id);
        // Comes after the tally and the made record are updated, so that what is told already
        // counts this channel.
        run.tell();
        // The log channel made again: the reports that follow go to it, as after a recovery.
        co_await enforcement_.follow_log_channel(run.guild, record_id(record), channel->id);
        // Only a channel just made is followed by a pause; one that still stood returned earlier.
        co_await pause(run, 200ms);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Reached only through the catch, since the try ends in co_return.
    run.made->withdraw(record_id(record));
    context_.log->error("Error restoring text channel {}: {}", name, error);
    // The failure is kept in the run and not rethrown, so the loop goes on to the next channel.
    run.failed(fmt::format("text channel {}: {}", name, error));
}

// Same path as a text channel, except that no log channel is followed and voice settings are
// added.
host::Async<void> Restore::restore_voice_channel(RestoreRun& run, const json& record) {
    host::Guild& guild = *run.guild;
    if (standing_among(run, guild.voice_channels(), record_id(record))) co_return;
    const std::string name = record_name(record);
    std::string error;
    try {
        check_backup_entry("voice_channels", record);
        // The bitrate a guild allows depends on its present boost level, so the limit comes from
        // the live guild and not from the backup.
        host::ChannelCreate create = voice_channel_create_from_backup(record, guild.bitrate_limit());
        create.overwrites = standing_overwrites(run, record);
        // A missing, null or empty region leaves the field unset, and Discord then picks the
        // region itself.
        if (auto region = record.find("rtc_region");
            region != record.end() && region->is_string() && !region->get<std::string>().empty())
            create.rtc_region = std::optional<std::string>(region->get<std::string>());
        // Here 0 means the backup holds no mode; the field then stays unset.
        if (int mode = backup_value_or(record, "video_quality_mode", 0); mode != 0) create.video_quality_mode = mode;
        host::CategoryPtr category = backed_up_category(&context_.log, run, record, name, "voice ");
        create.category = std::optional<Snowflake>(category ? std::optional<Snowflake>(category->id) : std::nullopt);
        create.reason = creation_reason(made_kind_words(MadeKind::voice_channel), name, record_id(record));
        note_pending(run, record_id(record), MadeKind::voice_channel, name);
        host::ChannelPtr channel = co_await guild.create_voice_channel(std::move(create));
        run.restored_voice_channels.push_back(RestoredChannelEntry{record_id(record), channel->id,
                                                                 record["position"].get<int>(),
                                                                 backed_up_category_id(record), name});
        ++run.tally.channels;
        context_.log->info("Restored voice channel: {} in category: {}", name, category ? category->name : "None");
        run.made->note(record_id(record), channel->id);
        run.tell();
        co_await pause(run, 200ms);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    run.made->withdraw(record_id(record));
    context_.log->error("Error restoring voice channel {}: {}", name, error);
    run.failed(fmt::format("voice channel {}: {}", name, error));
}

// Builds the creation field by field, and unlike text and voice adds no entry to a
// restored-channel list and does not pause afterwards.
host::Async<void> Restore::restore_forum_channel(RestoreRun& run, const json& record) {
    host::Guild& guild = *run.guild;
    if (standing_among(run, guild.forums(), record_id(record))) co_return;
    const std::string name = record_name(record);
    std::string error;
    try {
        check_backup_entry("forum_channels", record);
        host::ChannelCreate create;
        create.name = name;
        auto topic = record.find("topic");
        // A missing or null topic becomes an empty optional; a topic of another type than string
        // throws into the catch.
        create.topic = topic == record.end() || topic->is_null() ? std::optional<std::string>()
                                                                 : std::optional<std::string>(topic->get<std::string>());
        create.position = record["position"].get<int>();
        // Required, unlike the topic: at() throws when the key is missing, and the forum is
        // reported as failed.
        create.nsfw = record.at("nsfw").get<bool>();
        create.overwrites = standing_overwrites(run, record);
        host::CategoryPtr category = backed_up_category(&context_.log, run, record, name, "forum ");
        create.category = std::optional<Snowflake>(category ? std::optional<Snowflake>(category->id) : std::nullopt);
        create.reason = creation_reason(made_kind_words(MadeKind::forum), name, record_id(record));
        note_pending(run, record_id(record), MadeKind::forum, name);
        host::ChannelPtr forum = co_await guild.create_forum(std::move(create));
        // Forums share one counter with text and voice channels.
        ++run.tally.channels;
        context_.log->info("Restored forum channel: {}", name);
        run.made->note(record_id(record), forum->id);
        run.tell();
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    run.made->withdraw(record_id(record));
    context_.log->error("Error restoring forum channel {}: {}", name, error);
    run.failed(fmt::format("forum channel {}: {}", name, error));
}

}  // namespace dovaraze
