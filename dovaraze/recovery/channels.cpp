// The second phase of a recovery: the channels and categories the attacker deleted are made again
// as the backup held them when they were lost (unless something made them again already), with
// their settings, parents and overwrites, and each text channel gets its last messages back. What
// a creation could not make because its category went meanwhile stays owed, and is made once the
// category is back.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace rt = recovery_text;
using host::json;

namespace {

struct ChannelTexts {
    std::string_view restored;  // action text
    const char* recovered;      // info record
    const char* error;          // error record, then the name, ": " and the error
    const char* reason;         // what the creation's reason says it makes
};

const ChannelTexts& channel_texts(LostKind kind) {
    static const ChannelTexts text{rt::kRestoredTextChannel, "DovaRaze: Recovered deleted text channel: ",
                                   "Error recovering text channel ", "deleted text channel"};
    static const ChannelTexts voice{rt::kRestoredVoiceChannel, "DovaRaze: Recovered deleted voice channel: ",
                                    "Error recovering voice channel ", "deleted voice channel"};
    static const ChannelTexts category{rt::kRestoredCategory, "DovaRaze: Recovered deleted category: ",
                                       "Error recovering category ", "deleted category"};
    return kind == LostKind::text_channel ? text : kind == LostKind::voice_channel ? voice : category;
}

host::ChannelCreate channel_create(const Loss& loss, const host::Guild& guild) {
    host::ChannelCreate create = loss.kind() == LostKind::text_channel ? text_channel_create_from_backup(loss.record())
                                 : loss.kind() == LostKind::voice_channel
                                     ? voice_channel_create_from_backup(loss.record(), guild.bitrate_limit())
                                     : category_create_from_backup(loss.record());
    // The audit log keeps who made it and for which backed-up item: what a start proves it by.
    create.reason = creation_reason(channel_texts(loss.kind()).reason, loss.name(), loss.backed_up_id());
    return create;
}

}  // namespace

host::Async<void> RecoveryPhases::move_stranded_into(RecoveryRun& run, Snowflake lost, host::ChannelPtr category) {
    const Loss* loss = run.debt->find(lost);
    if (!loss) co_return;
    const std::vector<Snowflake> children = loss->form.children;
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };
    for (Snowflake child : children) {
        // The channel itself, or the one made again in its place by any pass.
        const std::optional<Snowflake> standing = run.made->standing(child, there);
        host::ChannelPtr channel = standing ? run.pass.current_channels.at(*standing) : nullptr;
        if (!channel) continue;
        // At the top level, or in a category that is gone: the deleted one (a channel made again
        // before its deletion was seen, whatever the cache last heard of it) or one made again for
        // it that went too. One the attacker (or anyone) put in another category since stays there.
        const std::optional<Snowflake> now_in = channel->category_id();
        if (now_in && (*now_in == category->id || there(*now_in))) continue;
        auto move = [&]() -> host::Async<std::optional<std::string>> {
            host::ChannelEdit edit;
            edit.category = std::optional<Snowflake>(category->id);
            edit.reason = "DovaRaze: Moving a channel back into its recreated category";
            co_await channel->edit(std::move(edit));
            context_.log->info("DovaRaze: Moved channel {} back into recreated category {}", channel->name,
                               category->name);
            co_return channel->name;
        };
        auto log_error = [&](const ItemEnd& end) {
            context_.log->error("Error moving channel {} back into category {}: {}", channel->name, category->name,
                                end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kMovedIntoCategory, rt::kFailedMoveIntoCategory}, channel->name,
                         move, log_error);
    }
}

host::Async<void> RecoveryPhases::recreate_deleted_channels(RecoveryRun& run) {
    note_owed_pending(run, false);
    // Every channel of the attacker's still owed, from this pass's entries or an earlier run's,
    // categories first, so the channels that were in them go back inside.
    for (Snowflake lost : run.debt->owed_by(run.member->id))
        if (const Loss* loss = run.debt->find(lost); loss && !loss->is_role()) co_await remake_channel(run, lost);
}

