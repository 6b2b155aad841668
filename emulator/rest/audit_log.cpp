// The audit-log route: visible entries, filtered and paged, with the users, webhooks,
// integrations and threads they mention.
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <algorithm>
#include <set>

namespace emulator::rest {

// Entries are filtered by one predicate and collected as pointers into the guild's log, then
// rendered; the ids they mention are gathered in sets on the way, so a user or thread named by
// many entries is looked up once.
Answer get_audit_log(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::view_audit_log);
    long long limit = ctx.limit(50, 100);
    auto action = ctx.query_int("action_type");
    auto user = ctx.query_id("user_id");
    auto before = ctx.query_id("before");
    // `before` and `after` exclude each other; given both, Discord pages by `before` alone.
    auto after = before ? std::nullopt : ctx.query_id("after");
    double now = ctx.world.monotonic();
    // Paging bounds are exclusive on both sides: with `before` 50, entry 50 itself is left out. A
    // `user_id` filter also drops entries that have no user, since an empty optional never equals
    // a set one.
    auto wanted = [&](const AuditEntry& e) {
        if (e.visible_at > now) return false;
        if (action && *action != e.action_type) return false;
        if (user && e.user_id != user) return false;
        if (before && e.id >= *before) return false;
        if (after && e.id <= *after) return false;
        return true;
    };
    std::vector<const AuditEntry*> picked;
    // The limit is applied while walking the log from its front, before the sort. This gives the
    // entries nearest to `after` because entries are appended with freshly drawn ids; the sort
    // only orders what was picked.
    if (after) {
        // Paging forwards: the entries just after `after`, oldest first, as Discord answers them.
        for (const auto& e : g.audit_log)
            if (wanted(e) && static_cast<long long>(picked.size()) < limit) picked.push_back(&e);
        std::sort(picked.begin(), picked.end(), [](auto* a, auto* b) { return a->id < b->id; });
    } else {
        // Without `after` the log is walked from its end, so the latest entries come first and the
        // walk stops as soon as the page is full. With entries 1 to 5 and a limit of 2, the page
        // is 5, 4.
        for (auto it = g.audit_log.rbegin(); it != g.audit_log.rend() && static_cast<long long>(picked.size()) < limit; ++it)
            if (wanted(*it)) picked.push_back(&*it);
    }
    json entries = json::array();
    std::set<Snowflake> user_ids, webhook_ids, thread_ids;
    // Actions whose target id is a user's. A new action aimed at a user has to be added here, or
    // its target will be missing from `users`.
    static const std::set<int> user_targets = {audit::member_kick, audit::member_ban_add, audit::member_ban_remove,
                                               audit::member_update, audit::member_role_update, audit::bot_add,
                                               audit::message_delete};
    for (const AuditEntry* e : picked) {
        entries.push_back(ctx.world.audit_entry_json(*e));
        if (e->user_id) user_ids.insert(*e->user_id);
        if (e->target_id) {
            // Target ids are kept as decimal strings in the entry and become numbers again for the
            // lookups below.
            Snowflake t = std::stoull(*e->target_id);
            if (user_targets.count(e->action_type)) user_ids.insert(t);
            // The range test takes in each action code from create to delete, and so relies on the
            // webhook codes lying together; the thread test below does the same.
            if (e->action_type >= audit::webhook_create && e->action_type <= audit::webhook_delete) webhook_ids.insert(t);
            if (e->action_type >= audit::thread_create && e->action_type <= audit::thread_delete) thread_ids.insert(t);
        }
    }
    json users = json::array();
    for (Snowflake u : user_ids) users.push_back(ctx.world.user_json(u));
    json webhooks = json::array();
    // A webhook deleted since its entry was written is no longer in the world and is skipped,
    // though the entry itself stays listed.
    for (Snowflake w : webhook_ids)
        if (auto it = ctx.world.webhooks.find(w); it != ctx.world.webhooks.end()) {
            webhooks.push_back(ctx.world.webhook_json(it->second, false));
            if (it->second.creator_id) {
                // The users are already rendered by now, so a creator is searched for in the
                // output rather than in `user_ids`; this keeps someone who also appears in an
                // entry from being listed twice.
                bool listed = std::any_of(users.begin(), users.end(),
                                          [&](const json& u) { return u["id"] == id_str(*it->second.creator_id); });
                if (!listed) users.push_back(ctx.world.user_json(*it->second.creator_id));
            }
        }
    json integrations = json::array();
    // The guild's integrations are listed whole, whether or not a picked entry refers to them.
    for (const auto& [id, i] : g.integrations) integrations.push_back(ctx.world.integration_json(i));
    json threads = json::array();
    // Threads that no longer exist are passed over, as with webhooks; a thread_delete entry
    // therefore usually has no matching thread here.
    for (Snowflake t : thread_ids)
        if (auto* c = ctx.world.find_channel(t)) threads.push_back(ctx.world.channel_json(*c));
    json out;
    out["application_commands"] = json::array();
    out["audit_log_entries"] = std::move(entries);
    out["auto_moderation_rules"] = json::array();
    out["guild_scheduled_events"] = json::array();
    out["integrations"] = std::move(integrations);
    out["threads"] = std::move(threads);
    out["users"] = std::move(users);
    out["webhooks"] = std::move(webhooks);
    return ok(std::move(out));
}

}  // namespace emulator::rest
