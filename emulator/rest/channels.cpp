// Channel routes: channels and their positions, permission overwrites, and threads.
#include "emulator/effects.hpp"
#include "emulator/events.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/features.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"
#include "emulator/rest/message_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace emulator::rest {

namespace {

// Only these keys reach a channel's audit changes. Other fields can still be edited and announced,
// but leave no audit entry by themselves.
const std::vector<std::string> channel_audit_keys = {
    "name", "type", "position", "topic", "nsfw", "rate_limit_per_user", "bitrate", "user_limit", "rtc_region",
    "video_quality_mode", "default_auto_archive_duration", "parent_id", "available_tags", "flags"};

const std::vector<std::string> thread_audit_keys = {"name", "type", "archived", "locked", "auto_archive_duration",
                                                    "rate_limit_per_user", "invitable", "flags"};

// Thread metadata flattened so thread changes read like Discord's thread audit entries.
json thread_audit_view(const json& channel) {
    // Works on a copy, lifting `archived`, `locked` and the like to the top level, where diff can
    // find them by the names in thread_audit_keys. The nested object stays in the copy but is not
    // among those keys.
    json v = channel;
    if (channel.contains("thread_metadata"))
        for (const auto& [k, val] : channel["thread_metadata"].items()) v[k] = val;
    return v;
}

// Positions are counted separately for three groups: categories, voice-like channels and the rest.
// create_channel uses this to place a new channel after the last of its own group.
int bucket_of(int type) {
    if (type == guild_category) return 2;
    if (is_voice_like(type)) return 1;
    return 0;
}

// Turns a request's overwrite list into records with at most one per id. Null gives an empty list,
// which the callers take as removing the overwrites.
std::vector<Overwrite> parse_overwrites(const json& value) {
    std::vector<Overwrite> out;
    if (value.is_null()) return out;
    if (!value.is_array()) invalid_form("permission_overwrites", "Expected a list.", "LIST_TYPE_CONVERT");
    for (std::size_t i = 0; i < value.size(); ++i) {
        const json& o = value[i];
        auto field = fmt::format("permission_overwrites.{}", i);
        if (!o.is_object() || !o.contains("id")) invalid_form(field + ".id", "This field is required", "BASE_TYPE_REQUIRED");
        Overwrite ow;
        ow.id = parse_id(o["id"], field + ".id");
        // A missing type means a role (0). Of the strings, "member" and "1" mean a member, and
        // other strings are taken as a role.
        const json& t = o.value("type", json(0));
        if (t.is_string())
            ow.type = t == "member" || t == "1" ? 1 : 0;
        else if (t.is_number_integer() && (t == 0 || t == 1))
            ow.type = t.get<int>();
        else
            invalid_form(field + ".type", "Value must be one of (0, 1).", "BASE_TYPE_CHOICES");
        ow.allow = o.contains("allow") ? parse_permissions(o["allow"], field + ".allow") : 0;
        ow.deny = o.contains("deny") ? parse_permissions(o["deny"], field + ".deny") : 0;
        // A repeated id replaces the earlier record and moves to the end: for ids 7, 8, 7 the
        // result is 8, 7, with the last values given for 7.
        std::erase_if(out, [&](const Overwrite& x) { return x.id == ow.id; });
        out.push_back(ow);
    }
    return out;
}

// Checks the request's fields and writes them to `c` as it goes, so an error midway leaves `c`
// half changed. Callers therefore pass a channel not yet in the world or a copy. The `type` comes
// first, since the later steps choose the fields they accept by the channel's resulting type.
void apply_channel_fields(Ctx& ctx, Guild& g, Channel& c, const json& body, bool creating) {
    if (body.contains("name") || creating) c.name = text_field(body, "name", 1, 100, true);
    bool threadish = is_thread(c.type);
    // Touches a key only when the request has it, so a missing field keeps its value while a null
    // reaches the validator, which decides what null resets to.
    auto set_if = [&](const char* key, auto validate) {
        if (body.contains(key)) c.extra[key] = validate(body[key]);
    };
    if (body.contains("type") && !creating) {
        long long t = int_field(body, "type", 0, 16);
        // Only text and announcement channels turn into each other; naming the current type is
        // accepted as no change. On creation the caller has set the type already and this step is
        // skipped.
        bool convertible = (c.type == guild_text && t == guild_announcement) || (c.type == guild_announcement && t == guild_text);
        if (t != c.type && !convertible) invalid_form("type", "Cannot convert channel type.", "CHANNEL_TYPE_INVALID");
        c.type = static_cast<int>(t);
    }
    if (c.type != guild_category && c.type != guild_voice && !threadish) {
        std::size_t max_topic = c.type == guild_forum || c.type == guild_media ? 4096 : 1024;
        set_if("topic", [&](const json& v) { return v.is_null() ? json(nullptr) : json(text_field(body, "topic", 0, max_topic, false)); });
    }
    set_if("nsfw", [&](const json& v) { return v.is_null() ? json(false) : json(bool_field(body, "nsfw")); });
    if (c.type != guild_category)
        set_if("rate_limit_per_user", [&](const json&) { return json(int_field(body, "rate_limit_per_user", 0, 21600)); });
    if (is_voice_like(c.type)) {
        // Null goes back to 64000, while a number may go up to the guild's own limit, which can
        // differ between guilds.
        set_if("bitrate", [&](const json& v) {
            return v.is_null() ? json(64000) : json(int_field(body, "bitrate", 8000, g.bitrate_limit()));
        });
        set_if("user_limit", [&](const json& v) {
            return v.is_null() ? json(0) : json(int_field(body, "user_limit", 0, c.type == guild_stage_voice ? 10000 : 99));
        });
        set_if("rtc_region", [&](const json& v) {
            if (!v.is_null() && !v.is_string()) invalid_form("rtc_region", "Could not interpret value as string.", "BASE_TYPE_STRING");
            return v;
        });
        set_if("video_quality_mode", [&](const json& v) {
            return v.is_null() ? json(1) : json(int_field(body, "video_quality_mode", 1, 2));
        });
    }
    if (c.type == guild_text || c.type == guild_announcement || c.type == guild_forum || c.type == guild_media) {
        set_if("default_auto_archive_duration", [&](const json& v) {
            if (v.is_null()) return json(nullptr);
            // The range check rejects values outside 60 to 10080 first; the next test then narrows
            // the rest to the four allowed durations, so 100 passes the first and fails the
            // second.
            long long d = int_field(body, "default_auto_archive_duration", 60, 10080);
            if (d != 60 && d != 1440 && d != 4320 && d != 10080)
                invalid_form("default_auto_archive_duration", "Value must be one of {60, 1440, 4320, 10080}.", "BASE_TYPE_CHOICES");
            return json(d);
        });
    }
    if (c.type == guild_forum || c.type == guild_media) {
        for (const char* key : {"available_tags", "default_reaction_emoji", "default_sort_order", "default_forum_layout"})
            if (body.contains(key)) c.extra[key] = body[key];
        set_if("default_thread_rate_limit_per_user",
               [&](const json&) { return json(int_field(body, "default_thread_rate_limit_per_user", 0, 21600)); });
    }
    if (body.contains("position") && !body["position"].is_null() && !threadish)
        c.position = static_cast<int>(int_field(body, "position", 0, 100000));
    // The parent must be a category of the same guild, and a category cannot have one. Null is
    // valid and takes the channel out of its category. Whether the category has room is left to
    // the callers, who know if the parent really changes.
    if (body.contains("parent_id") && !threadish) {
        auto parent = parse_id_or_null(body["parent_id"], "parent_id");
        if (parent) {
            Channel* p = ctx.world.find_channel(*parent);
            if (!p || p->guild_id != g.id || p->type != guild_category || c.type == guild_category)
                invalid_form("parent_id", "Invalid category", "CHANNEL_PARENT_INVALID");
        }
        c.parent_id = parent;
    }
    if (threadish) {
        // Indexing creates the metadata object if the thread had none. A null flag is ignored here
        // rather than resetting the flag.
        json& meta = c.extra["thread_metadata"];
        for (const char* key : {"archived", "locked", "invitable"})
            if (body.contains(key) && !body[key].is_null()) meta[key] = bool_field(body, key);
        if (body.contains("auto_archive_duration") && !body["auto_archive_duration"].is_null()) {
            long long d = int_field(body, "auto_archive_duration", 60, 10080);
            if (d != 60 && d != 1440 && d != 4320 && d != 10080)
                invalid_form("auto_archive_duration", "Value must be one of {60, 1440, 4320, 10080}.", "BASE_TYPE_CHOICES");
            meta["auto_archive_duration"] = d;
        }
    }
}

// Puts the wanted list in place and compares it with the old one by id, writing one audit entry
// for each overwrite deleted, created or altered. The caller does the permission checks beforehand
// and sends the channel's update event afterwards. `wanted` is the complete list: whatever it
// lacks is deleted.
void update_overwrites(Ctx& ctx, Guild& g, Channel& c, std::vector<Overwrite> wanted) {
    auto options = [&](const Overwrite& o) {
        json opt = {{"id", id_str(o.id)}, {"type", std::to_string(o.type)}};
        // The role's name is added only while the role exists, so an overwrite of a deleted role
        // can still be recorded without it.
        if (o.type == 0)
            if (auto r = g.roles.find(o.id); r != g.roles.end()) opt["role_name"] = r->second.name;
        return opt;
    };
    // The old list must be copied before the assignment below, or there would be nothing left to
    // compare with.
    std::vector<Overwrite> old = c.overwrites;
    c.overwrites = wanted;
    for (const auto& o : old) {
        bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const Overwrite& w) { return w.id == o.id; });
        if (!kept)
            write_audit(ctx, g, audit::channel_overwrite_delete, c.id,
                        json::array({change("id", id_str(o.id), absent), change("type", o.type, absent),
                                     change("allow", std::to_string(o.allow), absent),
                                     change("deny", std::to_string(o.deny), absent)}),
                        options(o));
    }
    for (const auto& w : wanted) {
        auto it = std::find_if(old.begin(), old.end(), [&](const Overwrite& o) { return o.id == w.id; });
        if (it == old.end()) {
            write_audit(ctx, g, audit::channel_overwrite_create, c.id,
                        json::array({change("id", absent, id_str(w.id)), change("type", absent, w.type),
                                     change("allow", absent, std::to_string(w.allow)),
                                     change("deny", absent, std::to_string(w.deny))}),
                        options(w));
        } else if (it->allow != w.allow || it->deny != w.deny || it->type != w.type) {
            json changes = json::array();
            // Permission bits are recorded as decimal strings, as in the channel's other overwrite
            // records, because the sets are 64 bits wide and many JSON readers lose precision on
            // such numbers.
            if (it->allow != w.allow) changes.push_back(change("allow", std::to_string(it->allow), std::to_string(w.allow)));
            if (it->deny != w.deny) changes.push_back(change("deny", std::to_string(it->deny), std::to_string(w.deny)));
            write_audit(ctx, g, audit::channel_overwrite_update, c.id, changes, options(w));
        }
    }
}

}  // namespace

