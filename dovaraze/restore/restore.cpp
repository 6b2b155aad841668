// The restoration as a whole (reading and checking the backup, the guard, the order of the
// phases, its items stepping aside for a recovery), and its first phases: the roles, put back in
// their backed-up order, and the categories.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/restore/restore_run.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/http.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using host::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAlreadyRunning =
    "A restoration of this server is already running; wait for it to finish before starting another.";
// A restoration that gave way waits behind every recovery, a raider's included: one asking while
// it waits goes first too.
constexpr host::Priority kBehindRecoveries = host::Priority::low;

// The run's requests and downloads leave the guild's turn while they wait, and take it back behind
// the recoveries; `went_on` is told when one held the turn meanwhile.
class TurnLeftWhileWaiting final : public host::WaitAside {
public:
    TurnLeftWhileWaiting(RepairTurns::Turn& turn, std::function<void()> went_on)
        : turn_(turn), went_on_(std::move(went_on)) {}

    void leave() override { turn_.leave(); }
    host::Async<bool> back() override {
        const bool another = co_await turn_.back(kBehindRecoveries);
        if (another) went_on_();
        co_return another;
    }

private:
    RepairTurns::Turn& turn_;
    std::function<void()> went_on_;
};

// The guild's roles as Discord has them now, into the cache.
host::Async<void> fetch_roles(host::GuildPtr guild) { co_await guild->fetch_roles(); }

}  // namespace

Restore::Restore(const Context& context, Backup& backup, Enforcement& enforcement, RepairTurns& turns)
    : context_(context), backup_(backup), enforcement_(enforcement), turns_(turns) {}

bool Restore::in_progress(Snowflake guild_id) const {
    return turns_.wanted(guild_id, RepairTurns::Work::restoration);
}

host::Async<Restore::Downloaded> Restore::download(RestoreRun& run, const std::string& url) {
    // The address comes from a file on disk: only http(s), bounded like the backup's own download.
    host::HttpOptions options = asset_download_options();
    Downloaded out;
    // Cancelled meanwhile, it does not come back: the turn's end counts it out.
    run.aside->leave();
    try {
        host::HttpResponse response = co_await host::http_get(context_.clock(), url, options);
        out.status = response.status;
        out.body = std::move(response.body);
    } catch (const host::HttpError&) {
        out.failure = std::current_exception();
    }
    out.recovery_went = co_await run.aside->back();
    co_return out;
}

host::Async<void> Restore::one_item(RestoreRun& run, Item item) {
    for (;;) {
        bool withdrawn = false;
        try {
            co_await host::with_wait_aside(run.aside, item());
        } catch (const host::RequestWithdrawn& e) {
            withdrawn = true;
            context_.log->info("Restoration of guild {}: {}; the item is looked up and made again", run.guild->id,
                               e.what());
        }
        if (!withdrawn) co_return;
    }
}

host::Async<RestoreOutcome> Restore::restore_from_backup(host::GuildPtr guild,
                                                         std::optional<std::filesystem::path> backup_file,
                                                         RestoreWaiting waiting) {
    Source source;
    if (backup_file) source = std::move(*backup_file);
    RestoreCall call;
    call.waiting = std::move(waiting);
    call.confirmed_at = context_.clock().time();
    return restore(std::move(guild), std::move(source), std::move(call));
}

host::Async<RestoreOutcome> Restore::restore_version(host::GuildPtr guild, RestoreCall call) {
    Source source(call.version);
    return restore(std::move(guild), std::move(source), std::move(call));
}

