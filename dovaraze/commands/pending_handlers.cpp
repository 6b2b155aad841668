// Command handlers whose behaviour comes with the protection and backup command sets; until then
// a command is routed, checked and converted, and does nothing.
#include "dovaraze/commands/commands.hpp"

#include "host/models.hpp"

namespace dovaraze {

host::Async<void> Commands::dovaraze(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_help(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_enable(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_disable(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_status(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_log(host::ContextPtr, std::optional<host::TextChannelPtr>) { co_return; }
host::Async<void> Commands::dovaraze_punishment(host::ContextPtr, std::optional<std::string>) { co_return; }
host::Async<void> Commands::dovaraze_whitelist(host::ContextPtr) { co_return; }
host::Async<void> Commands::whitelist_add(host::ContextPtr, host::MemberPtr) { co_return; }
host::Async<void> Commands::whitelist_remove(host::ContextPtr, host::MemberOrId) { co_return; }
host::Async<void> Commands::whitelist_list(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_backup(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_toggle(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_create(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_restore(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_interval(host::ContextPtr, std::optional<std::int64_t>) { co_return; }
host::Async<void> Commands::dovaraze_quarantine(host::ContextPtr, std::optional<host::RolePtr>) { co_return; }
host::Async<void> Commands::dovaraze_unquarantine(host::ContextPtr, host::MemberPtr) { co_return; }
host::Async<void> Commands::dovaraze_thresholds(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_recover(host::ContextPtr) { co_return; }

}  // namespace dovaraze