Answer list_channels(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = json::array();
    for (Snowflake cid : g.channels)
        if (auto* c = ctx.world.find_channel(cid); c && !is_thread(c->type)) out.push_back(ctx.world.channel_json(*c));
    return ok(std::move(out));
}

Answer list_active_threads(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json threads = json::array();
    // The guild's channel list holds threads as well, and archived ones stay in it; a thread
    // without metadata counts as active.
    for (Snowflake cid : g.channels)
        if (auto* c = ctx.world.find_channel(cid); c && is_thread(c->type)) {
            const json& meta = c->extra.value("thread_metadata", json::object());
            if (!meta.value("archived", false)) threads.push_back(ctx.world.channel_json(*c));
        }
    return ok({{"threads", threads}, {"members", json::array()}});
}

// Builds the channel apart from the world and runs the checks on it first; it joins the guild only
// with add_channel, so a refused request leaves nothing behind.
Answer create_channel(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_channels);
    const json& body = ctx.body();
    int type = body.contains("type") && !body["type"].is_null() ? static_cast<int>(int_field(body, "type", 0, 16)) : guild_text;
    static const std::set<int> allowed = {guild_text, guild_voice, guild_category, guild_announcement,
                                          guild_stage_voice, guild_forum, guild_media};
    // The range 0 to 16 also covers types that cannot be created this way, such as threads, hence
    // this second test.
    if (!allowed.count(type)) invalid_form("type", "Value must be one of {0, 2, 4, 5, 13, 15, 16}.", "BASE_TYPE_CHOICES");
    require_channel_type_allowed(g, type, "type");
    Channel c;
    c.type = type;
    c.guild_id = g.id;
    c.extra = default_extra(type);
    bool position_given = body.contains("position") && !body["position"].is_null();
    apply_channel_fields(ctx, g, c, body, true);
    // The channel has no id yet, so 0 is passed where move_channels and edit_channel pass the id
    // of the channel being moved.
    if (c.parent_id) require_room_in_category(ctx.world, g, *c.parent_id, 0, "parent_id");
    if (body.contains("permission_overwrites")) c.overwrites = parse_overwrites(body["permission_overwrites"]);
    if (!c.overwrites.empty()) {
        require(ctx, g, perm::manage_roles);
        // Allowed and denied bits are joined over the whole list, so one check covers them:
        // allowing 1024 in one overwrite and denying 2048 in another asks for 3072.
        std::uint64_t bits = 0;
        for (const auto& o : c.overwrites) bits |= o.allow | o.deny;
        require_grantable(ctx, g, bits);
        require_overwrites_settable(ctx, g, {}, c.overwrites);
    }
    // Threads do not count towards the limit of 500, but categories do.
    std::size_t count = 0;
    for (Snowflake cid : g.channels)
        if (auto* other = ctx.world.find_channel(cid); other && !is_thread(other->type)) ++count;
    if (count >= 500) throw ApiError(400, 30013, "Maximum number of guild channels reached (500)");
    if (!position_given) {
        // Starting from -1 gives the first channel of a group position 0. If the group's highest
        // position is 4, the new channel gets 5, even when lower positions are free.
        int top = -1;
        for (Snowflake cid : g.channels)
            if (auto* other = ctx.world.find_channel(cid); other && !is_thread(other->type) && bucket_of(other->type) == bucket_of(type))
                top = std::max(top, other->position);
        c.position = top + 1;
    }
    Channel& made = ctx.effects.add_channel(g, std::move(c));
    json out = ctx.world.channel_json(made);
    // Compared with an empty object, each audited key that is not null appears as a change with
    // only a new value.
    json changes = diff(json::object(), out, channel_audit_keys);
    json ows = json::array();
    for (const auto& o : made.overwrites)
        ows.push_back({{"id", id_str(o.id)}, {"type", o.type}, {"allow", std::to_string(o.allow)}, {"deny", std::to_string(o.deny)}});
    changes.push_back(change("permission_overwrites", absent, ows));
    write_audit(ctx, g, audit::channel_create, made.id, changes);
    return created(std::move(out));
}

