// Message routes: history, reading, sending, edits and deletions (one or in bulk).
#include "emulator/intents.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"
#include "emulator/rest/message_build.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace emulator::rest {

namespace {

// A message as the requesting account reads it: an application not approved for MESSAGE_CONTENT
// gets the content fields emptied, whatever it identified with.
json as_read(const Ctx& ctx, const Channel& c, const json& message) {
    if (approved_intents(ctx.world, ctx.account) & intents::message_content) return message;
    return without_content(message, ctx.account, !c.guild_id);
}

// How long a moderator's single deletions of one author's messages in one channel keep adding to
// the entry the first of them wrote, from that entry's creation. Discord documents neither the
// folding nor its span; five minutes is this emulator's choice.
constexpr double kDeletionFoldSeconds = 300;

// The entry a moderator's deletion counts into: their latest MESSAGE_DELETE, when it is about the
// same author in the same channel and recent enough.
AuditEntry* deletion_to_fold_into(const Ctx& ctx, Guild& g, Snowflake author, Snowflake channel) {
    for (auto it = g.audit_log.rbegin(); it != g.audit_log.rend(); ++it) {
        if (it->action_type != audit::message_delete || it->user_id != ctx.account) continue;
        bool same = it->target_id == id_str(author) && it->options.is_object() &&
                    it->options.value("channel_id", "") == id_str(channel);
        bool recent = World::snowflake_time(it->id) >= ctx.world.now() - kDeletionFoldSeconds;
        return same && recent ? &*it : nullptr;
    }
    return nullptr;
}

// How long a message's nonce is remembered for a create that enforces its own. Discord says only
// "the past few minutes"; five is this emulator's choice.
constexpr double kNonceWindowSeconds = 300;

// The create's nonce as Discord takes it, an integer or a string of up to 25 characters: its text
// (an integer's in decimal); none when the body carries none.
std::optional<std::string> nonce_of(const json& body) {
    if (!body.contains("nonce") || body["nonce"].is_null()) return std::nullopt;
    const json& nonce = body["nonce"];
    if (nonce.is_number_integer()) return nonce.dump();
    if (!nonce.is_string()) invalid_form("nonce", "Could not interpret value as string.", "BASE_TYPE_STRING");
    const std::string& text = nonce.get_ref<const std::string&>();
    if (code_points(text) > 25) invalid_form("nonce", "Must be 25 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    return text;
}

bool can_hold_messages(int type) {
    return type == guild_text || type == guild_announcement || type == guild_voice || type == guild_stage_voice ||
           is_thread(type) || type == dm || type == group_dm;
}

bool shares_guild(const World& world, Snowflake a, Snowflake b) {
    auto mine = world.guild_ids_of(a), theirs = world.guild_ids_of(b);
    return std::any_of(mine.begin(), mine.end(),
                       [&](Snowflake g) { return std::find(theirs.begin(), theirs.end(), g) != theirs.end(); });
}

}  // namespace

Answer list_messages(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (c.guild_id) require_in(ctx, guild_of(ctx, c), c, perm::read_message_history);
    long long limit = ctx.limit(50, 100);
    auto before = ctx.query_id("before");
    auto after = ctx.query_id("after");
    auto around = ctx.query_id("around");
    std::vector<const json*> picked;
    if (after && !before) {
        for (auto it = c.messages.upper_bound(*after); it != c.messages.end() && static_cast<long long>(picked.size()) < limit; ++it)
            picked.push_back(&it->second);
        std::reverse(picked.begin(), picked.end());
    } else if (around) {
        auto mid = c.messages.lower_bound(*around);
        std::vector<const json*> older, newer;
        for (auto it = mid; it != c.messages.end() && static_cast<long long>(newer.size()) < (limit + 1) / 2; ++it)
            newer.push_back(&it->second);
        for (auto it = mid; it != c.messages.begin() && static_cast<long long>(older.size()) < limit / 2;) {
            --it;
            older.push_back(&it->second);
        }
        std::reverse(newer.begin(), newer.end());
        picked = newer;
        picked.insert(picked.end(), older.begin(), older.end());
    } else {
        auto end = before ? c.messages.lower_bound(*before) : c.messages.end();
        for (auto it = end; it != c.messages.begin() && static_cast<long long>(picked.size()) < limit;) {
            --it;
            picked.push_back(&it->second);
        }
    }
    json out = json::array();
    for (const json* m : picked) out.push_back(as_read(ctx, c, *m));
    return ok(std::move(out));
}

Answer get_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (c.guild_id) require_in(ctx, guild_of(ctx, c), c, perm::read_message_history);
    auto it = c.messages.find(parse_path_id(ctx.params[1], 10008, "Message"));
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    return ok(as_read(ctx, c, it->second));
}

