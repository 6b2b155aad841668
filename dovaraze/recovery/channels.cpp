// The second phase of a recovery: the channels and categories the attacker deleted are made
// again from the backup (unless something made them again already), with their settings, parents
// and overwrites, and each text channel gets its last messages back.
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

enum class Kind { text, voice, category };

struct KindTexts {
    const char* list;
    const char* name_skip;      // then the name and kNameSkipEnd
    std::string_view restored;  // action text
    std::string_view failed;    // failure text
    const char* recovered;      // info record
    const char* error;          // error record, then the name, ": " and the error
};

constexpr const char* kNameSkipEnd = "' already exists by name, skipping restoration";

const KindTexts& texts(Kind kind) {
    static const KindTexts text{"text_channels",
                                "DovaRaze: Channel '",
                                rt::kRestoredTextChannel,
                                rt::kFailedTextChannel,
                                "DovaRaze: Recovered deleted text channel: ",
                                "Error recovering text channel "};
    static const KindTexts voice{"voice_channels",
                                 "DovaRaze: Voice channel '",
                                 rt::kRestoredVoiceChannel,
                                 rt::kFailedVoiceChannel,
                                 "DovaRaze: Recovered deleted voice channel: ",
                                 "Error recovering voice channel "};
    static const KindTexts category{"categories",
                                    "DovaRaze: Category '",
                                    rt::kRestoredCategory,
                                    rt::kFailedCategory,
                                    "DovaRaze: Recovered deleted category: ",
                                    "Error recovering category "};
    return kind == Kind::text ? text : kind == Kind::voice ? voice : category;
}

Kind kind_of(const host::GuildChannel& channel) {
    if (dynamic_cast<const host::CategoryChannel*>(&channel)) return Kind::category;
    if (dynamic_cast<const host::VoiceChannel*>(&channel)) return Kind::voice;
    return Kind::text;
}

// A deletion of the attacker's to undo: the id they deleted, and what the backup holds of it (the
// item itself, or the one it was made again for).
struct Match {
    Snowflake deleted_id;
    Snowflake backed_up_id;
    Kind kind;
    const json* record;
};

}  // namespace

host::Async<void> RecoveryPhases::move_stranded_into(RecoveryRun& run, Snowflake backed_up_id,
                                                     host::ChannelPtr category) {
    host::Guild& guild = *run.guild;
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };
    for (const char* list : {"text_channels", "voice_channels", "forum_channels"})
        for (const json* record : backup_records(run.backup, list)) {
            auto parent = record->find("category_id");
            if (parent == record->end() || !parent->is_number_integer() || parent->get<Snowflake>() != backed_up_id)
                continue;
            // The channel itself, or the one made again in its place by any pass.
            const std::optional<Snowflake> standing = run.made->standing(record_id(*record), there);
            host::ChannelPtr channel = standing ? run.pass.current_channels.at(*standing) : nullptr;
            if (!channel) continue;
            // At the top level, or in a category that is gone: the deleted one (a channel made
            // again before its deletion was seen, whatever the cache last heard of it) or one made
            // again for it that went too. One the attacker (or anyone) put in another category
            // since stays there.
            const std::optional<Snowflake> now_in = channel->category_id();
            if (now_in && (*now_in == category->id || there(*now_in))) continue;
            bool refused = false;
            std::string error;
            try {
                host::ChannelEdit edit;
                edit.category = std::optional<Snowflake>(category->id);
                edit.reason = "DovaRaze: Moving a channel back into its recreated category";
                co_await channel->edit(std::move(edit));
                run.recovery_actions.push_back(rt::text(rt::kMovedIntoCategory, channel->name));
                context_.log->info("DovaRaze: Moved channel {} back into recreated category {}", channel->name,
                                   category->name);
                continue;
            } catch (const host::Forbidden& e) {
                refused = true;
                error = e.what();
            } catch (const std::exception& e) {
                error = e.what();
            }
            context_.log->error("Error moving channel {} back into category {}: {}", channel->name, category->name,
                                error);
            run.recovery_actions.push_back(rt::failed(rt::kFailedMoveIntoCategory, channel->name, refused));
        }
}