// Works in passes over the whole list: parse and validate, check permissions, check room in the
// categories, and only then change channels. A bad entry at the end of the list thus leaves the
// earlier ones unmoved.
Answer move_channels(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_channels);
    const json& body = ctx.array_body();
    struct Move {
        Channel* c;
        std::optional<int> position;
        // The outer optional tells whether the entry named a parent at all, the inner one whether
        // that parent is a category or null. An entry with `parent_id` null holds a set outer and
        // an empty inner value, and leaves its category.
        std::optional<std::optional<Snowflake>> parent;
        bool lock;
    };
    std::vector<Move> moves;
    std::size_t parent_entries = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const json& item = body[i];
        auto field = fmt::format("{}", i);
        if (!item.is_object() || !item.contains("id")) invalid_form(field + ".id", "This field is required", "BASE_TYPE_REQUIRED");
        Channel* c = ctx.world.find_channel(parse_id(item["id"], field + ".id"));
        if (!c || c->guild_id != g.id || is_thread(c->type)) invalid_form(field + ".id", "Unknown channel", "CHANNEL_INVALID");
        Move m{c, std::nullopt, std::nullopt, false};
        if (item.contains("position") && !item["position"].is_null())
            m.position = static_cast<int>(int_field(item, "position", 0, 100000));
        if (item.contains("parent_id")) {
            auto parent = parse_id_or_null(item["parent_id"], field + ".parent_id");
            if (parent) {
                Channel* p = ctx.world.find_channel(*parent);
                if (!p || p->guild_id != g.id || p->type != guild_category || c->type == guild_category)
                    invalid_form(field + ".parent_id", "Invalid category", "CHANNEL_PARENT_INVALID");
            }
            m.parent = parent;
            ++parent_entries;
        }
        if (item.contains("lock_permissions") && item["lock_permissions"].is_boolean()) m.lock = item["lock_permissions"].get<bool>();
        moves.push_back(m);
    }
    // An entry naming a parent counts even when it names the current one.
    if (parent_entries > 1) throw ApiError(400, 40009, "Only one channel can have a parent_id modified at a time");
    // Reordering needs Manage Channels in the guild only; moving a channel needs it on the channel
    // and on its new category, and syncing its overwrites needs Manage Roles there too.
    for (const auto& m : moves) {
        if (m.parent) {
            require_in(ctx, g, *m.c, perm::manage_channels);
            // The lookup with at relies on the first pass, which has found this category already.
            if (*m.parent) require_in(ctx, g, ctx.world.channels.at(**m.parent), perm::manage_channels);
        }
        if (m.lock) require_in(ctx, g, *m.c, perm::manage_roles);
    }
    // Staying in the current category, or leaving one, needs no room and skips the check.
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (moves[i].parent && *moves[i].parent && *moves[i].parent != moves[i].c->parent_id)
            require_room_in_category(ctx.world, g, **moves[i].parent, moves[i].c->id, fmt::format("{}.parent_id", i));
    for (auto& m : moves) {
        json before = ctx.world.channel_json(*m.c);
        if (m.position) m.c->position = *m.position;
        if (m.parent) {
            m.c->parent_id = *m.parent;
            // Syncing copies the new category's overwrites and happens only along with a parent
            // that is not null; `lock_permissions` alone changes nothing.
            if (m.lock && *m.parent) m.c->overwrites = ctx.world.channels.at(**m.parent).overwrites;
        }
        json after = ctx.world.channel_json(*m.c);
        // Entries that change nothing are not announced. A new position is announced but gets no
        // audit entry, as only `parent_id` is compared below.
        if (before != after) {
            emit_channel(ctx.gateway, *m.c, "UPDATE");
            json changes = diff(before, after, {"parent_id"});
            if (!changes.empty()) write_audit(ctx, g, audit::channel_update, m.c->id, changes);
        }
    }
    return no_content();
}