RecoveryPhases::Standing RecoveryPhases::found_standing(RecoveryRun& run, const Loss& loss) {
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };
    std::optional<Snowflake> standing;
    if (there(loss.deleted_id)) {
        context_.log->info("DovaRaze: Channel {} already exists by ID, skipping restoration", loss.deleted_id);
        standing = loss.deleted_id;
    } else if ((standing = run.made->standing(loss.backed_up_id(), there)) &&
               run.made->made_for(loss.backed_up_id()) == standing &&
               run.made->take_adopted(loss.backed_up_id(), loss.deleted_id)) {
        context_.log->info("DovaRaze: Channel {} was made again as {} before the stop; its recovery goes on from it",
                           loss.deleted_id, *standing);
        return Standing{false, run.pass.current_channels.at(*standing)};
    } else if (standing) {
        // Looked up as it is about to be made: an earlier item of this pass, another run in an
        // earlier turn, or a restoration may have made it again.
        context_.log->info("DovaRaze: Channel {} was already made again as {}, skipping restoration", loss.deleted_id,
                           *standing);
    }
    if (!standing) return {};
    run.debt->made(loss.deleted_id, *standing);
    run.made->withdraw(loss.backed_up_id());
    return Standing{true, nullptr};
}

host::Async<RecoveryPhases::Parent> RecoveryPhases::parent_of(RecoveryRun& run, Snowflake lost) {
    Parent parent;
    const std::optional<Snowflake> category_id = run.debt->find(lost)->category();
    if (!category_id) co_return parent;
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };
    auto standing_category = [&]() -> host::CategoryPtr {
        const std::optional<Snowflake> standing = run.made->standing(*category_id, there);
        return standing ? std::dynamic_pointer_cast<host::CategoryChannel>(run.pass.current_channels.at(*standing))
                        : nullptr;
    };
    parent.category = standing_category();
    const Loss* category_loss = run.debt->open(*category_id);
    if (!parent.category && category_loss && category_loss->owed()) {
        // Owed too, whoever lost it: made again first. Making it made what belongs in it, this
        // channel among them.
        co_await remake_channel(run, category_loss->deleted_id);
        if (!run.debt->find(lost)->owed()) {
            parent.settled = true;
            co_return parent;
        }
        parent.category = standing_category();
    }
    if (parent.category) co_return parent;
    // Else the category of the recorded name, when the guild has one.
    const Loss& loss = *run.debt->find(lost);
    auto category_name = loss.record().find("category_name");
    if (category_name == loss.record().end() || !category_name->is_string() ||
        category_name->get<std::string>().empty())
        co_return parent;
    const std::string wanted = category_name->get<std::string>();
    for (const auto& candidate : run.guild->categories())
        if (candidate->name == wanted) {
            parent.category = candidate;
            co_return parent;
        }
    context_.log->warn("Category '{}' not found by name for recovery of {}channel {}", wanted,
                       loss.kind() == LostKind::voice_channel ? "voice " : "", loss.name());
    co_return parent;
}

host::Async<ItemEnd> RecoveryPhases::make_channel(RecoveryRun& run, Snowflake lost, host::CategoryPtr category,
                                                  host::ChannelPtr& made) {
    auto make = [&]() -> host::Async<std::optional<std::string>> {
        host::Guild& guild = *run.guild;
        note_pending(run, *run.debt->find(lost));
        const Loss& loss = *run.debt->find(lost);
        host::ChannelCreate create = channel_create(loss, guild);
        create.overwrites = overwrites_from_backup(guild, loss.record(), &run.made->items());
        if (category) create.category = std::optional<Snowflake>(category->id);
        const LostKind kind = loss.kind();
        const std::string name = loss.name();
        if (kind == LostKind::text_channel)
            made = co_await guild.create_text_channel(std::move(create));
        else if (kind == LostKind::voice_channel)
            made = co_await guild.create_voice_channel(std::move(create));
        else
            made = co_await guild.create_category(std::move(create));
        context_.log->info("{}{}", channel_texts(kind).recovered, name);
        co_return name;
    };
    co_return co_await try_item(make);
}

