// Audit-log entries: action names, and reading the log (or taking an entry the gateway pushed) with
// each entry's actor and target resolved from the cache.
#include "host/models/misc.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host {

using namespace detail;

namespace {
// Both name lookups search this one table, which is built on the first call and shared afterwards.
// A new action needs a row here to be printable and parseable.
const std::vector<std::pair<AuditLogAction, std::string_view>>& action_names() {
    using A = AuditLogAction;
    static const std::vector<std::pair<AuditLogAction, std::string_view>> table = {
        {A::guild_update, "guild_update"},
        {A::channel_create, "channel_create"},
        {A::channel_update, "channel_update"},
        {A::channel_delete, "channel_delete"},
        {A::overwrite_create, "overwrite_create"},
        {A::overwrite_update, "overwrite_update"},
        {A::overwrite_delete, "overwrite_delete"},
        {A::kick, "kick"},
        {A::member_prune, "member_prune"},
        {A::ban, "ban"},
        {A::unban, "unban"},
        {A::member_update, "member_update"},
        {A::member_role_update, "member_role_update"},
        {A::member_move, "member_move"},
        {A::member_disconnect, "member_disconnect"},
        {A::bot_add, "bot_add"},
        {A::role_create, "role_create"},
        {A::role_update, "role_update"},
        {A::role_delete, "role_delete"},
        {A::invite_create, "invite_create"},
        {A::invite_update, "invite_update"},
        {A::invite_delete, "invite_delete"},
        {A::webhook_create, "webhook_create"},
        {A::webhook_update, "webhook_update"},
        {A::webhook_delete, "webhook_delete"},
        {A::emoji_create, "emoji_create"},
        {A::emoji_update, "emoji_update"},
        {A::emoji_delete, "emoji_delete"},
        {A::message_delete, "message_delete"},
        {A::message_bulk_delete, "message_bulk_delete"},
        {A::message_pin, "message_pin"},
        {A::message_unpin, "message_unpin"},
        {A::integration_create, "integration_create"},
        {A::integration_update, "integration_update"},
        {A::integration_delete, "integration_delete"},
        {A::stage_instance_create, "stage_instance_create"},
        {A::stage_instance_update, "stage_instance_update"},
        {A::stage_instance_delete, "stage_instance_delete"},
        {A::sticker_create, "sticker_create"},
        {A::sticker_update, "sticker_update"},
        {A::sticker_delete, "sticker_delete"},
        {A::scheduled_event_create, "scheduled_event_create"},
        {A::scheduled_event_update, "scheduled_event_update"},
        {A::scheduled_event_delete, "scheduled_event_delete"},
        {A::thread_create, "thread_create"},
        {A::thread_update, "thread_update"},
        {A::thread_delete, "thread_delete"},
        {A::app_command_permission_update, "app_command_permission_update"},
        {A::automod_rule_create, "automod_rule_create"},
        {A::automod_rule_update, "automod_rule_update"},
        {A::automod_rule_delete, "automod_rule_delete"},
        {A::automod_block_message, "automod_block_message"},
        {A::automod_flag_message, "automod_flag_message"},
        {A::automod_timeout_member, "automod_timeout_member"},
        {A::creator_monetization_request_created, "creator_monetization_request_created"},
        {A::creator_monetization_terms_accepted, "creator_monetization_terms_accepted"},
    };
    return table;
}
}  // namespace

// Parsing casts whatever number arrives to the enum, so an action with no row in the table can get
// here and reads "unknown".
std::string audit_action_name(AuditLogAction action) {
    for (const auto& [a, n] : action_names())
        if (a == action) return std::string(n);
    return "unknown";
}

// Three longer spellings are accepted beside the table's names. They do not round-trip:
// "member_ban_add" gives ban, which audit_action_name prints as "ban". Matching is exact and
// case-sensitive.
std::optional<AuditLogAction> audit_action_from_name(std::string_view name) {
    if (name == "member_kick") return AuditLogAction::kick;
    if (name == "member_ban_add") return AuditLogAction::ban;
    if (name == "member_ban_remove") return AuditLogAction::unban;
    for (const auto& [a, n] : action_names())
        if (n == name) return a;
    return std::nullopt;
}

