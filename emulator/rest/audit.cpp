/*
 * Stores audit entries in a guild's log and builds the change records they carry. Routes make
 * records with change or diff and pass them to write_audit, which hands them to the context's
 * writer. The entry joins the log at once, while its gateway event waits in a queue until flush
 * sends it. An entry that is never followed by a flush is therefore stored but not announced.
 */
#include "emulator/rest/audit.hpp"

#include "emulator/gateway.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/ctx.hpp"

namespace emulator::rest {

AuditWriter::AuditWriter(World& world, Gateway& gateway, Settings& settings)
    : world_(world), gateway_(gateway), settings_(settings) {}

// The stored entry and the queued event are made together, so the event carries the entry as it
// stood when written; later edits through the returned reference do not reach the event.
AuditEntry& AuditWriter::write(const Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target,
                               json changes, json options) {
    AuditEntry e;
    e.id = world_.next_id();
    e.action_type = action;
    if (ctx.account) e.user_id = ctx.account;
    if (target) e.target_id = id_str(*target);
    e.changes = json::array();
    // Changes that are not an array, such as null, leave the entry with an empty list.
    if (changes.is_array())
        for (auto& c : changes)
            if (c.contains("old_value") || c.contains("new_value")) e.changes.push_back(std::move(c));
    e.options = std::move(options);
    e.reason = ctx.reason();
    // Measured on the monotonic clock, which get_audit_log compares against: written at 100 with a
    // delay of 2, the entry shows up from 102.
    e.visible_at = world_.monotonic() + settings_.audit_visibility_delay;
    g.audit_log.push_back(std::move(e));
    json data = world_.audit_entry_json(g.audit_log.back());
    // The guild's id goes into the event only; the stored entry does without it.
    data["guild_id"] = id_str(g.id);
    pending_audit_.push_back({g.id, std::move(data)});
    return g.audit_log.back();
}

void AuditWriter::flush() {
    // The queue is taken over before sending, so an entry written while events go out waits for
    // the next flush and cannot disturb this loop.
    auto pending = std::move(pending_audit_);
    pending_audit_.clear();
    for (auto& p : pending) {
        // The event is held back as long as the entry is hidden from queries. Without a delay the
        // guild is looked up again by id, and the event is dropped if the guild is gone.
        if (settings_.audit_visibility_delay > 0) {
            gateway_.to_guild_later(host::Duration(settings_.audit_visibility_delay), p.guild,
                                    "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(p.data), perm::view_audit_log);
        } else if (auto* g = world_.find_guild(p.guild)) {
            gateway_.to_guild(*g, "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(p.data), perm::view_audit_log);
        }
    }
}

AuditEntry& write_audit(Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target, json changes,
                        json options) {
    return ctx.audit.write(ctx, g, action, target, std::move(changes), std::move(options));
}

namespace {
// Tells a side worth recording from the `absent` marker, which is a discarded JSON value, and from
// null.
bool has_value(const json& side) { return !side.is_discarded() && !side.is_null(); }
}  // namespace

json change(const std::string& key, const json& old_value, const json& new_value) {
    json c;
    c["key"] = key;
    if (has_value(old_value)) c["old_value"] = old_value;
    if (has_value(new_value)) c["new_value"] = new_value;
    return c;
}

json diff(const json& before, const json& after, const std::vector<std::string>& keys) {
    json out = json::array();
    for (const auto& k : keys) {
        // Both branches are const lvalues, so these references bind to the original values without
        // copying them.
        const json& b = before.is_object() && before.contains(k) ? before[k] : absent;
        const json& a = after.is_object() && after.contains(k) ? after[k] : absent;
        if (!has_value(b) && !has_value(a)) continue;
        if (b == a) continue;
        out.push_back(change(k, b, a));
    }
    return out;
}

}  // namespace emulator::rest