Answer get_channel(Ctx& ctx) { return ok(ctx.world.channel_json(channel_for(ctx, ctx.params[0]))); }

// Edits a copy and assigns it to the stored channel once the checks have passed. Fields and
// overwrites are audited separately: the fields as one entry, the overwrites through
// update_overwrites with an entry each, and a single update event covers both.
Answer edit_channel(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    const json& body = ctx.body();
    bool thread = is_thread(c.type);
    if (thread) {
        // A thread can be edited by its owner without Manage Threads.
        if (!(perm::in_channel(ctx.world, g, c, ctx.account) & perm::manage_threads) && c.owner_id != ctx.account)
            missing_permissions();
    } else {
        require_in(ctx, g, c, perm::manage_channels);
    }
    Channel next = c;
    apply_channel_fields(ctx, g, next, body, false);
    if (next.type != c.type) require_channel_type_allowed(g, next.type, "type");
    // Checked only for a category the channel is not in yet, so editing a channel inside a full
    // category still works.
    if (next.parent_id && next.parent_id != c.parent_id) require_room_in_category(ctx.world, g, *next.parent_id, c.id, "parent_id");
    std::optional<std::vector<Overwrite>> overwrites;
    if (body.contains("permission_overwrites") && !thread) {
        overwrites = parse_overwrites(body["permission_overwrites"]);
        require_in(ctx, g, c, perm::manage_roles);
        std::uint64_t bits = 0;
        for (const auto& o : *overwrites) bits |= o.allow | o.deny;
        require_grantable_in(ctx, g, c, bits);
        require_overwrites_settable(ctx, g, c.overwrites, *overwrites);
    }
    // Overwrites given in the request win over syncing. Otherwise the category's are taken, and it
    // is the new category if this same request moves the channel.
    if (body.value("lock_permissions", false) && next.parent_id && !overwrites)
        overwrites = ctx.world.channels.at(*next.parent_id).overwrites;
    json before = ctx.world.channel_json(c);
    std::vector<Overwrite> old_overwrites = c.overwrites;
    // The old overwrites stay for now, because update_overwrites needs them in the channel to tell
    // what was deleted, created or altered.
    next.overwrites = c.overwrites;
    // The channel's own messages go over to `next` and return with the assignment; what gets
    // thrown away is the copy made with `next`.
    next.messages.swap(c.messages);
    c = std::move(next);
    json changes = thread ? diff(thread_audit_view(before), thread_audit_view(ctx.world.channel_json(c)), thread_audit_keys)
                          : diff(before, ctx.world.channel_json(c), channel_audit_keys);
    if (!changes.empty()) write_audit(ctx, g, thread ? audit::thread_update : audit::channel_update, c.id, changes);
    if (overwrites) update_overwrites(ctx, g, c, *overwrites);
    // Rendered again after the overwrites are applied, so the event and the answer show the final
    // state.
    json after = ctx.world.channel_json(c);
    if (before != after) emit_channel(ctx.gateway, c, "UPDATE");
    return ok(std::move(after));
}

