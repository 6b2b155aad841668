// The protection object: one per process, owning every table the protection shares, the
// listeners the host delivers gateway events to, and the three background loops.
#pragma once
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/core/quarantine_store.hpp"
#include "dovaraze/core/state.hpp"
#include "dovaraze/detection/counted_entries.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "dovaraze/enforcement/redis_cache.hpp"
#include "host/async_lock.hpp"
#include "host/cog.hpp"
#include "host/commands.hpp"
#include "host/embed.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"
#include "host/tasks.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {
class Bot;
}

namespace dovaraze {

// The description the class gives the host.
inline constexpr const char* kDescription =
    "Enhanced DovaRaze system with Redis caching, compressed backups, and intelligent recovery";

class DovaRaze : public host::Cog {
public:
    explicit DovaRaze(host::Bot& bot);
    ~DovaRaze() override;

private:
    // The data folder is read from the environment once and handed to this one.
    DovaRaze(host::Bot& bot, const std::filesystem::path& data);

public:

    // ---- lifecycle ----
    host::Async<void> cog_load() override;
    // Awaited by the host's ready handler: starts the loops that are not running.
    host::Async<void> start_dovaraze_tasks();
    // The before-loop hook of the three loops: waits until the bot is ready.
    host::Async<void> before_tasks();
    void cog_unload() override;

    // ---- configurations and quarantine records ----
    host::Async<void> save_config(Snowflake guild_id) { return configs_.save_config(guild_id); }
    DovaRazeConfig load_config(Snowflake guild_id) { return configs_.load_config(guild_id); }
    DovaRazeConfig& get_guild_config(Snowflake guild_id) { return configs_.get_guild_config(guild_id); }
    void load_all_configs() { configs_.load_all_configs(); }
    void save_all_configs() { configs_.save_all_configs(); }
    host::Async<void> save_quarantined_users() { return quarantine_.save_quarantined_users(); }
    void load_quarantined_users() { quarantine_.load_quarantined_users(); }

    // ---- loop bodies ----
    host::Async<void> save_configs_run();
    host::Async<void> backup_servers_run();
    host::Async<void> clear_old_actions_run();

    // ---- fields ----
    host::Bot& bot;
    std::optional<Snowflake> APP_ID;
    std::filesystem::path config_dir;
    std::filesystem::path backup_dir;
    std::filesystem::path cache_dir;

private:
    // Declared before the tables that live in them, so they exist first.
    ConfigStore configs_;
    QuarantineStore quarantine_;

public:
    RedisCache redis_cache;
    RateLimiter rate_limiter;
    OrderedMap<Snowflake, DovaRazeConfig>& guild_configs;
    RecentActions recent_actions;
    RecentMessageContents recent_message_contents;
    QuarantineTable& quarantined_users;
    OrderedMap<Snowflake, std::vector<host::json>> message_cache;
    OrderedMap<Snowflake, bool> recovery_locks;
    OrderedMap<Snowflake, std::shared_ptr<host::AsyncLock>> message_cache_locks;
    OrderedMap<Snowflake, double> _perm_audit_cooldowns;
    OrderedMap<Snowflake, OrderedMap<Snowflake, double>> _nick_revert_cooldowns;
    OrderedMap<Snowflake, OrderedMap<Snowflake, double>> _nick_revert_backoff;
    std::set<std::string> _active_punishments;

    // The three loops, in the order they are started and cancelled.
    host::TaskLoop backup_servers;
    host::TaskLoop clear_old_actions;
    host::TaskLoop save_configs;

    // ---- commands (the `dovaraze` tree) ----
    // Declares the tree; called once by the constructor.
    void declare_commands();
    host::Async<void> dovaraze(host::ContextPtr ctx);
    host::Async<void> dovaraze_help(host::ContextPtr ctx);
    host::Async<void> dovaraze_enable(host::ContextPtr ctx);
    host::Async<void> dovaraze_disable(host::ContextPtr ctx);
    host::Async<void> dovaraze_status(host::ContextPtr ctx);
    host::Async<void> dovaraze_log(host::ContextPtr ctx, std::optional<host::TextChannelPtr> channel);
    host::Async<void> dovaraze_punishment(host::ContextPtr ctx, std::optional<std::string> punishment_type);
    host::Async<void> dovaraze_whitelist(host::ContextPtr ctx);
    host::Async<void> whitelist_add(host::ContextPtr ctx, host::MemberPtr user);
    host::Async<void> whitelist_remove(host::ContextPtr ctx, host::MemberOrId user);
    host::Async<void> whitelist_list(host::ContextPtr ctx);
    host::Async<void> dovaraze_backup(host::ContextPtr ctx);
    host::Async<void> backup_toggle(host::ContextPtr ctx);
    host::Async<void> backup_create(host::ContextPtr ctx);
    host::Async<void> backup_restore(host::ContextPtr ctx);
    host::Async<void> backup_interval(host::ContextPtr ctx, std::optional<std::int64_t> hours);
    host::Async<void> dovaraze_quarantine(host::ContextPtr ctx, std::optional<host::RolePtr> role);
    host::Async<void> dovaraze_unquarantine(host::ContextPtr ctx, host::MemberPtr user);
    host::Async<void> dovaraze_config(host::ContextPtr ctx);
    host::Async<void> config_monitors(host::ContextPtr ctx);
    host::Async<void> config_recovery(host::ContextPtr ctx);
    host::Async<void> dovaraze_thresholds(host::ContextPtr ctx);
    host::Async<void> dovaraze_recover(host::ContextPtr ctx);

