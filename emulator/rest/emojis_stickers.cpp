// Emoji and sticker routes, under the guild-expression permissions and the boost tier's limits.
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <fmt/format.h>

#include <cctype>

namespace emulator::rest {

namespace {
// Passes for accounts that manage expressions, and otherwise for those with the create permission
// in two cases: nothing exists yet (`creator` is nullopt), or the actor made the item. Callers
// acting on an existing item must therefore pass a value even when its creator is unknown, or it
// would be judged as a creation.
void require_expressions(const World& world, const Guild& g, Snowflake actor, std::optional<Snowflake> creator) {
    std::uint64_t have = perm::base(world, g, actor);
    if (have & perm::manage_guild_expressions) return;
    if (!creator && (have & perm::create_guild_expressions)) return;
    if (creator && *creator == actor && (have & perm::create_guild_expressions)) return;
    missing_permissions();
}

std::string emoji_name(const json& body) {
    std::string name = text_field(body, "name", 2, 32, true);
    // The cast matters because std::isalnum is undefined for negative char values, which bytes
    // above 127 can be. "party_1" passes and "party-1" is refused.
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
            invalid_form("name", "Must be alphanumeric or underscores.", "STRING_TYPE_REGEX");
    return name;
}
}  // namespace

// ---------------------------------------------------------------- emojis

Answer list_emojis(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    return ok(ctx.world.emojis_json(g));
}

Answer get_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    // The search covers this guild's emojis alone, so an id that belongs to another guild is
    // answered as unknown.
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    return ok(ctx.world.emoji_json(g, it->second));
}

// Checks access, then name, image and free slots, and only then takes an id and stores the asset
// and the emoji. The event and the audit entry come last, since both describe the stored result.
Answer create_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require_expressions(ctx.world, g, ctx.account, std::nullopt);
    const json& body = ctx.body();
    std::string name = emoji_name(body);
    if (!body.contains("image") || !body["image"].is_string()) invalid_form("image", "This field is required", "BASE_TYPE_REQUIRED");
    bool animated = false;
    std::string bytes = decode_data_uri(body["image"].get<std::string>(), "image", &animated);
    // Measures the decoded bytes, not the longer data URI text. Exactly 262144 bytes still passes.
    if (bytes.size() > 256 * 1024) invalid_form("image", "File cannot be larger than 256.0 kb.", "BINARY_TYPE_MAX_SIZE");
    // Animated and static emojis fill separate allowances of the same size. With a limit of 50, a
    // guild with 50 animated and 49 static ones refuses another animated emoji (30018) but takes
    // one more static.
    int same_kind = 0;
    for (const auto& [id, e] : g.emojis)
        if (e.animated == animated) ++same_kind;
    if (same_kind >= g.emoji_limit())
        throw ApiError(400, animated ? 30018 : 30008,
                       fmt::format("Maximum number of {}emojis reached ({})", animated ? "animated " : "", g.emoji_limit()));
    Emoji e;
    e.id = ctx.world.next_id();
    e.name = name;
    e.animated = animated;
    e.creator_id = ctx.account;
    if (body.contains("roles") && body["roles"].is_array())
        for (std::size_t i = 0; i < body["roles"].size(); ++i) e.roles.push_back(parse_id(body["roles"][i], fmt::format("roles.{}", i)));
    std::string path = fmt::format("emojis/{}.{}", e.id, animated ? "gif" : "png");
    ctx.world.assets[path] = bytes;
    // The sink is optional; the copy in `assets` is kept either way.
    if (ctx.world.asset_sink) ctx.world.asset_sink(path, bytes);
    g.emojis[e.id] = e;
    // The event carries the guild's whole emoji list, so it has to follow the insertion above.
    ctx.gateway.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", ctx.world.emojis_json(g)}});
    write_audit(ctx, g, audit::emoji_create, e.id, json::array({change("name", absent, name)}));
    return created(ctx.world.emoji_json(g, e));
}

Answer edit_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    Emoji& e = it->second;
    // An unknown creator becomes 0 rather than nullopt, so the create permission alone does not
    // open the emoji to whoever holds it.
    require_expressions(ctx.world, g, ctx.account, e.creator_id.value_or(0));
    const json& body = ctx.body();
    json changes = json::array();
    if (body.contains("name")) {
        std::string name = emoji_name(body);
        // Must compare before the assignment below, which overwrites the old name the audit change
        // needs.
        if (name != e.name) changes.push_back(change("name", e.name, name));
        e.name = name;
    }
    // A list that is present replaces the old one entirely, and null or any other non-array value
    // clears it. Leaving the key out keeps the roles.
    if (body.contains("roles")) {
        e.roles.clear();
        if (body["roles"].is_array())
            for (std::size_t i = 0; i < body["roles"].size(); ++i) e.roles.push_back(parse_id(body["roles"][i], fmt::format("roles.{}", i)));
    }
    ctx.gateway.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", ctx.world.emojis_json(g)}});
    // `changes` records the name only, so an edit of roles alone sends the event but writes no
    // audit entry.
    if (!changes.empty()) write_audit(ctx, g, audit::emoji_update, e.id, changes);
    return ok(ctx.world.emoji_json(g, e));
}

Answer delete_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    require_expressions(ctx.world, g, ctx.account, it->second.creator_id.value_or(0));
    // Name and id are copied out because erase invalidates the iterator, and the audit entry still
    // needs both.
    std::string name = it->second.name;
    Snowflake id = it->first;
    g.emojis.erase(it);
    ctx.gateway.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", ctx.world.emojis_json(g)}});
    write_audit(ctx, g, audit::emoji_delete, id, json::array({change("name", name, absent)}));
    return no_content();
}

// ---------------------------------------------------------------- stickers

