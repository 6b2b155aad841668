// The skeleton every monitor shares: find the entry, charge it, count it, punish at the limit,
// and keep every failure away from the host.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/enforcement/enforcement.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

// The clock-step callback captures this, so the object must stay alive at the same address for as
// long as the clock may call it.
Detection::Detection(const Context& context, ConfigStore& configs, Attribution& attribution, Enforcement& enforcement)
    : context_(context),
      configs_(configs),
      attribution_(attribution),
      enforcement_(enforcement),
      last_seen_(context, configs),
      clock_steps_(context.clock().on_step([this](const host::Clock::Step& step) { on_clock_step(step); })) {}

// The prefix stays a bare pointer while the work is awaited, so it must outlive the wait; string
// literals do.
host::Async<void> Detection::guarded(host::GuildPtr guild, const char* error_prefix, host::Async<void> work) {
    return audit_guarded(context_, std::move(guild), error_prefix, std::move(work));
}

host::Async<Charge> Detection::charge(host::GuildPtr guild, AuditEntryPtr entry, const char* type) {
    return attribution_.charge(std::move(guild), std::move(entry), type);
}

host::Async<void> Detection::charge_and_punish(host::GuildPtr guild, host::AuditLogAction action, Snowflake target,
                                               EntryFilter about, const char* type) {
    auto entry = co_await attribution_.find_entry(guild, action, target, std::move(about));
    // No matching entry means nobody to charge, so the run ends without a count or a punishment.
    if (!entry) co_return;
    Charge charged = co_await charge(guild, entry, type);
    // The actor punished is the one the charge hands back, so the account counted and the account
    // punished stay the same.
    if (charged.at_limit) co_await enforcement_.apply_punishment(guild, charged.actor);
}

}  // namespace dovaraze