    // ---- listeners (one per gateway event) ----
    host::Async<void> on_message(host::MessagePtr message);
    host::Async<void> on_guild_channel_create(host::ChannelPtr channel);
    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel);
    host::Async<void> on_guild_role_create(host::RolePtr role);
    host::Async<void> on_guild_role_delete(host::RolePtr role);
    host::Async<void> on_member_ban(host::GuildPtr guild, host::UserPtr user);
    host::Async<void> on_member_remove(host::MemberPtr member);
    host::Async<void> on_member_join(host::MemberPtr member);
    host::Async<void> on_webhooks_update(host::ChannelPtr channel);
    host::Async<void> on_guild_role_update(host::RolePtr before, host::RolePtr after);
    host::Async<void> on_guild_channel_update(host::ChannelPtr before, host::ChannelPtr after);
    host::Async<void> on_guild_integrations_update(host::GuildPtr guild);
    host::Async<void> on_guild_update(host::GuildPtr before, host::GuildPtr after);
    host::Async<void> on_member_update(host::MemberPtr before, host::MemberPtr after);
    host::Async<void> on_invite_create(host::InvitePtr invite);

    // ---- enforcement ----
    // Whether the actor is exempt: the owner, the bot, a whitelisted id, or any member while
    // protection is off. A plain user (an audit entry's actor who is not cached as a member) is
    // still recognised by id as the bot, and with `guild` given as the owner or whitelisted.
    // Never waits.
    host::Async<bool> is_authorized(host::ObjectPtr member, host::GuildPtr guild = nullptr);
    // The audit entry's user as a member of the guild: the cache, then Discord; none when gone.
    host::Async<host::MemberPtr> _resolve_member(host::GuildPtr guild, host::UserPtr user);
    // Posts one embed to the guild's log channel when one is set and cached.
    host::Async<void> log_action(host::GuildPtr guild, std::string title, std::string description,
                                 host::Color color = host::Color::orange(), std::vector<host::EmbedField> fields = {},
                                 host::UserPtr user = nullptr);
    // Records the action and tells whether the user reached a threshold within the hour. Never waits.
    host::Async<bool> record_action(Snowflake guild_id, Snowflake user_id, std::string action_type);
    // Applies the guild's punishment (a plain user is resolved to a member first); true when
    // applied or already under way, false when refused or failed.
    host::Async<bool> apply_punishment(host::GuildPtr guild, host::UserPtr member);
    enum class QuarantineOutcome { completed, already_quarantined, refused };
    // The quarantine branch of apply_punishment; adds its "Action Taken" or "Action Failed" field.
    host::Async<QuarantineOutcome> _quarantine_member(host::GuildPtr guild, host::MemberPtr member,
                                                      host::Embed* alert, std::vector<Snowflake> current_roles);
    // Undoes the punished user's recent changes; one recovery per guild at a time.
    host::Async<void> recover_changes(host::GuildPtr guild, host::UserPtr member);
    // One per guild: finding or creating the quarantine role and setting up its channels, so
    // concurrent quarantines share one role.
    OrderedMap<Snowflake, std::shared_ptr<host::AsyncLock>> _quarantine_role_locks;

    // ---- detection ----
    // The newest entry of `action` that `about` accepts, that has not been counted yet and that
    // is less than a minute old (an older one is about an earlier action on the same object).
    // Discord often delivers the gateway event before its audit entry can be read, so up to
    // `attempts` reads of the newest entries are made, a quarter of a second apart. None when
    // no entry qualifies. Forbidden and other request errors reach the caller.
    host::Async<std::shared_ptr<host::AuditLogEntry>> _attributed_entry(
        host::GuildPtr guild, host::AuditLogAction action, std::function<bool(const host::AuditLogEntry&)> about,
        int attempts);
    // The actor this run charges the entry to, with the entry marked as counted; none when the
    // run must not count it: the bot's own entry, an authorised actor, or an entry counted
    // already. Throws when the entry has no actor.
    host::Async<host::UserPtr> _countable_actor(host::GuildPtr guild, std::shared_ptr<host::AuditLogEntry> entry);
    // Seconds since the entry was written (wall clock; negative when it is stamped ahead).
    double _audit_entry_age(const host::AuditLogEntry& entry) const;
    // Audit entries already counted, per guild, so a burst of events counts each entry once.
    CountedAuditEntries _counted_audit_entries;

    // ---- backup ----
    // Writes the guild's backup file: (true, the file's path) or (false, the error's text).
    host::Async<std::pair<bool, std::string>> create_backup(host::GuildPtr guild);
    // The guild's backup file when one exists; never waits.
    host::Async<std::optional<std::filesystem::path>> get_latest_backup(Snowflake guild_id);
    // Refreshes the channel's cached last messages from its history and returns them (empty on
    // failure, when the cache is left as it was).
    host::Async<std::vector<host::json>> backup_channel_messages(host::TextChannelPtr channel);
    // One lock per guild, so two backups of a guild (the hourly pass and a command) run one
    // after the other instead of racing on the same file.
    OrderedMap<Snowflake, std::shared_ptr<host::AsyncLock>> _backup_locks;
};

// The data folder: $VK_DOVARAZE_DIR, or "vk_dovaraze_data" when unset (empty means the working
// directory itself).
std::filesystem::path data_folder();

}  // namespace dovaraze