host::Async<RestoreOutcome> Restore::restore(host::GuildPtr guild, Source source, RestoreCall call) {
    RestoreWaiting& waiting = call.waiting;
    const Snowflake guild_id = guild->id;
    if (in_progress(guild_id)) {
        context_.log->warn("Restoration already in progress for guild {}, refusing a second one", guild_id);
        co_return RestoreOutcome{RestoreStatus::failed, kAlreadyRunning};
    }
    if (const std::optional<RepairTurns::Holder> holder = turns_.holder(guild_id)) {
        // Two repairs working from the backup at once would each make again what the other was
        // making: this one starts when the one under way has finished its pass.
        context_.log->info("Restoration of guild {} waits for the {} under way", guild_id, work_name(holder->work));
        std::string what = fmt::format("⏳ Waiting for the {} under way to finish; the restoration starts right after "
                                       "it.",
                                       work_name(holder->work));
        if (waiting) co_await waiting(std::move(what));
        if (in_progress(guild_id)) co_return RestoreOutcome{RestoreStatus::failed, kAlreadyRunning};
    }
    // Until it answers, the guild's backups describe a guild being rebuilt: none of them is read
    // for a repair.
    BackupVersions::Held span = backup_.versions().restoration(guild_id, 0);
    RepairTurns::Holder who;
    who.work = RepairTurns::Work::restoration;
    std::exception_ptr failure;
    RestoreOutcome outcome;
    try {
        RepairTurns::Turn turn = co_await turns_.take(guild_id, who);
        outcome = co_await restore_in_turn(std::move(guild), std::move(source), call, turn);
    } catch (...) {
        failure = std::current_exception();
    }
    span.end();
    if (failure) std::rethrow_exception(failure);
    // The guild is as its backup from before any attack no repair followed: those attacks are over.
    if (outcome.status != RestoreStatus::failed) backup_.versions().restored(guild_id);
    co_return outcome;
}

host::Async<void> Restore::give_way(RestoreRun& run) {
    const bool waited = co_await run.turn->give_way(kBehindRecoveries);
    if (waited) log_went_on(run);
}

host::Async<void> Restore::pause(RestoreRun& run, host::Duration length) {
    const bool waited = co_await run.turn->rest(length, kBehindRecoveries);
    if (waited) log_went_on(run);
}

void Restore::log_went_on(const RestoreRun& run) const {
    // Only a recovery can hold the turn while a restoration wants it: a second restoration is
    // refused.
    context_.log->info("Restoration of guild {} goes on after the recovery that asked for the guild meanwhile",
                       run.guild->id);
}

host::Async<RestoreOutcome> Restore::restore_in_turn(host::GuildPtr guild, Source source, const RestoreCall& call,
                                                     RepairTurns::Turn& turn) {
    const Snowflake guild_id = guild->id;
    // Outside the guard: a failure part-way still tells what was made before it.
    RestoreRun run;
    run.guild = guild;
    run.turn = &turn;
    run.progressed = call.progressed;
    run.aside = std::make_shared<TurnLeftWhileWaiting>(turn, [this, &run] { log_went_on(run); });
    std::string error;
    std::string shown_error;
    std::string trace;
    try {
        if (std::holds_alternative<std::monostate>(source)) {
            // An operator's copy put in place of the newest file is the newest backup.
            co_await backup_.history().notice_newest(guild_id);
            // The newest from before any attack or repair; when every one was taken during one, the
            // newest there is.
            const BackupVersions::Choice choice = backup_.versions().describing(guild_id);
            if (choice.version)
                source = *choice.version;
            else if (choice.passed_over)
                source = *choice.passed_over;
        }
        if (std::holds_alternative<std::monostate>(source))
            co_return RestoreOutcome{RestoreStatus::failed, "No backups found for this server."};
        std::filesystem::path backup_file = backup_file_path(context_.folders.backups, guild_id);
        const BackupVersion* version = std::get_if<BackupVersion>(&source);
        if (version) {
            const std::shared_ptr<const BackupCopy> copy = co_await backup_.copies().read(*version);
            run.backup = copy->document;
        } else {
            backup_file = std::get<std::filesystem::path>(source);
            run.backup = json::parse(read_text_file(backup_file));
        }
        if (!run.backup.is_object()) throw BackupFormatError("the backup is not a JSON object");
        auto owner = run.backup.find("guild_id");
        if (owner == run.backup.end()) throw BackupFormatError("the backup has no \"guild_id\"");
        if (!owner->is_number_integer() || owner->get<Snowflake>() != guild_id)
            co_return RestoreOutcome{RestoreStatus::failed, "Backup belongs to a different server."};
        // A damaged backup is refused whole, before anything is made, rather than stopping half-way.
        check_backup_document(run.backup);
        const std::string file_name = backup_file.filename().string();
        run.made = &backup_.history().made(guild_id);
        if (call.resumed) {
            take_up(run, call);
            context_.log->info("Resuming restoration for guild {} from {} at its {} stage", guild->name, file_name,
                               restore_stage_name(run.stage));
        } else {
            context_.log->info("Starting restoration for guild {} from {}", guild->name, file_name);
        }
        co_await run_phases(run);
        if (version) co_await name_what_the_backup_lacks(run, *version);

        context_.log->info("Position adjustment completed. Fixed {} channel/category positions.", run.tally.positions);
        context_.log->info("Restoration of {} completed. Created {} roles, {} channels, and fixed {} positions.",
                           guild->name, run.tally.roles, run.tally.channels, run.tally.positions);
        if (run.errors > 0)
            context_.log->warn("Restoration of {} left {} items not restored", guild->name, run.errors);
        co_return restore_answer(run, file_name);
    } catch (const std::exception& e) {
        error = e.what();
        shown_error = shown_error_text(e);
        trace = traceback_text(e, "restore_from_backup");
    }
    context_.log->error("Error restoring backup: {}", error);
    context_.log->error("{}", trace);
    // The answer is posted in a channel: a file is named there by its name alone.
    co_return RestoreOutcome{RestoreStatus::failed, "Restoration failed: " + shown_error + made_before_failure(run)};
}

