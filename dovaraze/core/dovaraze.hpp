// The protection object: one per process, owning every table the protection shares, the
// listeners the host delivers gateway events to, and the three background loops.
#pragma once
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/core/quarantine_store.hpp"
#include "dovaraze/core/state.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "dovaraze/enforcement/redis_cache.hpp"
#include "host/async_lock.hpp"
#include "host/cog.hpp"
#include "host/models/base.hpp"
#include "host/tasks.hpp"

#include <filesystem>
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
};

// The data folder: $VK_DOVARAZE_DIR, or "vk_dovaraze_data" when unset (empty means the working
// directory itself).
std::filesystem::path data_folder();

}  // namespace dovaraze