namespace {

// An id is used as it stands; `high` matters just for a time, where audit_logs passes false for a
// `before` bound and true for an `after` bound.
Snowflake bound_of(const SnowflakeOrTime& v, bool high) {
    if (std::holds_alternative<Snowflake>(v)) return std::get<Snowflake>(v);
    return time_snowflake(std::get<TimePoint>(v), high);
}

// Picks the kind of target from the action's number, one block of values per kind: 25 looks for a
// member or user, 35 for a role. `entry.changes` must already be filled, because invites are
// rebuilt from it. `page` is the whole log answer, or null when there is none.
ObjectPtr resolve_target(State* state, const GuildPtr& g, AuditLogAction action, Snowflake tid,
                         const PayloadObject* page, const AuditLogEntry& entry) {
    int a = static_cast<int>(action);
    // Finds the object with id `tid` in one of the page's side lists. With no page, no such list
    // or no match it yields nothing, and the caller falls through to the bare id.
    auto find_in = [&](const char* key) -> std::optional<detail::JsonObject> {
        if (!page) return std::nullopt;
        auto list = detail::array_field(*page, key);
        if (!list) return std::nullopt;
        for (detail::JsonValue item : *list)
            if (auto o = detail::as_object(item); o && detail::opt_snowflake(*o, "id") == tid) return o;
        return std::nullopt;
    };
    // The tests run upwards, so each upper bound also implies the lower one. From 90 on both
    // bounds are spelled out, since the values between the blocks have no kind of their own and
    // must reach the fallback.
    if (a < 10) return g;
    if (a < 20) {  // channels and overwrites
        if (auto ch = g->get_channel_or_thread(tid)) return ch;
    } else if (a < 30) {  // members
        // Someone kicked or banned is usually gone from the member cache, so the user cache is
        // tried next.
        if (auto m = g->get_member(tid)) return m;
        if (auto u = state->get_user(tid)) return u;
    } else if (a < 40) {
        if (auto r = g->get_role(tid)) return r;
    } else if (a < 50) {  // invites carry the code in their changes
        // Builds an invite payload out of the changes, preferring the new value: a created invite
        // has new values, a deleted one just old ones.
        json inv = json::object();
        for (const auto& c : entry.changes) {
            const auto& v = c.new_value ? c.new_value : c.old_value;
            if (!v) continue;
            if (c.key == "channel_id")
                inv["channel_id"] = *v;
            else
                inv[c.key] = *v;
        }
        // Set after the loop so that it wins over a change of the same name.
        inv["guild_id"] = id_text(g->id);
        if (inv.contains("code")) return std::make_shared<Invite>(state, inv);
    } else if (a < 60) {
        // Webhooks are taken from the page alone, so an entry parsed without one gets the bare id.
        if (auto w = find_in("webhooks")) return std::make_shared<Webhook>(state, detail::to_json(*w));
    } else if (a < 70) {
        if (auto e = g->get_emoji(tid)) return e;
    } else if (a >= 90 && a < 100) {
        for (const auto& s : g->stickers())
            if (s->id == tid) return s;
    } else if (a >= 110 && a < 120) {
        // The cached thread comes first; one missing there is built from the page's own list.
        if (auto t = g->get_thread(tid)) return t;
        if (auto t = find_in("threads")) return make_channel(state, g, *t);
    }
    // Whatever could not be resolved still carries its id.
    return std::make_shared<Object>(tid);
}

}  // namespace

// Reads the fields in one pass, in whatever order they come, and resolves actor and target
// afterwards, since those depend on several fields at once. `g` must not be null; `page` may be,
// at the cost of the lookups that need it.
std::shared_ptr<AuditLogEntry> parse_audit_log_entry(State* state, const GuildPtr& g, const PayloadObject& e,
                                                     const PayloadObject* page) {
    namespace dj = detail;
    auto entry = std::make_shared<AuditLogEntry>();
    std::optional<dj::JsonArray> changes;
    bool has_id = false;
    for (auto [key, value] : e) {
        if (key == "id") {
            entry->id = dj::snowflake_of(value, key);
            has_id = true;
        } else if (key == "action_type") {
            entry->action = static_cast<AuditLogAction>(dj::integer_or<int>(value, key));
        } else if (key == "user_id") {
            entry->user_id = dj::opt_snowflake(value, key);
        } else if (key == "target_id") {
            entry->target_id = dj::opt_snowflake(value, key);
        } else if (key == "reason") {
            entry->reason = dj::opt_text(value);
        } else if (key == "options") {
            if (!dj::is_null(value)) entry->options = dj::to_json(value);
        } else if (key == "changes") {
            changes = dj::as_array(value);
        }
    }
    // The id is the one field an entry cannot do without; audit_logs sorts and pages by it.
    if (!has_id) dj::malformed("id", "missing");
    // A member is preferred over a plain user as the actor.
    if (entry->user_id) {
        if (auto m = g->get_member(*entry->user_id))
            entry->user = m;
        else
            entry->user = state->get_user(*entry->user_id);
    }
    if (changes) {
        // Each value is read once; the before and after objects take a copy.
        json before_obj = json::object(), after_obj = json::object();
        entry->changes.reserve(changes->size());
        for (dj::JsonValue item : *changes) {
            auto c = dj::as_object(item);
            AuditLogChange change;
            // Held until the whole change is read: "key" may come after the values, and the before
            // and after objects are indexed by it.
            std::optional<dj::JsonValue> old_v, new_v;
            if (c)
                for (auto [key, value] : *c) {
                    if (key == "key")
                        change.key = dj::text_or(value);
                    else if (key == "old_value")
                        old_v = value;
                    else if (key == "new_value")
                        new_v = value;
                }
            // Presence is what counts here, so a field given as null is recorded too, unlike one
            // left out. Should a key occur twice, the later change wins in `before` and `after`,
            // while `changes` keeps both.
            if (old_v) {
                change.old_value = dj::to_json(*old_v);
                before_obj[change.key] = *change.old_value;
            }
            if (new_v) {
                change.new_value = dj::to_json(*new_v);
                after_obj[change.key] = *change.new_value;
            }
            entry->changes.push_back(std::move(change));
        }
        entry->before = std::move(before_obj);
        entry->after = std::move(after_obj);
    }
    entry->guild = g;
    // Must follow the filling of `changes`, which the invite branch of resolve_target reads.
    if (entry->target_id)
        entry->target = resolve_target(state, g, entry->action, *entry->target_id, page, *entry);
    else if (static_cast<int>(entry->action) < 10)
        entry->target = g;
    else if (int a = static_cast<int>(entry->action); a >= 40 && a < 50) {
        // Invite entries carry no target id; the invite is told by the code in the changes.
        auto invite = resolve_target(state, g, entry->action, 0, page, *entry);
        // Without a code in the changes resolve_target returns a bare object with id 0; the cast
        // drops it and the target stays unset.
        if (std::dynamic_pointer_cast<Invite>(invite)) entry->target = std::move(invite);
    }
    return entry;
}

