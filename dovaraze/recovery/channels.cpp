// The second phase of a recovery: the channels and categories the attacker deleted are made again
// as the backup held them when they were lost (unless something made them again already), with
// their settings, parents and overwrites, and each text channel gets its last messages back. What
// a creation could not make because its category went meanwhile stays owed, and is made once the
// category is back.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace rt = recovery_text;
using host::json;

namespace {

struct ChannelTexts {
    std::string_view restored;  // action text
    std::string_view failed;    // failure text
    const char* name_skip;      // then the name and kNameSkipEnd
    const char* recovered;      // info record
    const char* error;          // error record, then the name, ": " and the error
};

constexpr const char* kNameSkipEnd = "' already exists by name, skipping restoration";

const ChannelTexts& channel_texts(OwedKind kind) {
    static const ChannelTexts text{rt::kRestoredTextChannel, rt::kFailedTextChannel, "DovaRaze: Channel '",
                                   "DovaRaze: Recovered deleted text channel: ", "Error recovering text channel "};
    static const ChannelTexts voice{rt::kRestoredVoiceChannel, rt::kFailedVoiceChannel, "DovaRaze: Voice channel '",
                                    "DovaRaze: Recovered deleted voice channel: ", "Error recovering voice channel "};
    static const ChannelTexts category{rt::kRestoredCategory, rt::kFailedCategory, "DovaRaze: Category '",
                                       "DovaRaze: Recovered deleted category: ", "Error recovering category "};
    return kind == OwedKind::text_channel ? text : kind == OwedKind::voice_channel ? voice : category;
}

// Names are compared within a kind: a category "General" does not stand in for the text channel
// "general" that sat in it, nor a text channel for a voice channel of the same name.
int name_kind(OwedKind kind) { return static_cast<int>(kind); }
int name_kind(const host::GuildChannel& channel) {
    if (dynamic_cast<const host::CategoryChannel*>(&channel)) return name_kind(OwedKind::category);
    if (dynamic_cast<const host::VoiceChannel*>(&channel)) return name_kind(OwedKind::voice_channel);
    return name_kind(OwedKind::text_channel);
}

host::ChannelCreate channel_create(const OwedItem& item, const host::Guild& guild) {
    if (item.kind == OwedKind::text_channel) return text_channel_create_from_backup(item.record);
    if (item.kind == OwedKind::voice_channel) return voice_channel_create_from_backup(item.record, guild.bitrate_limit());
    return category_create_from_backup(item.record);
}

}  // namespace

host::Async<void> RecoveryPhases::move_stranded_into(RecoveryRun& run, Snowflake backed_up_id,
                                                     host::ChannelPtr category) {
    const OwedItem* pinned = run.debt->item(backed_up_id);
    if (!pinned) co_return;
    const std::vector<Snowflake> children = pinned->children;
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
    ChannelNames names;
    for (const auto& channel : run.guild->channels())
        names[{name_kind(*channel), host::unicode_lower(channel->name)}] = channel;
    // Every channel of the attacker's still owed, from this pass's entries or an earlier run's,
    // categories first, so the channels that were in them go back inside.
    for (Snowflake backed_up_id : run.debt->owed_by(run.member->id))
        if (const OwedItem* item = run.debt->item(backed_up_id); item && !item->is_role())
            co_await remake_channel(run, backed_up_id, names);
}