Answer create_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    const json& body = ctx.body();
    if (!can_hold_messages(c.type)) throw ApiError(400, 50008, "Cannot send messages in a non-text channel");
    if (c.guild_id) {
        Guild& g = guild_of(ctx, c);
        require_in(ctx, g, c, is_thread(c.type) ? perm::send_messages_in_threads : perm::send_messages);
        if (body.contains("embeds") && body["embeds"].is_array() && !body["embeds"].empty())
            require_in(ctx, g, c, perm::embed_links);
        if (body.contains("attachments") && body["attachments"].is_array() && !body["attachments"].empty())
            require_in(ctx, g, c, perm::attach_files);
        if (body.contains("message_reference")) require_in(ctx, g, c, perm::read_message_history);
    } else {
        const User& me = ctx.world.user(ctx.account);
        for (Snowflake r : c.recipients) {
            if (r == ctx.account) continue;
            const User& other = ctx.world.user(r);
            if (other.dms_closed || (me.bot && other.bot)) throw ApiError(403, 50007, "Cannot send messages to this user");
            // A bot reaches a user's DMs only through a server they share.
            if (me.bot && !shares_guild(ctx.world, ctx.account, r))
                throw ApiError(403, 50278, "Cannot send messages to this user due to having no mutual guilds");
        }
    }
    const std::optional<std::string> nonce = nonce_of(body);
    const bool enforce_nonce = body.contains("enforce_nonce") && !body["enforce_nonce"].is_null() &&
                               bool_field(body, "enforce_nonce");
    json msg = message_json(ctx, c, ctx.account, body, std::nullopt, ctx.account);
    if (!nonce) return ok(ctx.effects.post_message(c, std::move(msg)));
    // A nonce enforced finds the message the same author created with it in this channel within
    // the window, and that message is the answer: nothing new is created or announced.
    const double now = ctx.world.monotonic();
    std::erase_if(c.nonces, [now](const auto& kept) { return now - kept.second.at > kNonceWindowSeconds; });
    const auto key = std::make_pair(ctx.account, *nonce);
    if (enforce_nonce)
        if (auto kept = c.nonces.find(key); kept != c.nonces.end())
            if (auto earlier = c.messages.find(kept->second.message_id); earlier != c.messages.end()) {
                json again = as_read(ctx, c, earlier->second);
                again["nonce"] = body["nonce"];
                return ok(std::move(again));
            }
    c.nonces.insert_or_assign(key, Channel::Nonced{parse_id(msg["id"], "id"), now});
    return ok(ctx.effects.post_message(c, std::move(msg), body["nonce"]));
}

Answer edit_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    auto it = c.messages.find(parse_path_id(ctx.params[1], 10008, "Message"));
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    json& msg = it->second;
    if (msg.contains("webhook_id") || msg["author"]["id"] != id_str(ctx.account))
        throw ApiError(403, 50005, "Cannot edit a message authored by another user");
    apply_message_edit(ctx, msg, ctx.body());
    json event = msg;
    if (c.guild_id) event["guild_id"] = id_str(*c.guild_id);
    ctx.gateway.to_channel(c, "MESSAGE_UPDATE", std::move(event));
    return ok(msg);
}

Answer delete_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Snowflake mid = parse_path_id(ctx.params[1], 10008, "Message");
    auto it = c.messages.find(mid);
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    bool own = !it->second.contains("webhook_id") && it->second["author"]["id"] == id_str(ctx.account);
    Guild* g = c.guild_id ? &guild_of(ctx, c) : nullptr;
    if (!own) {
        if (!g) throw ApiError(403, 50003, "Cannot execute action on a DM channel");
        require_in(ctx, *g, c, perm::manage_messages);
    }
    Snowflake author = parse_id(it->second["author"]["id"], "author");
    c.messages.erase(it);
    json event = {{"id", id_str(mid)}, {"channel_id", id_str(c.id)}};
    if (g) event["guild_id"] = id_str(g->id);
    ctx.gateway.to_channel(c, "MESSAGE_DELETE", std::move(event));
    // Only a person deleting someone else's message is logged: neither one's own messages nor a
    // bot's single deletions leave an entry. Repeats fold into the last entry, counted, unannounced.
    if (!own && g && !ctx.world.user(ctx.account).bot) {
        if (AuditEntry* e = deletion_to_fold_into(ctx, *g, author, c.id))
            e->options["count"] = std::to_string(std::stoll(e->options.value("count", "1")) + 1);
        else
            write_audit(ctx, *g, audit::message_delete, author, json::array(),
                        {{"channel_id", id_str(c.id)}, {"count", "1"}});
    }
    return no_content();
}

Answer bulk_delete(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    require_in(ctx, g, c, perm::manage_messages);
    const json& body = ctx.body();
    if (!body.contains("messages") || !body["messages"].is_array())
        invalid_form("messages", "This field is required", "BASE_TYPE_REQUIRED");
    const json& ids = body["messages"];
    if (ids.size() < 2 || ids.size() > 100)
        invalid_form("messages", "Must be between 2 and 100 in length.", "BASE_TYPE_BAD_LENGTH");
    std::vector<Snowflake> wanted;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Snowflake id = parse_id(ids[i], fmt::format("messages.{}", i));
        if (std::find(wanted.begin(), wanted.end(), id) != wanted.end())
            invalid_form(fmt::format("messages.{}", i), "Duplicate messages are not allowed.", "BASE_TYPE_DUPLICATES");
        if (World::snowflake_time(id) < ctx.world.now() - 14 * 86400.0)
            throw ApiError(400, 50034, "You can only bulk delete messages that are under 14 days old.");
        wanted.push_back(id);
    }
    json deleted = json::array();
    for (Snowflake id : wanted)
        if (c.messages.erase(id)) deleted.push_back(id_str(id));
    if (!deleted.empty()) {
        ctx.gateway.to_channel(c, "MESSAGE_DELETE_BULK", {{"ids", deleted}, {"channel_id", id_str(c.id)}, {"guild_id", id_str(g.id)}});
        write_audit(ctx, g, audit::message_bulk_delete, c.id, json::array(), {{"count", std::to_string(deleted.size())}});
    }
    return no_content();
}

}  // namespace emulator::rest
