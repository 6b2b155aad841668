// Command handlers whose behaviour comes with the protection and backup command sets; until then
// a command is routed, checked and converted, and does nothing.
#include "dovaraze/core/dovaraze.hpp"

namespace dovaraze {

host::Async<void> DovaRaze::dovaraze(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_help(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_enable(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_disable(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_status(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_log(host::ContextPtr, std::optional<host::TextChannelPtr>) { co_return; }
host::Async<void> DovaRaze::dovaraze_punishment(host::ContextPtr, std::optional<std::string>) { co_return; }
host::Async<void> DovaRaze::dovaraze_whitelist(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::whitelist_add(host::ContextPtr, host::MemberPtr) { co_return; }
host::Async<void> DovaRaze::whitelist_remove(host::ContextPtr, host::MemberOrId) { co_return; }
host::Async<void> DovaRaze::whitelist_list(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_backup(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::backup_toggle(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::backup_create(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::backup_restore(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::backup_interval(host::ContextPtr, std::optional<std::int64_t>) { co_return; }
host::Async<void> DovaRaze::dovaraze_quarantine(host::ContextPtr, std::optional<host::RolePtr>) { co_return; }
host::Async<void> DovaRaze::dovaraze_unquarantine(host::ContextPtr, host::MemberPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_config(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::config_monitors(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::config_recovery(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_thresholds(host::ContextPtr) { co_return; }
host::Async<void> DovaRaze::dovaraze_recover(host::ContextPtr) { co_return; }

}  // namespace dovaraze