host::Async<bool> RecoveryPhases::remake_channel(RecoveryRun& run, Snowflake backed_up_id, ChannelNames& names) {
    host::Guild& guild = *run.guild;
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };
    auto owed = [&run](Snowflake id) {
        const OwedItem* item = run.debt->item(id);
        return item && item->state == OwedItem::State::owed;
    };
    if (!owed(backed_up_id)) co_return false;
    OwedItem* item = run.debt->item(backed_up_id);
    if (item->is_role()) co_return false;
    run.taken_up.insert(item->deleted_id);
    if (there(item->deleted_id)) {
        context_.log->info("DovaRaze: Channel {} already exists by ID, skipping restoration", item->deleted_id);
        item->state = OwedItem::State::made;
        item->made_id = item->deleted_id;
        co_return false;
    }
    // Looked up as it is about to be made: an earlier item of this pass, another run in an earlier
    // turn, or a restoration may have made it again.
    if (const std::optional<Snowflake> standing = run.made->standing(backed_up_id, there)) {
        context_.log->info("DovaRaze: Channel {} was already made again as {}, skipping restoration", item->deleted_id,
                           *standing);
        item->state = OwedItem::State::made;
        item->made_id = *standing;
        co_return false;
    }
    const ChannelTexts& texts = channel_texts(item->kind);
    const std::string name = item->name();
    const ChannelNames::key_type folded{name_kind(item->kind), host::unicode_lower(name)};
    if (auto same = names.find(folded); same != names.end()) {
        context_.log->info("{}{}{}", texts.name_skip, name, kNameSkipEnd);
        item->state = OwedItem::State::made;
        item->made_id = same->second->id;
        co_return false;
    }

    // The parent: the category standing for the backed-up one (made again first, whoever lost
    // it, when it is owed too), else the category of the recorded name.
    host::CategoryPtr category;
    const std::optional<Snowflake> category_id = item->category();
    auto standing_category = [&]() -> host::CategoryPtr {
        const std::optional<Snowflake> standing = run.made->standing(*category_id, there);
        return standing ? std::dynamic_pointer_cast<host::CategoryChannel>(run.pass.current_channels.at(*standing))
                        : nullptr;
    };
    if (category_id) {
        category = standing_category();
        if (!category && owed(*category_id)) {
            co_await remake_channel(run, *category_id, names);
            // Making the category made what belongs in it, this channel among them.
            if (!owed(backed_up_id)) {
                const OwedItem* now = run.debt->item(backed_up_id);
                co_return now && now->state == OwedItem::State::made;
            }
            category = standing_category();
        }
        item = run.debt->item(backed_up_id);
        auto category_name = item->record.find("category_name");
        if (!category && category_name != item->record.end() && category_name->is_string() &&
            !category_name->get<std::string>().empty()) {
            const std::string wanted = category_name->get<std::string>();
            for (const auto& candidate : guild.categories())
                if (candidate->name == wanted) {
                    category = candidate;
                    break;
                }
            if (!category)
                context_.log->warn("Category '{}' not found by name for recovery of {}channel {}", wanted,
                                   item->kind == OwedKind::voice_channel ? "voice " : "", name);
        }
    }

    const Snowflake deleted_id = item->deleted_id;
    const Snowflake attacker = item->attacker;
    const OwedKind kind = item->kind;
    host::ChannelPtr restored;
    auto make = [&]() -> host::Async<std::optional<std::string>> {
        const OwedItem& owed_item = *run.debt->item(backed_up_id);
        host::ChannelCreate create = channel_create(owed_item, guild);
        create.overwrites = overwrites_from_backup(guild, owed_item.record, &run.made->items());
        if (category) create.category = std::optional<Snowflake>(category->id);
        if (kind == OwedKind::text_channel)
            restored = co_await guild.create_text_channel(std::move(create));
        else if (kind == OwedKind::voice_channel)
            restored = co_await guild.create_voice_channel(std::move(create));
        else
            restored = co_await guild.create_category(std::move(create));
        context_.log->info("{}{}", texts.recovered, name);
        co_return name;
    };
    ItemEnd end = co_await try_item(make);
    item = run.debt->item(backed_up_id);
    if (end.failed() && !end.refused && category && category_id) {
        // Its category went while it was made (Discord refuses a parent that is gone): it stays
        // owed, and is made again once the category is back, inside it.
        bool gone = false;
        try {
            co_await guild.fetch_channels();
            gone = guild.get_channel(category->id) == nullptr;
        } catch (const std::exception&) {
        }
        if (gone) {
            run.pass.current_channels.erase(category->id);
            std::erase_if(names, [&category](const auto& named) { return named.second->id == category->id; });
            item->waits_for = *category_id;
            context_.log->warn("DovaRaze: Could not make {} again: its category {} went meanwhile; it is made again "
                               "once the category is back",
                               item->described(), category->name);
            // Owed already (its deletion was charged): made again now, this channel inside it.
            if (owed(*category_id)) co_return co_await remake_channel(run, backed_up_id, names);
            co_return false;
        }
    }
    if (end.failed()) {
        context_.log->error("{}{}: {}", texts.error, name, end.error);
        item->state = OwedItem::State::impossible;
        item->reason = end.error;
        record_item(run.recovery_actions, end, {texts.restored, texts.failed}, name);
        co_return false;
    }

    run.pass.current_channels[restored->id] = restored;
    names[folded] = restored;
    item->state = OwedItem::State::made;
    item->made_id = restored->id;
    item->waits_for.reset();
    co_await run.made->note(backed_up_id, restored->id);
    record_item(run.recovery_actions, end, {texts.restored, texts.failed}, name);
    co_await enforcement_.follow_log_channel(run.guild, deleted_id, restored->id);
    if (kind == OwedKind::category) {
        co_await move_stranded_into(run, backed_up_id, restored);
        // What belongs in it and waits for it (a channel whose creation found it gone), or is owed
        // to another attacker's repair, inside it; the run's own come in their turn.
        for (Snowflake inside : run.debt->owed_in(backed_up_id)) {
            const OwedItem* owed_inside = run.debt->item(inside);
            if (owed_inside->attacker == run.member->id && !owed_inside->waits_for) continue;
            co_await remake_channel(run, inside, names);
        }
    }
    if (auto text_channel = std::dynamic_pointer_cast<host::TextChannel>(restored);
        text_channel && kind == OwedKind::text_channel)
        co_await backup_.message_cache().restore_channel_messages(text_channel, deleted_id, attacker);
    co_return true;
}

}  // namespace dovaraze
