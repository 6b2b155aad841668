// The last phases of a restoration: the channels it made are moved to their backed-up places and
// categories, and every backed-up category still there goes back to its backed-up place.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/restore/restore_run.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using host::json;
using namespace std::chrono_literals;

namespace {

// Wording that differs between the text and the voice pass. The first three are log prefixes that
// end in a space, because the channel's name is appended directly; `kind` goes into the failure
// text.
struct PassTexts {
    const char* fine_tuned;
    const char* corrected;
    const char* error;
    const char* kind;
};

constexpr PassTexts kTextPass{"Fine-tuned position for text channel ", "Corrected category and position for text channel ",
                              "Error fine-tuning position for text channel ", "text"};
constexpr PassTexts kVoicePass{"Fine-tuned position for voice channel ",
                               "Corrected category and position for voice channel ",
                               "Error fine-tuning position for voice channel ", "voice"};

// The guild's channels as Discord has them now, into the cache.
host::Async<void> fetch_channels(host::GuildPtr guild) { co_await guild->fetch_channels(); }

}  // namespace

// Works from the lists of channels this restoration made, which on a resumed run take_up fills
// again from the record of what was made. Text channels are placed before voice channels.
host::Async<void> Restore::fix_channel_positions(RestoreRun& run) {
    context_.log->info("Fine-tuning channel positions within categories...");
    co_await pause(run, 2s);
    // A callable rather than a started task: one_item calls it again when the request was
    // withdrawn, and a coroutine that has run cannot be awaited a second time. The fetch comes
    // first because the passes below compare cached positions, which the creations may have
    // shifted.
    const Item fetch = [guild = run.guild] { return fetch_channels(guild); };
    co_await one_item(run, fetch);
    for (const bool text : {true, false}) {
        const auto& entries = text ? run.restored_text_channels : run.restored_voice_channels;
        for (const RestoredChannelEntry& entry : entries) {
            co_await give_way(run);
            // `entry` is captured by reference, so the list it belongs to must not grow or shrink
            // while this loop runs.
            const Item place = [this, &run, text, &entry] { return fix_channel_position(run, text, entry); };
            co_await one_item(run, place);
        }
    }
}

// Settles one channel's category and position with at most one edit. An ordinary exception ends
// here as a logged failure, so the channels after it still get their turn.
host::Async<void> Restore::fix_channel_position(RestoreRun& run, bool text, const RestoredChannelEntry& entry) {
    const PassTexts* pass = text ? &kTextPass : &kVoicePass;
    std::string error;
    try {
        // The channel as the guild holds it now, after the creations that followed it: the
        // one this run made, or the one a recovery made again in its place since.
        host::ChannelPtr channel = run.guild->get_channel(entry.made_id);
        if (!channel)
            if (const std::optional<Snowflake> standing = run.made->standing(
                    entry.backed_up_id, [&run](Snowflake id) { return run.guild->get_channel(id) != nullptr; }))
                channel = run.guild->get_channel(*standing);
        // Goes to the handler below, so a channel that vanished is told as a place that could not
        // be restored.
        if (!channel) throw std::runtime_error("the channel no longer exists");
        // The backed-up category, or the one made again in its place.
        host::CategoryPtr expected;
        // Without a backed-up category `expected` stays null, which stands for a channel outside
        // every category. The lookup gets a small record holding the category id alone, since the
        // entry does not keep the whole backed-up record.
        if (entry.category_id) {
            json record = json::object();
            record["category_id"] = *entry.category_id;
            expected = backed_up_category(nullptr, run, record, entry.original_name, "");
        }
        // Compared as optionals, so two empty values match too. If category 50 was made again as
        // 90, a channel already under 90 needs no category change.
        const std::optional<Snowflake> expected_id = expected ? std::optional<Snowflake>(expected->id) : std::nullopt;
        if (channel->category_id() == expected_id) {
            // One place off is tolerated to spare a request: with a target of 5, a channel at 4, 5
            // or 6 stays and one at 7 is moved.
            if (std::abs(channel->position - entry.target_position) > 1) {
                host::ChannelEdit edit;
                edit.position = entry.target_position;
                edit.reason = "DovaRaze: Fine-tuning restored channel position";
                co_await channel->edit(std::move(edit));
                ++run.tally.positions;
                run.tell();
                context_.log->debug("{}{}: {} -> {}", pass->fine_tuned, entry.original_name, channel->position,
                                    entry.target_position);
                co_await pause(run, 300ms);
            }
        } else {
            // Both values go in one edit. The tolerance above does not apply here: a position
            // counted under another category says nothing about the place in this one.
            host::ChannelEdit edit;
            edit.category = expected_id;
            edit.position = entry.target_position;
            edit.reason = "DovaRaze: Correcting restored channel category and position";
            co_await channel->edit(std::move(edit));
            // Counted after the edit has returned, so one that throws is not in the tally.
            ++run.tally.positions;
            run.tell();
            context_.log->info("{}{}", pass->corrected, entry.original_name);
            co_await pause(run, 500ms);
        }
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("{}{}: {}", pass->error, entry.original_name, error);
    run.failed(fmt::format("the place of {} channel {}: {}", pass->kind, entry.original_name, error));
}

host::Async<void> Restore::fix_category_positions(RestoreRun& run) {
    context_.log->info("Adjusting category positions...");
    // These point into run.backup, which must stay unchanged until the loop ends. The list covers
    // every backed-up category, including those that survived and were not made by this run.
    const std::vector<const json*> records = backup_records_by_position(run.backup, "categories");
    for (const json* record : records) {
        co_await give_way(run);
        const Item place = [this, &run, record] { return fix_category_position(run, *record); };
        co_await one_item(run, place);
    }
}

host::Async<void> Restore::fix_category_position(RestoreRun& run, const json& record) {
    const std::string name = record_name(record);
    std::string error;
    try {
        // A category made again (by this run, or by a recovery) is held to its backed-up place
        // as well.
        host::CategoryPtr category = standing_category(run, record_id(record));
        // Nothing stands for this category now, so there is nothing to move, and it is not counted
        // as a failure here.
        if (!category) co_return;
        const int current_position = category->position;
        const int target_position = record["position"].get<int>();
        // Exact, unlike the channels: a category at 3 with a target of 4 is moved.
        if (current_position == target_position) co_return;
        host::ChannelEdit edit;
        edit.position = target_position;
        edit.reason = "DovaRaze: Adjusting restored category position";
        co_await category->edit(std::move(edit));
        ++run.tally.positions;
        run.tell();
        context_.log->debug("Fixed position for category {}: {} -> {}", category->name, current_position,
                            target_position);
        co_await pause(run, 500ms);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error fixing category position for {}: {}", name, error);
    run.failed(fmt::format("the place of category {}: {}", name, error));
}

}  // namespace dovaraze
