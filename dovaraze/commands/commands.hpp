// The `dovaraze` text commands administrators drive the protection with.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/commands.hpp"
#include "host/models/base.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovaraze {

class ConfigStore;
class Views;

class Commands {
public:
    Commands(const Context& context, ConfigStore& configs, Views& views);

    // Adds every entry below the root group, each behind the administrator check.
    void declare(host::Group& root);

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

private:
    const Context& context_;
    ConfigStore& configs_;
    Views& views_;
};

// The check every entry of the tree carries.
host::Check administrator_check();

}  // namespace dovaraze
