// Audit entries as routes write them: stamped with the requesting account and its
// X-Audit-Log-Reason, visible to queries after the settings' delay, and announced
// (GUILD_AUDIT_LOG_ENTRY_CREATE) only once the request has been answered. Also the change
// records entries carry.
#pragma once
#include "emulator/audit_actions.hpp"
#include "emulator/settings.hpp"
#include "emulator/world.hpp"

#include <optional>
#include <string>
#include <vector>

namespace emulator {
class Gateway;
}

namespace emulator::rest {

struct Ctx;

class AuditWriter {
public:
    AuditWriter(World& world, Gateway& gateway, Settings& settings);

    // A change carrying neither side says nothing and is left out, as Discord leaves it out.
    AuditEntry& write(const Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target, json changes,
                      json options);
    // Sends GUILD_AUDIT_LOG_ENTRY_CREATE for the entries written since the last flush.
    void flush();

private:
    World& world_;
    Gateway& gateway_;
    Settings& settings_;
    struct PendingAudit {
        Snowflake guild;
        json data;
    };
    std::vector<PendingAudit> pending_audit_;
};

// Writes an audit entry for the request (its account and reason) through the context's writer.
AuditEntry& write_audit(Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target, json changes,
                        json options = nullptr);

// The missing side of a change (a value created or deleted).
inline const json absent(json::value_t::discarded);

// Builds an audit change record. As Discord does, a side that is absent or null is left out: no
// "old_value" when the property was null before, no "new_value" when it was reset to null.
json change(const std::string& key, const json& old_value, const json& new_value);
// Changes between two JSON objects on the given keys (those whose values differ); a key null or
// missing on both sides is no change.
json diff(const json& before, const json& after, const std::vector<std::string>& keys);

}  // namespace emulator::rest
