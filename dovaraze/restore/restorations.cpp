/*
 * Carries each guild's restoration from confirmation to its shown result, through stops of the
 * bot. A confirmed one becomes a row in `rows_` and in the history, then a task that runs the
 * restorer, copies its progress into the row and finishes in `end`. After a start, `resume_cut`
 * takes the rows left open and sends each to a new run, to `end` when its result was already
 * recorded, or to `tell_cut`. A guild's entry in `rows_` is what refuses a second restoration, and
 * `stopping_` keeps new tasks from starting. The history has to be written before the matching
 * message is shown, because a later start relies on the row alone.
 */
#include "dovaraze/restore/restorations.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/repair_reach.hpp"
#include "dovaraze/creations/unanswered.hpp"
#include "dovaraze/restore/restore_run.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using Row = history_rows::Restoration;

// A stage name that is not recognised falls back to the roles, the first phase. That costs time
// but no duplicates, as items already standing are looked up before they are made.
RestoreProgress progress_of(const Row& row) {
    return RestoreProgress{restore_stage_named(row.stage).value_or(RestoreStage::roles), row.tally};
}

void set_progress(Row& row, const RestoreProgress& progress) {
    row.stage = restore_stage_name(progress.stage);
    row.tally = progress.tally;
}

// Only references are kept, so everything passed here must outlive this object and its tasks.
Restorations::Restorations(const Context& context, ConfigStore& configs, Backup& backup, BackupRestorer& restore,
                           UnansweredCreations& unanswered)
    : context_(context), configs_(configs), backup_(backup), restore_(restore), unanswered_(unanswered) {}

// A destructor cannot await, so this only asks the tasks to end; stop() is the one that waits for
// them.
Restorations::~Restorations() {
    for (auto& [id, task] : tasks_) task.cancel();
}

void Restorations::note(const Row& row) { backup_.history().note_restoration(row); }

void Restorations::spawn(host::Async<void> task) {
    // Nothing starts once the unload has begun. A task of the protection's: the unload ends it, and
    // it keeps the protection object alive until it is gone.
    if (stopping_) return;
    // Finished tasks are dropped here, at the next spawn, since a task does not remove its own
    // handle while it is still running.
    std::erase_if(tasks_, [](const auto& task) { return task.second.done(); });
    tasks_.emplace(next_task_++, context_.spawn(std::move(task), "a restoration"));
}

// There is no await between the check and the entry in `rows_`, so a second confirmation for the
// guild cannot slip in between them. Keep it that way when adding steps.
host::Async<bool> Restorations::start(Confirmed confirmed, BackupRestorer& restorer) {
    const Snowflake guild_id = confirmed.guild->id;
    if (stopping_ || rows_.count(guild_id)) co_return false;
    Row row;
    row.guild_id = guild_id;
    row.who = confirmed.who;
    // Kept so that tell_owner still has somebody to write to when the bot has left the guild.
    row.owner = confirmed.guild->owner_id;
    row.version_id = confirmed.version.id;
    // Stored beside the id because confirmed_version needs both to recognise the backup again.
    row.version_read_at = confirmed.version.read_at;
    row.channel_id = confirmed.message->channel_id;
    row.message_id = confirmed.message->id;
    row.texts = confirmed.command;
    row.stage = restore_stage_name(RestoreStage::confirmed);
    // Later separates what was made for this restoration from older creations for the same
    // backed-up items.
    row.confirmed_at = context_.clock().time();
    rows_[guild_id] = row;
    note(row);
    // Known before anything is made: a stop from here on leaves it to be resumed or told. A history
    // that takes no writes holds it back a few tries at most (the owner asked; nothing is under attack).
    co_await backup_.history().noted_written();
    // An unload meanwhile leaves it to the next start, which goes on with it.
    spawn(run(std::move(row), std::move(confirmed.guild), confirmed.version, std::move(confirmed.message), restorer,
              std::nullopt));
    co_return true;
}

