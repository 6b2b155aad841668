// The guard around every piece of work that reads the audit log on behalf of a gateway event: no
// failure reaches the host, and a bot that may not read the log says so once per event.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

namespace dovaraze {

inline constexpr const char* kMissingAuditPermission = "Missing permissions to check audit logs in guild {}";

// Runs `work`: a refusal (Forbidden) is the warning above, any other error is logged at error
// level after `error_prefix` ("Error in ban monitoring: "). Cancellation passes through.
host::Async<void> audit_guarded(const Context& context, host::GuildPtr guild, const char* error_prefix,
                                host::Async<void> work);

}  // namespace dovaraze