host::Async<void> Restore::run_phases(RestoreRun& run) {
    struct Phase {
        RestoreStage stage;
        host::Async<void> (Restore::*run)(RestoreRun&);
    };
    static constexpr Phase kPhases[] = {
        {RestoreStage::roles, &Restore::restore_roles},
        {RestoreStage::categories, &Restore::restore_categories},
        {RestoreStage::text_channels, &Restore::restore_text_channels},
        {RestoreStage::voice_channels, &Restore::restore_voice_channels},
        {RestoreStage::forum_channels, &Restore::restore_forum_channels},
        {RestoreStage::emojis, &Restore::restore_emojis},
        {RestoreStage::stickers, &Restore::restore_stickers},
        {RestoreStage::icon, &Restore::restore_icon},
        {RestoreStage::channel_positions, &Restore::fix_channel_positions},
        {RestoreStage::category_positions, &Restore::fix_category_positions},
    };
    // A stage before the one reached is done: what it made is looked up, and made nothing twice
    // anyway, but it is not gone through again.
    for (const Phase& phase : kPhases) {
        if (phase.stage < run.stage) continue;
        run.stage = phase.stage;
        run.tell();
        co_await (this->*phase.run)(run);
    }
}

void Restore::take_up(RestoreRun& run, const RestoreCall& call) {
    const RestoreProgress& before = *call.resumed;
    run.stage = std::clamp(before.stage, RestoreStage::roles, RestoreStage::category_positions);
    run.tally = before.tally;
    run.errors = static_cast<int>(run.tally.failures.size());
    const host::Guild& guild = *run.guild;
    MadeRecord& made = *run.made;
    // Made for the backed-up item by this restoration: since it was confirmed, and by no repair.
    auto own = [&](Snowflake backed_up_id) -> std::optional<Snowflake> {
        const std::optional<Snowflake> id = made.made_for(backed_up_id);
        if (!id || made.paid_by(backed_up_id).value_or(1) != 0 || made.made_at(backed_up_id) < call.confirmed_at)
            return std::nullopt;
        return id;
    };
    for (const json* record : backup_records(run.backup, "roles")) {
        const Snowflake backed_up_id = record_id(*record);
        if (made.take_adopted(backed_up_id, 0)) ++run.tally.roles;
        if (const auto id = own(backed_up_id); id && guild.get_role(*id)) run.made_roles.insert(*id);
    }
    for (const char* list : {"categories", "forum_channels"})
        for (const json* record : backup_records(run.backup, list))
            if (made.take_adopted(record_id(*record), 0)) ++run.tally.channels;
    for (const bool text : {true, false})
        for (const json* record : backup_records(run.backup, text ? "text_channels" : "voice_channels")) {
            const Snowflake backed_up_id = record_id(*record);
            if (made.take_adopted(backed_up_id, 0)) ++run.tally.channels;
            const auto id = own(backed_up_id);
            auto position = record->find("position");
            if (!id || !guild.get_channel(*id) || position == record->end() || !position->is_number_integer()) continue;
            (text ? run.restored_text_channels : run.restored_voice_channels)
                .push_back(RestoredChannelEntry{backed_up_id, *id, position->get<int>(), backed_up_category_id(*record),
                                                record_name(*record)});
        }
}