Answer delete_channel(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (!c.guild_id) return ok(ctx.world.channel_json(c));  // closing a DM changes nothing here
    Guild& g = guild_of(ctx, c);
    bool thread = is_thread(c.type);
    require_in(ctx, g, c, thread ? perm::manage_threads : perm::manage_channels);
    // The answer and the audit changes are taken while the channel still exists; after
    // remove_channel `c` must not be used, which is why the id is copied too.
    json out = ctx.world.channel_json(c);
    // With an empty object as the later side, the changes carry old values only, the reverse of
    // create_channel.
    json changes = thread ? diff(thread_audit_view(out), json::object(), thread_audit_keys)
                          : diff(out, json::object(), channel_audit_keys);
    if (!thread) changes.push_back(change("permission_overwrites", out["permission_overwrites"], absent));
    Snowflake id = c.id;
    ctx.effects.remove_channel(g, c);
    write_audit(ctx, g, thread ? audit::thread_delete : audit::channel_delete, id, std::move(changes));
    return ok(std::move(out));
}

Answer put_overwrite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    if (is_thread(c.type)) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    Snowflake target = parse_path_id(ctx.params[1], 10009, "Overwrite");
    const json& body = ctx.body();
    if (!body.contains("type")) invalid_form("type", "This field is required", "BASE_TYPE_REQUIRED");
    // The target's id comes from the path and overrides an id in the body. Wrapped as a list of
    // one, the item goes through the same parsing as a full list, which yields exactly one record,
    // so front is valid.
    json item = body;
    item["id"] = id_str(target);
    Overwrite o = parse_overwrites(json::array({item})).front();
    require_in(ctx, g, c, perm::manage_roles);
    require_grantable_in(ctx, g, c, o.allow | o.deny);
    require_overwrites_settable(ctx, g, c.overwrites, {o});
    if (o.type == 0 && !g.roles.count(target)) unknown(10011, "Unknown Role");
    if (o.type == 1 && !ctx.world.find_user(target)) unknown(10013, "Unknown User");
    // update_overwrites takes the complete list, so the one overwrite is replaced or appended in a
    // copy of the current ones; passing it alone would delete the others.
    std::vector<Overwrite> wanted = c.overwrites;
    auto it = std::find_if(wanted.begin(), wanted.end(), [&](const Overwrite& w) { return w.id == target; });
    if (it == wanted.end())
        wanted.push_back(o);
    else
        *it = o;
    json before = ctx.world.channel_json(c);
    update_overwrites(ctx, g, c, wanted);
    // Putting an overwrite identical to the present one succeeds without an event.
    if (ctx.world.channel_json(c) != before) emit_channel(ctx.gateway, c, "UPDATE");
    return no_content();
}