Answer list_stickers(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    return ok(ctx.world.stickers_json(g));
}

Answer get_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    return ok(ctx.world.sticker_json(g, it->second));
}

// Works in the same order as create_emoji but reads form parts: text fields, then the file's size
// and format, then the guild's limit, and storage last. A bad upload is thus reported ahead of a
// full guild, and a refused request takes no id.
Answer create_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require_expressions(ctx.world, g, ctx.account, std::nullopt);
    // Discord reads this route's body as multipart/form-data only: a JSON body brings no parts,
    // so the required ones are missing.
    const host::MultipartForm no_parts;
    const host::MultipartForm& form = ctx.req.form ? *ctx.req.form : no_parts;
    // The text parts are copied into a JSON object so that text_field can apply the same checks
    // here as it does to JSON bodies in edit_sticker.
    json fields = json::object();
    for (const auto& [key, value] : form.fields) fields[key] = value;
    Sticker s;
    s.name = text_field(fields, "name", 2, 30, true);
    // The minimum of 0 lets an empty description through; the next test then refuses a single
    // character. So "" and "ab" pass while "a" does not.
    s.description = text_field(fields, "description", 0, 100, false);
    if (!s.description.empty() && code_points(s.description) < 2)
        invalid_form("description", "Must be between 2 and 100 in length.", "BASE_TYPE_BAD_LENGTH");
    s.tags = text_field(fields, "tags", 1, 200, true);
    const host::FormFile* file = form.file("file");
    if (!file) invalid_form("file", "This field is required", "BASE_TYPE_REQUIRED");
    const std::string& bytes = file->bytes;
    if (bytes.size() > 512 * 1024) invalid_form("file", "File cannot be larger than 512.0 kb.", "BINARY_TYPE_MAX_SIZE");
    // The format is judged by the leading bytes, not by a file name or declared type. rfind with
    // position 0 is a prefix test. "acTL" is the chunk that marks an animated PNG, which gives 2
    // instead of 1. A leading '{' is taken as JSON without parsing it, and an empty file falls
    // through to the error.
    if (bytes.rfind("\x89PNG", 0) == 0)
        s.format_type = bytes.find("acTL") != std::string::npos ? 2 : 1;
    else if (bytes.rfind("GIF8", 0) == 0)
        s.format_type = 4;
    else if (!bytes.empty() && bytes.front() == '{')
        s.format_type = 3;
    else
        throw ApiError(400, 50046, "Invalid Asset");
    if (static_cast<int>(g.stickers.size()) >= g.sticker_limit())
        throw ApiError(400, 30039, fmt::format("Maximum number of stickers reached ({})", g.sticker_limit()));
    s.id = ctx.world.next_id();
    s.creator_id = ctx.account;
    // Indexed by format_type, which is 1 to 4 at this point; slot 0 is filler. Both PNG kinds
    // share an extension, so format 2 gives "stickers/<id>.png". A new format needs an entry here
    // too.
    static const char* ext[] = {"", "png", "png", "json", "gif"};
    std::string path = fmt::format("stickers/{}.{}", s.id, ext[s.format_type]);
    ctx.world.assets[path] = bytes;
    if (ctx.world.asset_sink) ctx.world.asset_sink(path, bytes);
    g.stickers[s.id] = s;
    ctx.gateway.to_guild(g, "GUILD_STICKERS_UPDATE",
                         {{"guild_id", id_str(g.id)}, {"stickers", ctx.world.stickers_json(g)}});
    json out = ctx.world.sticker_json(g, s);
    // An empty object stands for the state before creation. `out` is read here, so it may be moved
    // into the answer only afterwards.
    write_audit(ctx, g, audit::sticker_create, s.id,
                diff(json::object(), out, {"name", "tags", "type", "format_type", "description", "available", "guild_id"}));
    return ok(std::move(out));
}

Answer edit_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    require_expressions(ctx.world, g, ctx.account, it->second.creator_id.value_or(0));
    const json& body = ctx.body();
    // Edits a copy, so that a field refused halfway leaves the stored sticker as it was. With a
    // valid name and a bad tag, neither is applied.
    Sticker next = it->second;
    if (body.contains("name")) next.name = text_field(body, "name", 2, 30, true);
    if (body.contains("description")) next.description = text_field(body, "description", 0, 100, false);
    if (body.contains("tags")) next.tags = text_field(body, "tags", 1, 200, true);
    // Has to be rendered before the assignment below, or both sides of the diff would show the new
    // values.
    json before = ctx.world.sticker_json(g, it->second);
    it->second = next;
    json after = ctx.world.sticker_json(g, next);
    json changes = diff(before, after, {"name", "tags", "description"});
    // Sending the current values again is answered normally but causes neither event nor audit
    // entry, unlike edit_emoji, which sends its event every time.
    if (!changes.empty()) {
        ctx.gateway.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", ctx.world.stickers_json(g)}});
        write_audit(ctx, g, audit::sticker_update, next.id, changes);
    }
    return ok(std::move(after));
}

Answer delete_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    require_expressions(ctx.world, g, ctx.account, it->second.creator_id.value_or(0));
    // The audit entry lists the removed sticker's fields, so they are rendered while the sticker
    // still exists. The event waits until after the erase so that its list no longer holds it.
    json before = ctx.world.sticker_json(g, it->second);
    Snowflake id = it->first;
    g.stickers.erase(it);
    ctx.gateway.to_guild(g, "GUILD_STICKERS_UPDATE",
                         {{"guild_id", id_str(g.id)}, {"stickers", ctx.world.stickers_json(g)}});
    write_audit(ctx, g, audit::sticker_delete, id,
                diff(before, json::object(), {"name", "tags", "type", "format_type", "description", "available", "guild_id"}));
    return no_content();
}

}  // namespace emulator::rest