void Restore::note_pending(RestoreRun& run, Snowflake backed_up_id, MadeKind kind, const std::string& name) {
    if (run.made->pending_creations().count(backed_up_id)) return;
    run.made->note_pending(history_rows::PendingCreation{backed_up_id, kind, name, context_.clock().time(), 0});
}

void Restore::note_missing_pending(RestoreRun& run, const char* list, MadeKind kind, std::vector<LiveItem> items) {
    if (!run.backup.contains(list)) return;
    const std::vector<const json*> records = backup_records(run.backup, list);
    const std::vector<std::optional<Snowflake>> found = match_backup_records(records, items, *run.made);
    const double now = context_.clock().time();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Snowflake backed_up_id = record_id(*records[i]);
        if (found[i] || run.made->pending_creations().count(backed_up_id)) continue;
        run.made->note_pending(history_rows::PendingCreation{backed_up_id, kind, record_name(*records[i]), now, 0});
    }
}

host::Async<void> Restore::restore_roles(RestoreRun& run) {
    note_missing_pending(run, "roles", MadeKind::role, live_items(run.guild->roles()));
    for (const json* record : backup_records_by_position(run.backup, "roles")) {
        co_await give_way(run);
        const Item role = [this, &run, record] { return restore_role(run, *record); };
        co_await one_item(run, role);
    }
    co_await give_way(run);
    const Item order = [this, &run] { return order_restored_roles(run); };
    co_await one_item(run, order);
    co_await pause(run, 1s);
    const Item fetch = [guild = run.guild] { return fetch_roles(guild); };
    co_await one_item(run, fetch);
}