host::Async<bool> RecoveryPhases::category_went(RecoveryRun& run, Snowflake lost, host::CategoryPtr category) {
    // Discord refuses a parent that is gone: the channel list tells whether that is why.
    bool gone = false;
    try {
        co_await run.guild->fetch_channels();
        gone = run.guild->get_channel(category->id) == nullptr;
    } catch (const std::exception&) {
    }
    if (!gone) co_return false;
    run.pass.current_channels.erase(category->id);
    const Loss& loss = *run.debt->find(lost);
    run.debt->waits_for(lost, *loss.category());
    context_.log->warn("DovaRaze: Could not make {} again: its category {} went meanwhile; it is made again once the "
                       "category is back",
                       loss.described(), category->name);
    co_return true;
}

host::Async<void> RecoveryPhases::fill_category(RecoveryRun& run, Snowflake lost, host::ChannelPtr category) {
    co_await move_stranded_into(run, lost, std::move(category));
    // What belongs in it and waits for it (a channel whose creation found it gone), or is owed to
    // another attacker's repair, inside it; the run's own come in their turn.
    for (Snowflake inside : run.debt->owed_in(run.debt->find(lost)->backed_up_id())) {
        const Loss* owed_inside = run.debt->find(inside);
        if (owed_inside->actor == run.member->id && !owed_inside->waits_for) continue;
        co_await remake_channel(run, inside);
    }
}

host::Async<bool> RecoveryPhases::remake_channel(RecoveryRun& run, Snowflake lost) {
    const Loss* loss = run.debt->find(lost);
    if (!loss || !loss->owed() || loss->is_role()) co_return false;
    run.deletions_handled.insert(loss->deleted_id);
    const Standing found = found_standing(run, *loss);
    if (found.standing) co_return false;

    host::ChannelPtr made = found.adopted;
    ItemEnd end;
    end.how = ItemEnd::How::done;
    Parent parent;
    if (!made) {
        parent = co_await parent_of(run, lost);
        if (parent.settled) co_return run.debt->find(lost)->state == Loss::State::made;
        end = co_await make_channel(run, lost, parent.category, made);
    }
    // Whatever became of the request, nothing of it is about to be made any more.
    if (end.failed()) run.made->withdraw(run.debt->find(lost)->backed_up_id());
    if (end.failed() && !end.refused && parent.category) {
        const bool went = co_await category_went(run, lost, parent.category);
        if (went) {
            // Owed already (its deletion was charged to someone punished): made again now, this
            // channel inside it. Else the channel waits for it.
            const Loss* category_loss = run.debt->open(*run.debt->find(lost)->category());
            if (category_loss && category_loss->owed()) co_return co_await remake_channel(run, lost);
            co_return false;
        }
    }
    loss = run.debt->find(lost);
    const LostKind kind = loss->kind();
    const ChannelTexts& texts = channel_texts(kind);
    const ItemTexts recorded{texts.restored, rt::failed_restore(kind)};
    const std::string name = loss->name();
    if (end.failed()) {
        context_.log->error("{}{}: {}", texts.error, name, end.error);
        run.debt->impossible(lost, end.error);
        debts_.changed(run.guild->id);
        record_item(run.recovery_actions, end, recorded, name);
        co_return false;
    }

    run.pass.current_channels[made->id] = made;
    const Snowflake backed_up_id = loss->backed_up_id();
    const Snowflake actor = loss->actor;
    run.debt->made(lost, made->id);
    // On disk as each item is made, with the record of it and in place of its intent: a kill
    // mid-run leaves the debt as the guild stands. One adopted at the start is recorded already.
    debts_.changed(run.guild->id);
    if (found.adopted) {
        context_.log->info("{}{}", channel_texts(kind).recovered, name);
        end.name = name;
    } else {
        run.made->note(backed_up_id, made->id, lost);
    }
    record_item(run.recovery_actions, end, recorded, name);
    co_await enforcement_.follow_log_channel(run.guild, lost, made->id);
    if (kind == LostKind::category) co_await fill_category(run, lost, made);
    if (auto text_channel = std::dynamic_pointer_cast<host::TextChannel>(made); text_channel && kind == LostKind::text_channel)
        co_await backup_.message_cache().restore_channel_messages(text_channel, lost, actor);
    co_return true;
}

}  // namespace dovaraze
