#include "dovaraze/cog/dovaraze.hpp"

#include "dovaraze/cog/pruning.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/recovery/legacy_debt_rows.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

// The description the class gives the host.
constexpr const char* kDescription =
    "Enhanced DovaRaze system with Redis caching, compressed backups, and intelligent recovery";

Logger extension_log(host::Bot& bot, const Settings& settings) {
    return settings.log ? settings.log : bot.logger(kLoggerName);
}

std::optional<Snowflake> bot_user_id(host::Bot& bot) {
    auto user = bot.user();
    if (!user || user->id == 0) return std::nullopt;
    return user->id;
}

}  // namespace

DovaRaze::DovaRaze(host::Bot& bot, Settings settings)
    : host::Cog("DovaRaze", kDescription),
      tasks_(bot.executor(), extension_log(bot, settings)),
      folder_lock_(FolderLock::take(settings.data_folder, extension_log(bot, settings))),
      context_{bot, extension_log(bot, settings),
               DataFolders::create(settings.data_folder, extension_log(bot, settings)), bot_user_id(bot), &tasks_},
      configs_(context_.folders.config, context_.log, &bot.clock()),
      quarantine_(context_.folders.config, context_.log, &bot.clock()),
      repair_turns_(bot.clock(), bot.executor()),
      redis_cache_(bot.clock(), context_.log),
      rate_limiter_(bot.clock(), 45, 1),
      enforcement_(context_, configs_, quarantine_, repair_turns_),
      settings_gate_(context_, configs_, enforcement_),
      attribution_(context_, enforcement_),
      history_(context_, context_.folders.root),
      backup_(context_, configs_, rate_limiter_, redis_cache_, history_),
      recovery_(context_, configs_, enforcement_, attribution_, backup_, rate_limiter_, repair_turns_),
      detection_(context_, configs_, attribution_, enforcement_),
      revert_(context_, configs_, attribution_, enforcement_, backup_),
      restore_(context_, backup_, enforcement_, repair_turns_),
      restorations_(context_, configs_, backup_, restore_, recovery_.unanswered()),
      messages_(context_, configs_, enforcement_, recovery_, backup_.message_cache()),
      views_(context_, configs_, backup_, settings_gate_),
      commands_(context_, configs_, quarantine_, enforcement_, backup_, views_, settings_gate_),
      backup_servers_(bot, tasks_, "backup_servers", std::chrono::hours{1}, [this] { return backup_.backup_servers(); }),
      clear_old_actions_(bot, tasks_, "clear_old_actions", std::chrono::hours{6},
                         [this] { return clear_old_actions_run(); }),
      save_configs_(bot, tasks_, "save_configs", std::chrono::minutes{10}, [this] { return save_configs_run(); }) {
    for (host::TaskLoop* loop : {&save_configs_, &clear_old_actions_, &backup_servers_})
        loop->before_loop([this] { return before_tasks(); });
    commands_.set_restorer(&restore_);
    commands_.set_restorations(&restorations_);
    commands_.set_protection_on([this](host::GuildPtr guild) { protection_turned_on(std::move(guild)); });
    views_.set_protection_on([this](host::GuildPtr guild) { protection_turned_on(std::move(guild)); });
    detection_.set_missed_changes([this](host::GuildPtr guild, std::vector<AuditEntryPtr> entries) {
        return revert_.count_missed(std::move(guild), std::move(entries));
    });
    auto recovery_call = [](const Enforcement::PunishmentOutcome& outcome) {
        RecoveryCall call;
        call.kind = outcome.kind;
        call.caught_at = outcome.began;
        call.unpunished = !outcome.punished;
        call.reported_since = outcome.found_since;
        return call;
    };
    enforcement_.set_recovery(
        [this, recovery_call](host::GuildPtr guild, host::AccountPtr attacker, Enforcement::PunishmentOutcome outcome) {
            return host::with_priority(kRepairing, recovery_.after_punishment(std::move(guild), std::move(attacker),
                                                                              recovery_call(outcome)));
        });
    enforcement_.set_late_action([this, recovery_call](Snowflake guild_id, Snowflake user_id,
                                                       std::string_view action_type,
                                                       Enforcement::PunishmentOutcome punishment,
                                                       Enforcement::CountedEntry entry) {
        recovery_.after_late_action(guild_id, user_id, action_type, recovery_call(punishment), entry.id, entry.at);
    });
    enforcement_.set_unrepaired([this](const host::Guild& guild, Snowflake user_id, Enforcement::PunishmentOutcome) {
        recovery_.unrepaired(guild, user_id);
    });
    recovery_.set_catch_up([this](host::GuildPtr guild, double since, std::set<Snowflake> left_alone,
                                  std::optional<double> kept_until) {
        return detection_.catch_up(std::move(guild), since, std::move(left_alone), kept_until);
    });
    attribution_.set_charged([this](const host::Guild& guild, Snowflake actor_id, const host::AuditLogEntry& entry) {
        recovery_.on_charged(guild, actor_id, entry);
    });
    // A live lookup takes the entries of a gap whose events come late, judged by their own moment.
    // An entry pushed late is such a gap.
    attribution_.set_unseen_since([this](Snowflake guild_id) { return detection_.last_seen().late_since(guild_id); });
    attribution_.set_late_entry([this](const host::AuditLogEntry& entry) { detection_.on_late_entry(entry); });
    // What is counted is kept across a stop: nothing counted before it is counted again, and the
    // limits' windows go on. So is what is about to be punished, with the count that called for it.
    enforcement_.set_keeper(punishment_keeper());
    // How far the watch of each guild had reached goes with the run's beat; a gap's look-back
    // counts nothing the history says was counted.
    history_.set_seen_moments([this](bool last) { return detection_.last_seen().to_write(last); });
    detection_.set_counted_since(
        [this](Snowflake guild_id, double since) { return history_.counted_since(guild_id, since); });

    bind_listeners();
    auto& root = group("dovaraze", &commands_, &Commands::dovaraze, "Main command group for DovaRaze system");
    root.check(administrator_check());
    commands_.declare(root);

    // Nothing writes yet: whatever temporary files a crash left are stale (or another live
    // process's, which stay).
    remove_stale_temporaries(context_.folders.config, context_.log);
    remove_stale_temporaries(context_.folders.backups, context_.log);
    configs_.load_all_configs();
    quarantine_.load_quarantined_users();
    if (const auto& app_id = context_.app_id) {
        for (auto& [guild_id, config] : configs_.guild_configs()) {
            if (std::find(config.whitelist.begin(), config.whitelist.end(), *app_id) != config.whitelist.end())
                continue;
            config.whitelist.push_back(*app_id);
            context_.log->info("Added bot to whitelist for guild {}", guild_id);
        }
    }
    context_.log->info("Enhanced DovaRaze system initialized - waiting for cog load...");
}