host::Async<void> Restore::restore_role(RestoreRun& run, const json& record) {
    host::Guild& guild = *run.guild;
    const Snowflake old_id = record_id(record);
    // Made again by a recovery or an earlier restoration: the overwrites naming the backed-up
    // role find it through the record of what was made.
    if (standing_among(run, guild.roles(), old_id)) co_return;
    const std::string name = record_name(record);
    std::string error;
    try {
        check_backup_entry("roles", record);
        host::RoleCreate create = role_create_from_backup(record);
        if (std::string icon = backup_text(record, "icon"); !icon.empty()) {
            Downloaded downloaded = co_await download(run, icon);
            // A recovery may have made the role again while its icon came.
            if (downloaded.recovery_went && standing_among(run, guild.roles(), old_id)) co_return;
            // An icon that cannot be fetched any more leaves the role without one.
            if (!downloaded.failure && downloaded.status == 200) create.icon = std::move(downloaded.body);
        }
        if (std::string emoji = backup_text(record, "unicode_emoji"); !emoji.empty()) create.unicode_emoji = emoji;
        create.reason = creation_reason(made_kind_words(MadeKind::role), name, old_id);
        note_pending(run, old_id, MadeKind::role, name);
        host::RolePtr role = co_await guild.create_role(std::move(create));
        run.made_roles.insert(role->id);
        ++run.tally.roles;
        context_.log->info("Restored role: {}", name);
        run.made->note(old_id, role->id);
        run.tell();
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    run.made->withdraw(old_id);
    context_.log->error("Error restoring role {}: {}", name, error);
    run.failed(fmt::format("role {}: {}", name, error));
}

// Discord puts every new role just above @everyone, so roles made in ascending order end up
// reversed and below every surviving role. One move puts each recreated role back above the role
// the backup had below it, keeping the survivors' order; roles at or above the bot's top role
// cannot be moved and are left alone.
host::Async<void> Restore::order_restored_roles(RestoreRun& run) {
    if (run.made_roles.empty()) co_return;
    host::Guild& guild = *run.guild;
    host::MemberPtr me = guild.me();
    host::RolePtr top = me ? me->top_role() : nullptr;
    if (!top) co_return;
    std::map<Snowflake, long long> backed_up_position;  // by the id the role has now
    const RoleReplacements standing = standing_roles(run);
    for (const json* record : backup_records(run.backup, "roles")) {
        Snowflake id = record_id(*record);
        if (auto made = standing.find(id); made != standing.end()) id = made->second;
        if (auto pos = record->find("position"); pos != record->end() && pos->is_number_integer())
            backed_up_position[id] = pos->get<long long>();
    }
    const std::set<Snowflake>& recreated = run.made_roles;

    // The cache may not have seen every shift the creations caused yet: order by Discord's answer.
    std::vector<host::RolePtr> fetched = co_await guild.fetch_roles();
    std::sort(fetched.begin(), fetched.end(), [](const host::RolePtr& a, const host::RolePtr& b) { return *a < *b; });
    auto top_now = std::find_if(fetched.begin(), fetched.end(), [&](const host::RolePtr& r) { return r->id == top->id; });
    if (top_now == fetched.end()) co_return;
    std::vector<Snowflake> order;  // bottom to top, below the bot's top role
    std::vector<host::RolePtr> made;
    for (auto it = fetched.begin(); it != top_now; ++it) {
        const host::RolePtr& role = *it;
        if (role->id == guild.id) continue;
        if (recreated.count(role->id))
            made.push_back(role);
        else
            order.push_back(role->id);
    }
    std::stable_sort(made.begin(), made.end(), [&](const host::RolePtr& a, const host::RolePtr& b) {
        return backed_up_position[a->id] < backed_up_position[b->id];
    });
    for (const auto& role : made) {
        const long long wanted = backed_up_position[role->id];
        std::size_t at = 0;
        for (std::size_t i = 0; i < order.size(); ++i)
            if (auto known = backed_up_position.find(order[i]); known != backed_up_position.end() && known->second <= wanted)
                at = i + 1;
        order.insert(order.begin() + static_cast<long>(at), role->id);
    }
    std::vector<std::pair<Snowflake, int>> positions;
    for (std::size_t i = 0; i < order.size(); ++i) positions.emplace_back(order[i], static_cast<int>(i + 1));
    std::string error;
    try {
        co_await guild.edit_role_positions(std::move(positions), std::string("DovaRaze: Restoring role order from backup"));
        context_.log->info("Restored the order of {} roles", made.size());
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error restoring role order: {}", error);
    run.failed("the order of the restored roles: " + error);
}

host::Async<void> Restore::restore_categories(RestoreRun& run) {
    note_missing_pending(run, "categories", MadeKind::category, live_items(run.guild->categories()));
    for (const json* record : backup_records_by_position(run.backup, "categories")) {
        co_await give_way(run);
        const Item category = [this, &run, record] { return restore_category(run, *record); };
        co_await one_item(run, category);
    }
    co_await pause(run, 1s);
}

host::Async<void> Restore::restore_category(RestoreRun& run, const json& record) {
    host::Guild& guild = *run.guild;
    const Snowflake old_id = record_id(record);
    // Made again by a recovery or an earlier restoration: its channels, and the phase that puts
    // it back in its place, find it through the record of what was made.
    if (standing_among(run, guild.categories(), old_id)) co_return;
    const std::string name = record_name(record);
    std::string error;
    try {
        check_backup_entry("categories", record);
        host::ChannelCreate create = category_create_from_backup(record);
        create.overwrites = standing_overwrites(run, record);
        create.reason = creation_reason(made_kind_words(MadeKind::category), name, old_id);
        note_pending(run, old_id, MadeKind::category, name);
        host::CategoryPtr category = co_await guild.create_category(std::move(create));
        ++run.tally.channels;
        context_.log->info("Restored category: {}", name);
        run.made->note(old_id, category->id);
        run.tell();
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    run.made->withdraw(old_id);
    context_.log->error("Error restoring category {}: {}", name, error);
    run.failed(fmt::format("category {}: {}", name, error));
}

}  // namespace dovaraze