// Pages through the log, up from `after` when that is the sole bound, otherwise down from `before`
// or the newest entry. A limit of 250 asks for 100, 100 and 50; without a limit it goes on until a
// page comes back short or empty.
Async<std::vector<std::shared_ptr<AuditLogEntry>>> Guild::audit_logs(AuditLogQuery q) {
    // These shared pointers live in the coroutine's frame and keep the guild alive across each
    // co_await.
    auto keep = weak_from_this().lock();
    auto g = std::static_pointer_cast<Guild>(shared_from_this());
    std::vector<std::shared_ptr<AuditLogEntry>> out;
    bool upwards = q.after.has_value() && !q.before.has_value();
    // Unless the caller chooses, the result keeps the direction of paging.
    bool oldest_first = q.oldest_first.value_or(upwards);
    std::optional<Snowflake> before = q.before ? std::optional<Snowflake>(bound_of(*q.before, false)) : std::nullopt;
    std::optional<Snowflake> after = q.after ? std::optional<Snowflake>(bound_of(*q.after, true)) : std::nullopt;
    std::optional<int> remaining = q.limit;
    // A limit of zero or less sends no request and returns an empty list.
    while (!remaining || *remaining > 0) {
        int page = remaining ? std::min(*remaining, 100) : 100;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (q.action) query["action_type"] = std::to_string(static_cast<int>(*q.action));
        if (q.user) query["user_id"] = id_text(*q.user);
        if (before) query["before"] = id_text(*before);
        if (after) query["after"] = id_text(*after);
        auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/audit-logs", id), query));
        auto data = answer.object();
        auto list = data ? detail::array_field(*data, "audit_log_entries") : std::nullopt;
        if (!list || list->size() == 0) break;
        // Stored before the entries are parsed, so that actors and targets can be found in the
        // user cache.
        if (auto users = detail::array_field(*data, "users"))
            for (detail::JsonValue u : *users) state_->store_user(detail::JsonObject(u));
        std::vector<std::shared_ptr<AuditLogEntry>> batch;
        batch.reserve(list->size());
        for (detail::JsonValue e : *list) batch.push_back(parse_audit_log_entry(state_, g, detail::JsonObject(e), &*data));
        // Newest first whatever order the answer had, which makes the front the highest id and the
        // back the lowest.
        std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->id > b->id; });
        // Moves the bound past this page: for ids 9, 7, 5 the next request has after 9 going up,
        // or before 5 going down. It has to happen before the loop below moves the entries out.
        if (upwards)
            after = batch.front()->id;
        else
            before = batch.back()->id;
        // Going up, each page is turned round so that `out` ascends across pages as well.
        if (upwards) std::reverse(batch.begin(), batch.end());
        // Given both bounds Discord pages by `before` alone: the `after` bound is kept here.
        bool past_after = false;
        // With `after` at 6, a page of 9, 7, 5 keeps 9 and 7, and the 5 ends the paging: later
        // pages would be older still.
        for (auto& e : batch) {
            if (!upwards && after && e->id <= *after) {
                past_after = true;
                continue;
            }
            out.push_back(std::move(e));
        }
        if (remaining) *remaining -= static_cast<int>(list->size());
        // Fewer entries than asked for means the log is exhausted.
        if (past_after || static_cast<int>(list->size()) < page) break;
    }
    // Cuts while `out` is still in paging order, so the entries nearest the starting bound
    // survive. Reversing first would drop those instead.
    if (q.limit && static_cast<int>(out.size()) > *q.limit) out.resize(static_cast<std::size_t>(*q.limit));
    // `out` ascends exactly when paging went upwards, so it is reversed just when the wanted order
    // differs: 5, 7, 9 becomes 9, 7, 5 for `after` with oldest_first false.
    if (oldest_first != upwards) std::reverse(out.begin(), out.end());
    co_return out;
}

}  // namespace host
