/*
 * Builds the protection object from its data folder, runs its background loops and ends them.
 * Construction makes the folders, binds listeners and commands, then fills the configuration and
 * quarantine tables from disk. The loops are only built there; they start when
 * start_dovaraze_tasks is awaited. The save loop writes both tables back, and the unload cancels
 * the loops before it saves the configurations once more.
 */
#include "dovaraze/core/dovaraze.hpp"

#include "dovaraze/core/logger.hpp"
#include "dovaraze/core/pruning.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace dovaraze {

namespace fs = std::filesystem;

std::filesystem::path data_folder() {
    const char* value = std::getenv("VK_DOVARAZE_DIR");
    if (!value) return "vk_dovaraze_data";
    return fs::path(value);
}

namespace {

// Creates the folder with its parents; an existing folder is fine, a file in the way is not.
fs::path make_folder(const fs::path& path) {
    fs::create_directories(path);
    // Checked separately so that a non-directory at this path throws whether or not
    // create_directories reports it. Construction then stops before a store is built on the path.
    if (!fs::is_directory(path))
        throw fs::filesystem_error("not a directory", path, std::make_error_code(std::errc::not_a_directory));
    return path;
}

std::optional<Snowflake> bot_user_id(host::Bot& bot) {
    auto user = bot.user();
    // Before login there is no user, and an id of 0 counts as none too; the constructor then
    // leaves the whitelists alone.
    if (!user || user->id == 0) return std::nullopt;
    return user->id;
}

}  // namespace

DovaRaze::DovaRaze(host::Bot& bot_) : DovaRaze(bot_, data_folder()) {}

// Members are initialised in the order the class declares them, not in the order of this list. The
// two stores take config_dir, and the table references bind into the stores, so moving a
// declaration in the header can leave one of them reading an unbuilt member.
DovaRaze::DovaRaze(host::Bot& bot_, const std::filesystem::path& data)
    : host::Cog("DovaRaze", kDescription),
      bot(bot_),
      APP_ID(bot_user_id(bot_)),
      config_dir(make_folder(data / "config")),
      backup_dir(make_folder(data / "backups")),
      cache_dir(make_folder(data / "cache")),
      configs_(config_dir, &bot_.clock()),
      quarantine_(config_dir, &bot_.clock()),
      redis_cache(bot_.clock()),
      rate_limiter(bot_.clock(), 45, 1),
      guild_configs(configs_.guild_configs),
      quarantined_users(quarantine_.quarantined_users),
      backup_servers(bot_, "backup_servers", {.hours = 1}, [this] { return backup_servers_run(); }),
      clear_old_actions(bot_, "clear_old_actions", {.hours = 6}, [this] { return clear_old_actions_run(); }),
      save_configs(bot_, "save_configs", {.minutes = 10}, [this] { return save_configs_run(); }) {
    // The hook has to be in place before a loop starts, so that its first pass waits for the bot
    // to be ready.
    for (host::TaskLoop* loop : {&save_configs, &clear_old_actions, &backup_servers})
        loop->before_loop([this] { return before_tasks(); });

    listen("message", &DovaRaze::on_message);
    listen("guild_channel_create", &DovaRaze::on_guild_channel_create);
    listen("guild_channel_delete", &DovaRaze::on_guild_channel_delete);
    listen("guild_role_create", &DovaRaze::on_guild_role_create);
    listen("guild_role_delete", &DovaRaze::on_guild_role_delete);
    listen("member_ban", &DovaRaze::on_member_ban);
    listen("member_remove", &DovaRaze::on_member_remove);
    listen("member_join", &DovaRaze::on_member_join);
    listen("webhooks_update", &DovaRaze::on_webhooks_update);
    listen("guild_role_update", &DovaRaze::on_guild_role_update);
    listen("guild_channel_update", &DovaRaze::on_guild_channel_update);
    listen("guild_integrations_update", &DovaRaze::on_guild_integrations_update);
    listen("guild_update", &DovaRaze::on_guild_update);
    listen("member_update", &DovaRaze::on_member_update);
    listen("invite_create", &DovaRaze::on_invite_create);
    declare_commands();

    load_all_configs();
    load_quarantined_users();
    // Runs after the load because it reaches only the guilds whose records are in the table by
    // now. With bot id 7, a whitelist of 5, 9 becomes 5, 9, 7; one that already holds 7 is left as
    // it is, so restarts add no duplicates.
    if (APP_ID) {
        for (auto& [guild_id, config] : guild_configs) {
            if (std::find(config.whitelist.begin(), config.whitelist.end(), *APP_ID) != config.whitelist.end())
                continue;
            config.whitelist.push_back(*APP_ID);
            logger()->info("Added bot to whitelist for guild {}", guild_id);
        }
    }
    logger()->info("Enhanced DovaRaze system initialized - waiting for cog load...");
}

DovaRaze::~DovaRaze() = default;

host::Async<void> DovaRaze::cog_load() {
    logger()->info("DovaRaze cog loaded - waiting for bot to be ready...");
    co_return;
}

host::Async<void> DovaRaze::start_dovaraze_tasks() {
    logger()->info("Starting DovaRaze task loops from on_ready...");
    try {
        // The is_running checks let the ready handler call this again without starting a loop
        // twice. If one start throws, the loops started before it keep running and the rest are
        // tried at the next call.
        if (!backup_servers.is_running()) {
            backup_servers.start();
            logger()->info("Backup servers task started");
        }
        if (!clear_old_actions.is_running()) {
            clear_old_actions.start();
            logger()->info("Clear old actions task started");
        }
        if (!save_configs.is_running()) {
            save_configs.start();
            logger()->info("Save configs task started");
        }
        logger()->info("All DovaRaze task loops started successfully");
    } catch (const std::exception& e) {
        logger()->error("Failed to start DovaRaze task loops: {}", e.what());
    }
    co_return;
}

host::Async<void> DovaRaze::before_tasks() { co_await bot.wait_until_ready(); }

void DovaRaze::cog_unload() {
    backup_servers.cancel();
    clear_old_actions.cancel();
    save_configs.cancel();
    save_all_configs();
}

host::Async<void> DovaRaze::save_configs_run() {
    // Guilds added while a save waits are saved by the next run.
    for (Snowflake guild_id : guild_configs.keys()) co_await save_config(guild_id);
    co_await save_quarantined_users();
}

host::Async<void> DovaRaze::clear_old_actions_run() {
    // There is no suspension point here, so no other task on the event loop sees the tables half
    // pruned.
    prune_action_history(recent_actions, recent_message_contents, bot.clock().time());
    co_return;
}

}  // namespace dovaraze