DovaRaze::~DovaRaze() = default;

void DovaRaze::bind_listeners() {
    listen("audit_log_entry_create", &attribution_, &Attribution::on_audit_log_entry_create);
    listen("message", &messages_, &MessageProtection::on_message);
    listen("guild_channel_create", &detection_, &Detection::on_guild_channel_create);
    listen("guild_channel_delete", &detection_, &Detection::on_guild_channel_delete);
    listen("guild_channel_delete", &recovery_.shown_deletions(), &ShownDeletions::on_guild_channel_delete);
    listen("guild_channel_delete", &recovery_, &Recovery::on_guild_channel_delete);
    listen("guild_role_create", &detection_, &Detection::on_guild_role_create);
    listen("guild_role_delete", &detection_, &Detection::on_guild_role_delete);
    listen("guild_role_delete", &recovery_.shown_deletions(), &ShownDeletions::on_guild_role_delete);
    listen("guild_role_delete", &recovery_, &Recovery::on_guild_role_delete);
    listen("member_ban", &detection_, &Detection::on_member_ban);
    listen("member_remove", &detection_, &Detection::on_member_remove);
    listen("member_join", &detection_, &Detection::on_member_join);
    listen("webhooks_update", &detection_, &Detection::on_webhooks_update);
    listen("guild_role_update", &revert_, &Revert::on_guild_role_update);
    listen("guild_channel_update", &revert_, &Revert::on_guild_channel_update);
    listen("guild_integrations_update", &detection_, &Detection::on_guild_integrations_update);
    listen("guild_update", &revert_, &Revert::on_guild_update);
    listen("member_update", &revert_, &Revert::on_member_update);
    listen("invite_create", &detection_, &Detection::on_invite_create);
    listen("guild_resync", &detection_, &Detection::on_guild_resync);
    listen("guild_resumed", &detection_, &Detection::on_guild_resumed);
    listen("command_error", &settings_gate_, &SettingsGate::on_command_error);
}

namespace {

history_rows::PendingPunishment pending_punishment_row(const Enforcement::PendingPunishment& pending,
                                                       std::optional<double> ended_at) {
    return history_rows::PendingPunishment{pending.guild_id, pending.user_id, pending.at,
                                           pending.kind == AttackerKind::nuker, ended_at};
}

}  // namespace

Enforcement::Keeper DovaRaze::punishment_keeper() {
    Enforcement::Keeper keeper;
    keeper.counted = [this](Snowflake guild_id, Snowflake user_id, const std::string& action_type,
                            std::optional<Enforcement::CountedEntry> entry,
                            std::optional<Enforcement::PendingPunishment> pending) {
        std::optional<history_rows::Counted> counted;
        if (entry) counted = history_rows::Counted{guild_id, entry->id, action_type, user_id, entry->at};
        if (pending)
            history_.note_counted(counted, pending_punishment_row(*pending, std::nullopt));
        else if (counted)
            history_.note_counted(guild_id, entry->id, action_type, user_id, entry->at);
    };
    keeper.pending = [this](const Enforcement::PendingPunishment& pending, std::optional<double> ended_at) {
        history_.note_pending_punishment(pending_punishment_row(pending, ended_at));
    };
    return keeper;
}

