/*
 * Awaits the given work and turns its failures into log lines, so the awaiting caller carries on
 * as if it had succeeded.
 */
#include "dovaraze/attribution/audit_guard.hpp"

#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

host::Async<void> audit_guarded(const Context& context, host::GuildPtr guild, const char* error_prefix,
                                host::Async<void> work) {
    try {
        co_await std::move(work);
    } catch (const host::Forbidden&) {
        // Handled apart so that a refusal stays a warning.
        context.log->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        context.log->error("{}{}", error_prefix, e.what());
    }
}

}  // namespace dovaraze