host::Async<void> RecoveryPhases::recreate_deleted_channels(RecoveryRun& run) {
    host::Guild& guild = *run.guild;
    // Names are compared within a kind: a category "General" does not stand in for the text
    // channel "general" that sat in it, nor a text channel for a voice channel of the same name.
    std::map<std::pair<Kind, std::string>, host::ChannelPtr> current_channel_names;
    for (const auto& channel : guild.channels())
        current_channel_names[{kind_of(*channel), host::unicode_lower(channel->name)}] = channel;
    auto there = [&run](Snowflake id) { return run.pass.current_channels.count(id) > 0; };

    // Each deleted id is looked for among the text channels, then the voice channels, then the
    // categories: as itself, or, for a channel made again that the attacker deleted in turn, as the
    // one it was made again for. Categories are made first, so the channels that were in them go
    // back inside.
    std::vector<Match> matches;
    for (Snowflake channel_id : run.pass.deleted_channel_ids) {
        if (there(channel_id)) {
            context_.log->info("DovaRaze: Channel {} already exists by ID, skipping restoration", channel_id);
            continue;
        }
        const std::optional<Snowflake> backed_up_id = run.made->backed_up_id(channel_id);
        if (!backed_up_id) continue;
        for (Kind kind : {Kind::text, Kind::voice, Kind::category})
            if (const json* record = find_backup_record(run.backup, texts(kind).list, *backed_up_id)) {
                matches.push_back(Match{channel_id, *backed_up_id, kind, record});
                break;
            }
    }
    std::stable_partition(matches.begin(), matches.end(), [](const Match& m) { return m.kind == Kind::category; });

    for (const Match& match : matches) {
        // Looked up as it is about to be made: an earlier item of this pass, or another run in
        // an earlier turn, may have made it again.
        if (const std::optional<Snowflake> standing = run.made->standing(match.backed_up_id, there)) {
            context_.log->info("DovaRaze: Channel {} was already made again as {}, skipping restoration",
                               match.deleted_id, *standing);
            continue;
        }
        const KindTexts& kind_texts = texts(match.kind);
        const json& record = *match.record;
        const std::string name = record_name(record);
        const std::pair<Kind, std::string> folded{match.kind, host::unicode_lower(name)};
        if (current_channel_names.count(folded)) {
            context_.log->info("{}{}{}", kind_texts.name_skip, name, kNameSkipEnd);
            continue;
        }

        bool refused = false;
        std::string error;
        try {
            host::ChannelCreate create;
            if (match.kind == Kind::text)
                create = text_channel_create_from_backup(record);
            else if (match.kind == Kind::voice)
                create = voice_channel_create_from_backup(record, guild.bitrate_limit());
            else
                create = category_create_from_backup(record);
            create.overwrites = overwrites_from_backup(guild, record, &run.made->items());

            if (match.kind != Kind::category) {
                // The parent: one made again under the recorded id (by this run or an earlier
                // one), else the category of the recorded name, else whatever still has the
                // recorded id.
                host::CategoryPtr category;
                std::optional<Snowflake> category_id;
                if (auto id = record.find("category_id"); id != record.end() && id->is_number_integer())
                    category_id = id->get<Snowflake>();
                if (category_id)
                    if (const std::optional<Snowflake> made = run.made->made_for(*category_id))
                        category = std::dynamic_pointer_cast<host::CategoryChannel>(guild.get_channel(*made));
                auto category_name = record.find("category_name");
                if (!category && category_name != record.end() && category_name->is_string() &&
                    !category_name->get<std::string>().empty()) {
                    const std::string wanted = category_name->get<std::string>();
                    for (const auto& candidate : guild.categories())
                        if (candidate->name == wanted) {
                            category = candidate;
                            break;
                        }
                    if (!category)
                        context_.log->warn("Category '{}' not found by name for recovery of {}channel {}", wanted,
                                           match.kind == Kind::voice ? "voice " : "", name);
                }
                if (!category && category_id && *category_id != 0)
                    category = std::dynamic_pointer_cast<host::CategoryChannel>(guild.get_channel(*category_id));
                if (category) create.category = std::optional<Snowflake>(category->id);
            }

            host::ChannelPtr restored;
            if (match.kind == Kind::text)
                restored = co_await guild.create_text_channel(std::move(create));
            else if (match.kind == Kind::voice)
                restored = co_await guild.create_voice_channel(std::move(create));
            else
                restored = co_await guild.create_category(std::move(create));

            run.pass.current_channels[restored->id] = restored;
            current_channel_names[folded] = restored;
            co_await run.made->note(match.backed_up_id, restored->id);
            run.recovery_actions.push_back(rt::text(kind_texts.restored, name));
            context_.log->info("{}{}", kind_texts.recovered, name);
            co_await enforcement_.follow_log_channel(run.guild, match.deleted_id, restored->id);
            if (match.kind == Kind::category) co_await move_stranded_into(run, match.backed_up_id, restored);
            if (auto text_channel = std::dynamic_pointer_cast<host::TextChannel>(restored);
                text_channel && match.kind == Kind::text)
                co_await backup_.message_cache().restore_channel_messages(text_channel, match.deleted_id,
                                                                          run.member->id);
            continue;
        } catch (const host::Forbidden& e) {
            refused = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("{}{}: {}", kind_texts.error, name, error);
        run.recovery_actions.push_back(rt::failed(kind_texts.failed, name, refused));
    }
}

}  // namespace dovaraze