// The task outlives its caller, so the parameters are taken by value. `restorer` is the exception
// and must live until the task has ended.
host::Async<void> Restorations::run(Row row, host::GuildPtr guild, BackupVersion version, host::MessagePtr message,
                                    BackupRestorer& restorer, std::optional<RestoreProgress> resumed) {
    const RestoreTexts texts = restore_texts(row.texts);
    const Snowflake guild_id = guild->id;
    RestoreCall call;
    call.version = version;
    call.confirmed_at = row.confirmed_at;
    call.resumed = std::move(resumed);
    // Another repair of the server under way: the administrator sees what the restoration waits for.
    const std::string progress = call.resumed ? resumed_progress(texts) : texts.progress;
    // The captures live in the closure, not in the coroutine it starts, so `call` has to stay
    // alive until the returned task is done.
    call.waiting = [message, progress](std::string what) -> host::Async<void> {
        // A resumed restoration may have no message left, and then goes on without one.
        if (!message) co_return;
        host::MessageEdit edit;
        edit.content = std::optional<std::string>(progress + "\n" + what);
        co_await message->edit(std::move(edit));
    };
    // Finds the row by guild at each report instead of holding a reference to it. Each report is
    // noted in the history, so a stop loses little progress.
    call.progressed = [this, guild_id](const RestoreProgress& now) {
        auto kept = rows_.find(guild_id);
        if (kept == rows_.end()) return;
        set_progress(kept->second, now);
        note(kept->second);
    };
    const RestoreOutcome outcome = co_await restorer.restore_version(guild, std::move(call));
    auto kept = rows_.find(guild_id);
    // The reports changed the copy in `rows_`, not this one. Without taking it back, `end` would
    // record the tally from before the run.
    if (kept != rows_.end()) row = kept->second;
    row.stage = restore_stage_name(RestoreStage::ended);
    co_await end(std::move(row), std::move(guild), std::move(message), restore_result(texts, outcome), false);
}

// The order matters: the result is put in the row, committed, shown, and only then is the row
// closed. A stop in between leaves an open row with a title, which `resume` shows without
// restoring anything again.
host::Async<void> Restorations::end(Row row, host::GuildPtr guild, host::MessagePtr message, host::Embed shown,
                                    bool to_owner) {
    row.shown_title = shown.title.value_or("");
    row.shown_text = shown.description.value_or("");
    row.shown_color = shown.color ? shown.color->value : 0;
    // A row that comes from `resume` may have no entry yet. Having one from here on also keeps a
    // new restoration of the guild from starting while the result is being shown.
    rows_.insert_or_assign(row.guild_id, row);
    note(row);
    // What the message states is in the history before it is shown, or it says it is not.
    if (!co_await backup_.history().noted_written())
        shown.description = shown.description.value_or("") + "\n\n" + backup_.history().unkept_text();
    // The callers that resume or tell a cut pass no message, so it is fetched here from the ids in
    // the row.
    if (!message && guild) message = co_await message_of(guild, row);
    bool shown_there = false;
    if (message) {
        host::MessageEdit edit;
        edit.embeds = std::vector<host::Embed>{shown};
        try {
            co_await message->edit(std::move(edit));
            // Set only once the edit has returned; a failed edit sends the result to the owner
            // instead.
            shown_there = true;
        } catch (const std::exception& e) {
            context_.log->error("DovaRaze: Could not edit the message of the restoration of guild {}: {}", row.guild_id,
                                e.what());
        }
    }
    // A message nobody can see any more: the owner is told instead.
    if (to_owner || !shown_there) co_await tell_owner(guild, row, std::move(shown));
    // The row is closed even when neither the message nor the owner could be reached, so the same
    // result is not attempted at every start. `row` is a local copy and stays valid after the
    // erase.
    row.ended_at = context_.clock().time();
    rows_.erase(row.guild_id);
    note(row);
}

// Answers null when the guild is absent, when its channel is not found and when the fetch fails.
// `end` treats these alike and turns to the owner.
host::Async<host::MessagePtr> Restorations::message_of(const host::GuildPtr& guild, const Row& row) {
    host::ChannelPtr channel = guild ? guild->get_channel(row.channel_id) : nullptr;
    if (!channel) co_return nullptr;
    try {
        co_return co_await channel->fetch_message(row.message_id);
    } catch (const std::exception& e) {
        context_.log->warn("DovaRaze: The message of the restoration of guild {} cannot be read: {}", row.guild_id,
                           e.what());
    }
    co_return nullptr;
}