Answer delete_overwrite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    if (is_thread(c.type)) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    Snowflake target = parse_path_id(ctx.params[1], 10009, "Overwrite");
    require_in(ctx, g, c, perm::manage_roles);
    std::vector<Overwrite> wanted = c.overwrites;
    // Nothing erased means the target had no overwrite, and the request succeeds without an audit
    // entry or event. Since something was erased past this point, the update is sent without
    // comparing.
    if (!std::erase_if(wanted, [&](const Overwrite& w) { return w.id == target; })) return no_content();
    update_overwrites(ctx, g, c, wanted);
    emit_channel(ctx.gateway, c, "UPDATE");
    return no_content();
}

// Starts a thread without a source message. In forum and media channels the thread is a post and
// must bring its first message, which is built before the thread is added and stored after.
Answer create_thread(Ctx& ctx) {
    Channel& parent = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, parent);
    const json& body = ctx.body();
    bool forum = parent.type == guild_forum || parent.type == guild_media;
    if (parent.type != guild_text && parent.type != guild_announcement && !forum)
        throw ApiError(400, 50024, "Cannot execute action on this channel type");
    // Forum and media posts are public threads whatever type is requested; elsewhere a request
    // without a type gets a private thread.
    int type = forum ? public_thread : private_thread;
    if (body.contains("type") && !body["type"].is_null() && !forum) {
        type = static_cast<int>(int_field(body, "type", 10, 12));
    }
    // Announcement threads fall under the public permission, as only the private type is told
    // apart.
    require_in(ctx, g, parent,
               type == private_thread ? perm::create_private_threads : perm::create_public_threads);
    if (forum) {
        require_in(ctx, g, parent, perm::send_messages);
        if (!body.contains("message") || !body["message"].is_object())
            invalid_form("message", "This field is required", "BASE_TYPE_REQUIRED");
    }
    Channel t = ctx.world.new_thread(parent, type, ctx.account, text_field(body, "name", 1, 100, true));
    if (type == private_thread) t.extra["thread_metadata"]["invitable"] = body.value("invitable", true);
    // The optional fields are tried on a copy, and only its `extra`, which holds the thread
    // metadata, is taken back; the rest of the thread stays as new_thread made it.
    Channel probe = t;
    apply_channel_fields(ctx, g, probe, body, false);
    t.extra = probe.extra;
    json starter;
    // Built before add_channel, so an error in the message's fields ends the request with no empty
    // post left in the guild.
    if (forum) starter = message_json(ctx, probe, ctx.account, body["message"], std::nullopt, ctx.account);
    Channel& made = ctx.effects.add_channel(g, std::move(t));
    if (forum) {
        // A post's first message shares the thread's id, as on Discord, so the ids set when the
        // message was built are replaced before it is stored.
        starter["id"] = id_str(made.id);
        starter["channel_id"] = id_str(made.id);
        ctx.effects.post_message(made, starter);
    }
    json out = ctx.world.channel_json(made);
    write_audit(ctx, g, audit::thread_create, made.id, diff(json::object(), thread_audit_view(out), thread_audit_keys));
    // The message joins the answer only after the audit changes are taken from `out`.
    if (forum) out["message"] = starter;
    return created(std::move(out));
}

}  // namespace emulator::rest
