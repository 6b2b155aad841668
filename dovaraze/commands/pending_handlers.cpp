// Command handlers whose behaviour comes with the backup and configuration commands; until then
// a command is routed, checked and converted, and does nothing.
#include "dovaraze/commands/commands.hpp"

#include "host/models.hpp"

namespace dovaraze {

host::Async<void> Commands::dovaraze_backup(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_toggle(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_create(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_restore(host::ContextPtr) { co_return; }
host::Async<void> Commands::backup_interval(host::ContextPtr, std::optional<std::int64_t>) { co_return; }
host::Async<void> Commands::dovaraze_thresholds(host::ContextPtr) { co_return; }
host::Async<void> Commands::dovaraze_recover(host::ContextPtr) { co_return; }

}  // namespace dovaraze