host::Async<void> Restorations::tell_owner(const host::GuildPtr& guild, const Row& row, host::Embed shown) {
    // The present owner comes first, as ownership may have changed since the confirmation; the
    // recorded one serves when the guild is gone.
    const Snowflake owner_id = guild ? guild->owner_id : row.owner;
    const std::string name = guild ? guild->name : std::to_string(row.guild_id);
    std::string error;
    try {
        host::UserPtr owner = co_await context_.bot.fetch_user(owner_id);
        host::MessageSend message(std::move(shown));
        message.content = fmt::format("The restoration of **{}** from its backup:", name);
        // An empty parse list lets no mention ping anyone, whatever the guild's name contains.
        message.allowed_mentions = host::json{{"parse", host::json::array()}};
        co_await owner->send(std::move(message));
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("DovaRaze: Could not tell the owner of guild {} how its restoration ended: {}", row.guild_id,
                        error);
}

// Takes the rows one after another, but waits only for each one's preparation, since the
// restoration itself is spawned. The flag is set before the first await, so a second call does
// nothing.
host::Async<void> Restorations::resume_cut() {
    if (resumed_ || stopping_) co_return;
    resumed_ = true;
    // The gap runs from the recorded stop or, without one, from the last moment the bot was known
    // alive. Last alive at 1000 and now 1600 gives 600 seconds to compare. With no previous run
    // the gap never counts as too long.
    const std::optional<history_rows::Run>& previous = backup_.history().previous_run();
    const double now = context_.clock().time();
    // Longer than a repair reaches back: the server may have changed since, and the owner decides.
    const bool too_long =
        previous && now - previous->stopped_at.value_or(previous->alive_at) > kDebtMemorySeconds;
    for (Row& row : backup_.history().take_restorations()) {
        if (stopping_) co_return;
        // Copied first because the row is moved away before the handler may need the id.
        const Snowflake guild_id = row.guild_id;
        try {
            co_await resume(std::move(row), too_long);
        } catch (const std::exception& e) {
            context_.log->error("DovaRaze: Could not take up the restoration of guild {} a stop cut: {}", guild_id,
                                e.what());
        }
    }
}

host::Async<void> Restorations::resume(Row row, bool stopped_too_long) {
    host::GuildPtr guild = context_.bot.get_guild(row.guild_id);
    const RestoreTexts texts = restore_texts(row.texts);
    // A title is recorded only by `end`, so its presence means the outcome is settled and just the
    // showing is left.
    if (!row.shown_title.empty()) {
        // It ended (or was told cut) before the stop, and was not shown yet.
        host::Embed shown(row.shown_title, row.shown_text, host::Color(row.shown_color));
        // Read before the row is moved. A cut restoration is told to the owner as well; a finished
        // one only when its message cannot be edited.
        const bool cut = row.stage == restore_stage_name(RestoreStage::cut);
        co_await end(std::move(row), std::move(guild), nullptr, std::move(shown), cut);
        co_return;
    }
    std::shared_ptr<const BackupCopy> copy;
    // `copy` is filled when the backup can be read, even if there is a reason not to go on, so
    // that tell_cut can list what is lacking.
    const std::optional<std::string> why = co_await why_not(row, guild, stopped_too_long, copy);
    // An unload may have begun during the await. Returning here records no outcome.
    if (stopping_) co_return;
    if (why) {
        co_await tell_cut(std::move(row), std::move(guild), *why, std::move(copy));
        co_return;
    }
    // Must come before the run: creations the record does not know would otherwise be made a
    // second time.
    co_await take_up_made(row, guild, *copy);
    // Looked up again, because the backup may have stopped being kept during the awaits since
    // why_not.
    const std::optional<BackupVersion> version = confirmed_version(row);
    host::MessagePtr message = co_await message_of(guild, row);
    if (stopping_ || !version) co_return;
    if (message) {
        host::MessageEdit edit;
        edit.content = std::optional<std::string>(resumed_progress(texts));
        try {
            co_await message->edit(std::move(edit));
        } catch (const std::exception& e) {
            context_.log->warn("DovaRaze: Could not edit the message of the restoration of guild {}: {}", row.guild_id,
                               e.what());
        }
    }
    context_.log->info("DovaRaze: The restoration of guild {} a stop cut goes on from the backup it confirmed",
                       row.guild_id);
    // Entered before the spawn, as the progress reports ignore a guild without a row.
    rows_[row.guild_id] = row;
    // Taken on its own line because the call below moves the row, and the order in which arguments
    // are evaluated is not fixed.
    const RestoreProgress before = progress_of(row);
    spawn(run(std::move(row), std::move(guild), *version, std::move(message), restore_, before));
}

std::optional<BackupVersion> Restorations::confirmed_version(const Row& row) const {
    // The version of its id read when the one confirmed was: an id alone may have been given again
    // to a later backup once the confirmed one went.
    const std::optional<BackupVersion> version = backup_.versions().locate(row.guild_id, row.version_id);
    // If id 7 was confirmed with a read time of 100 and now names a backup read at 900, the answer
    // is none.
    if (!version || version->read_at != row.version_read_at) return std::nullopt;
    return version;
}

host::Async<void> Restorations::take_up_made(const Row& row, const host::GuildPtr& guild, const BackupCopy& copy) {
    // What the guild lacks by the record of what was made; the bot may have made some of it since
    // the confirmation (this restoration, or a repair), the record not saying so (a stop lost the
    // answer before it could, or the record was damaged meanwhile).
    MadeRecord& made = backup_.history().made(row.guild_id);
    std::vector<history_rows::PendingCreation> wanted;
    try {
        // The items carry the time of the confirmation, not the present one, because what is
        // sought was made since then.
        for (MissingItem& item : missing_from(*guild, copy.document, made))
            wanted.push_back(
                history_rows::PendingCreation{item.backed_up_id, item.kind, std::move(item.name), row.confirmed_at, 0});
    } catch (const std::exception& e) {
        context_.log->warn("DovaRaze: What the restoration of guild {} lacks cannot be told: {}", row.guild_id,
                           e.what());
        co_return;
    }
    co_await unanswered_.recognise(guild, made, std::move(wanted), false);
    // Handled apart from the items above, so a failure over emojis and stickers keeps what was
    // already recognised.
    try {
        co_await unanswered_.recognise_expressions(guild, made, copy.document, row.confirmed_at);
    } catch (const std::exception& e) {
        context_.log->warn("DovaRaze: The emojis and stickers the restoration of guild {} lacks cannot be told: {}",
                           row.guild_id, e.what());
    }
}

// The first reason found is the one told: guild, protection, length of the stop, then the backup.
// With protection off and the backup gone, the answer names the protection.
host::Async<std::optional<std::string>> Restorations::why_not(const Row& row, const host::GuildPtr& guild,
                                                               bool stopped_too_long,
                                                               std::shared_ptr<const BackupCopy>& copy) {
    std::optional<std::string> why;
    if (!guild)
        why = "the bot is no longer in the server";
    else if (!configs_.get_guild_config(row.guild_id).enabled)
        why = "the protection is off in this server";
    else if (stopped_too_long)
        why = "the bot was stopped for longer than an hour, and the server may have changed since";
    // Read whatever the reason: what it did not make is named from it.
    const std::optional<BackupVersion> version = confirmed_version(row);
    if (!version) co_return why ? why : std::optional<std::string>("the backup it was confirmed for is no longer kept");
    std::string unreadable;
    try {
        copy = co_await backup_.copies().read(*version);
    } catch (const std::exception& e) {
        unreadable = e.what();
    }
    // A read error becomes the reason only when there was none before it.
    if (!why && !unreadable.empty())
        why = fmt::format("the backup it was confirmed for can no longer be read ({})", unreadable);
    co_return why;
}

host::Async<void> Restorations::tell_cut(Row row, host::GuildPtr guild, std::string why,
                                         std::shared_ptr<const BackupCopy> copy) {
    CutRestoration cut;
    cut.why = std::move(why);
    cut.backup_moment = host::format_discord_time(host::time_point_at(row.version_read_at), 'f');
    cut.made = row.tally;
    if (copy && guild) {
        try {
            std::vector<std::string> missing;
            // Collected aside and assigned once complete, so a failure half-way does not pass a
            // partial list off as everything that is missing.
            for (const MissingItem& item : missing_from(*guild, copy->document, backup_.history().made(row.guild_id)))
                missing.push_back(item.described());
            cut.missing = std::move(missing);
        } catch (const std::exception& e) {
            context_.log->warn("DovaRaze: What the restoration of guild {} did not make cannot be told: {}",
                               row.guild_id, e.what());
        }
    }
    context_.log->warn("DovaRaze: The restoration of guild {} a stop cut cannot go on: {}", row.guild_id, cut.why);
    const RestoreTexts texts = restore_texts(row.texts);
    host::Embed shown(texts.cut_title, cut_answer(cut), host::Color::orange());
    // If a stop comes before this is shown, `resume` sees this stage and tells the owner again.
    row.stage = restore_stage_name(RestoreStage::cut);
    co_await end(std::move(row), std::move(guild), nullptr, std::move(shown), true);
}

host::Async<void> Restorations::stop() {
    // Set before anything is awaited, so that no task can be spawned while the others are ending.
    stopping_ = true;
    std::vector<host::TaskHandle> tasks;
    // The handles are moved out before the wait, leaving `tasks_` empty while it is suspended. The
    // rows are not closed here, which is what lets the next start find them.
    for (auto& [id, task] : tasks_) tasks.push_back(std::move(task));
    tasks_.clear();
    co_await host::end_all(std::move(tasks));
}

}  // namespace dovaraze