void DovaRaze::pending_acts_read() {
    history_rows::PendingActs pending_acts = history_.take_pending_acts();
    std::vector<Enforcement::PendingPunishment> open;
    for (const history_rows::PendingPunishment& row : pending_acts.punishments)
        if (!row.done_at)
            open.push_back(Enforcement::PendingPunishment{row.guild_id, row.actor,
                                               row.nuker ? AttackerKind::nuker : AttackerKind::raider, row.at});
    enforcement_.adopt_pending_punishments(std::move(open));
    recovery_.reports_read(std::move(pending_acts.reports));
}

host::Async<void> DovaRaze::cog_load() {
    // Each task the protection starts keeps it until the task is gone.
    tasks_.hold(weak_from_this());
    // Read whole, off the loop, before the listeners are bound: no event is handled before what the
    // bot remembers of its guilds is in.
    co_await history_.open(&legacy_debt_rows);
    co_await recovery_.history_read();
    pending_acts_read();
    detection_.last_seen().load(history_.seen_before(), history_.protected_before());
    for (const history_rows::Counted& counted : history_.take_counted()) {
        enforcement_.restore_count(counted.guild_id, counted.actor, counted.action_type, counted.at);
        attribution_.counted_before_the_start(counted.guild_id, counted.entry_id);
    }
    // A hold of the loop (the process stopped, the machine suspended) is a gap in every guild.
    context_.start(detection_.watch_the_loop(), "watching the loop for holds");
    context_.log->info("DovaRaze cog loaded - waiting for bot to be ready...");
    // Loaded into a bot that is ready already (a reload): what the guilds were owed goes on now.
    if (context_.bot.is_ready()) {
        context_.start(resume_after_stop(), "resuming what the guilds are owed");
        carry_out_pending_punishments();
    }
    co_return;
}

host::Async<void> DovaRaze::resume_after_stop() {
    if (resuming_) co_return;
    resuming_ = true;
    co_await recovery_.resume_owed();
    co_await restorations_.resume_cut();
}

host::Async<void> DovaRaze::start_dovaraze_tasks() {
    context_.log->info("Starting DovaRaze task loops from on_ready...");
    // The guilds are in: what they were owed when the bot stopped goes on.
    context_.start(resume_after_stop(), "resuming what the guilds are owed");
    carry_out_pending_punishments();
    try {
        if (!backup_servers_.is_running()) {
            backup_servers_.start();
            context_.log->info("Backup servers task started");
        }
        if (!clear_old_actions_.is_running()) {
            clear_old_actions_.start();
            context_.log->info("Clear old actions task started");
        }
        if (!save_configs_.is_running()) {
            save_configs_.start();
            context_.log->info("Save configs task started");
        }
        context_.log->info("All DovaRaze task loops started successfully");
    } catch (const std::exception& e) {
        context_.log->error("Failed to start DovaRaze task loops: {}", e.what());
    }
    co_return;
}

void DovaRaze::protection_turned_on(host::GuildPtr guild) {
    const double now = context_.clock().time();
    detection_.last_seen().protected_from(guild->id, now);
    history_.note_protected(guild->id, now);
    // What a guild was owed from before the start goes on once its protection is turned on.
    recovery_.protection_on(std::move(guild));
}

void DovaRaze::carry_out_pending_punishments() {
    context_.start(enforcement_.carry_out_pending_punishments(),
                   "carrying out the punishments intended before the stop");
}

host::Async<void> DovaRaze::before_tasks() { co_await context_.bot.wait_until_ready(); }

host::Async<void> DovaRaze::cog_unload() {
    // Nothing is counted or punished from here on (a lookup still waiting for its entry would
    // act after the stop): the next start reads the audit log back instead.
    enforcement_.stop();
    recovery_.stopping();
    // An owner's restoration ends here, where it is: nothing of it acts after the unload, its record
    // stays open, and the next start goes on with it.
    co_await restorations_.stop();
    // A run under way may be waiting on a file write that cannot be cut short: the cog stays until
    // it is done, and the last save below lands after it.
    backup_servers_.cancel();
    clear_old_actions_.cancel();
    save_configs_.cancel();
    co_await backup_servers_.stop();
    co_await clear_old_actions_.stop();
    co_await save_configs_.stop();
    // Whatever else the protection started ends here, before what it noted is written for the
    // last time: a repair, a backup, a clean-up or a retry cut here is taken up again by the next
    // start, and none of them acts once the unload is over.
    co_await tasks_.end();
    attribution_.stop();
    co_await backup_.message_cache().remove_left_behind();
    // The runs end first: what they hold open (the attacks' spans) is written with the history's last.
    co_await recovery_.stop();
    co_await history_.close();
    co_await configs_.save_all_configs();
    // The next bot on this folder (this process's own, at a reload) may take it from here.
    folder_lock_.release();
}

host::Async<void> DovaRaze::save_configs_run() {
    // Guilds added while a save waits are saved by the next run.
    co_await configs_.save_changed_configs();
    co_await quarantine_.save_changed_quarantined_users();
}

host::Async<void> DovaRaze::clear_old_actions_run() {
    prune_action_history(enforcement_.recent_actions(), messages_.recent_message_contents(), context_.clock().time());
    messages_.prune(context_.clock().time());
    co_return;
}

}  // namespace dovaraze
