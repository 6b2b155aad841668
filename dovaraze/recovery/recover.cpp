// The recovery run: one per guild at a time, from the guild's backup, over the attacker's audit
// entries of the last ten minutes; its phases in a fixed order, then the report.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace dovaraze {

namespace {

constexpr std::chrono::minutes kWindow{10};

// The name the target still carries (a channel, role or user the cache knows), or none.
std::optional<std::string> name_of(const host::ObjectPtr& target) {
    if (auto channel = std::dynamic_pointer_cast<host::GuildChannel>(target)) return channel->name;
    if (auto role = std::dynamic_pointer_cast<host::Role>(target)) return role->name;
    if (auto user = std::dynamic_pointer_cast<host::User>(target)) return user->name;
    return std::nullopt;
}

}  // namespace

Recovery::Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Backup& backup,
                   RateLimiter& rate_limiter)
    : context_(context), configs_(configs), enforcement_(enforcement), backup_(backup), rate_limiter_(rate_limiter) {}

bool Recovery::in_progress(Snowflake guild_id) const {
    const bool* busy = recovery_locks.get(guild_id);
    return busy && *busy;
}

host::Async<void> Recovery::recover_changes(host::GuildPtr guild, host::AccountPtr member) {
    const Snowflake guild_id = guild->id;
    if (in_progress(guild_id)) {
        context_.log->info("DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", guild_id);
        co_return;
    }
    recovery_locks[guild_id] = true;
    // Reset however the recovery ends (early return, error or cancellation).
    struct Release {
        OrderedMap<Snowflake, bool>& locks;
        spdlog::logger& log;
        Snowflake guild_id;
        ~Release() {
            locks[guild_id] = false;
            try {
                log.info("DovaRaze: Released recovery lock for guild {}", guild_id);
            } catch (...) {
            }
        }
    } release{recovery_locks, *context_.log, guild_id};

    try {
        std::optional<std::filesystem::path> backup_path = co_await backup_.get_latest_backup(guild_id);
        if (!backup_path) {
            context_.log->warn("No backup available for recovery in guild {}", guild_id);
            co_return;
        }
        RecoveryRun run;
        bool loaded = true;
        try {
            run.backup = read_json_file(*backup_path);
        } catch (const std::exception& e) {
            context_.log->error("Error loading backup for recovery: {}", e.what());
            loaded = false;
        }
        if (!loaded) co_return;

        run.guild = guild;
        run.member = member;
        for (const auto& channel : guild->channels()) run.current_channels[channel->id] = channel;
        for (const auto& role : guild->roles()) run.current_roles[role->id] = role;
        run.cutoff_time = context_.clock().now() - kWindow;

        co_await read_attacker_entries(run);
        co_await undo_attacker_additions(run);
        co_await recreate_deleted_channels(run);
        co_await recreate_deleted_roles(run);
        co_await restore_recreated_role_overwrites(run);
        co_await revert_role_permissions(run);
        co_await revert_channel_overwrites(run);
        co_await report(run);
    } catch (const std::exception& e) {
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
}

host::Async<void> Recovery::read_attacker_entries(RecoveryRun& run) {
    context_.log->info("DovaRaze: Analyzing audit logs for malicious actions by {}", run.member->id);
    auto entries = co_await attacker_window(run);

    struct Kind {
        host::AuditLogAction action;
        std::set<Snowflake>* ids;
        const char* fallback;
        const char* record;
    };
    const Kind kinds[] = {
        {host::AuditLogAction::channel_delete, &run.deleted_channel_ids, "Unknown Channel", "DovaRaze: Found deleted channel: "},
        {host::AuditLogAction::role_delete, &run.deleted_role_ids, "Unknown Role", "DovaRaze: Found deleted role: "},
        {host::AuditLogAction::channel_create, &run.created_channel_ids, "Unknown Channel", "DovaRaze: Found created channel: "},
        {host::AuditLogAction::role_create, &run.created_role_ids, "Unknown Role", "DovaRaze: Found created role: "},
        {host::AuditLogAction::ban, &run.banned_user_ids, "Unknown User", "DovaRaze: Found banned user: "},
        {host::AuditLogAction::kick, &run.kicked_user_ids, "Unknown User", "DovaRaze: Found kicked user: "},
    };
    for (const auto& entry : entries) {
        if (!entry->target) continue;
        for (const Kind& kind : kinds) {
            if (entry->action != kind.action) continue;
            kind.ids->insert(entry->target->id);
            context_.log->info("{}{} (ID: {})", kind.record, name_of(entry->target).value_or(kind.fallback),
                               entry->target->id);
            break;
        }
    }
}

host::Async<void> Recovery::report(RecoveryRun& run) {
    const std::vector<std::string>& actions = run.recovery_actions;
    if (actions.empty()) {
        context_.log->info("DovaRaze: No recovery actions needed for guild {}", run.guild->id);
        co_return;
    }
    std::vector<host::EmbedField> fields;
    fields.push_back(host::EmbedField{"Recovery Actions", recovery_text::recovery_actions_field(actions), false});
    fields.push_back(host::EmbedField{"Summary", recovery_text::summary_field(recovery_text::count_actions(actions)), false});
    co_await enforcement_.log_action(run.guild, "<:synchronize:1413693633646825482> DovaRaze: Smart Recovery Performed",
                                     "Intelligent recovery completed after attack by " + run.member->mention(),
                                     host::Color::blue(), std::move(fields), run.member);
    co_await send_owner_alert(run.guild, run.member, actions);
    context_.log->info("DovaRaze: Recovery completed for guild {}. Total actions: {}", run.guild->id, actions.size());
}

}  // namespace dovaraze
