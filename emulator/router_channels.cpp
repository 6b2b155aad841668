// Channel-side routes: channels and their overwrites, threads, messages, webhooks, invites, and
// the guild's emojis and stickers.
#include "emulator/permissions.hpp"
#include "emulator/router.hpp"
#include "emulator/router_ctx.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace emulator {

namespace {

// Stands for the side of a change that does not exist, as when something is created or deleted.
// JSON null could not do this job, because null is a real value here: a cleared topic is null, not
// missing.
const json absent(json::value_t::discarded);

// Keys that diff() compares between two channel_json renderings. Permission overwrites are left
// out because update_overwrites writes an audit entry of its own for each one; create and delete
// add them by hand.
const std::vector<std::string> channel_audit_keys = {
    "name", "type", "position", "topic", "nsfw", "rate_limit_per_user", "bitrate", "user_limit", "rtc_region",
    "video_quality_mode", "default_auto_archive_duration", "parent_id", "available_tags", "flags"};

// Keys compared for threads. Several of them, such as archived and locked, sit inside
// thread_metadata and are only found after thread_audit_view has lifted them to the top level.
const std::vector<std::string> thread_audit_keys = {"name", "type", "archived", "locked", "auto_archive_duration",
                                                    "rate_limit_per_user", "invitable", "flags"};

// Thread metadata flattened so thread changes read like Discord's thread audit entries.
json thread_audit_view(const json& channel) {
    // Works on a copy, so the loop can walk the original's metadata while new keys go into v. A
    // nested key replaces a top-level one of the same name.
    json v = channel;
    if (channel.contains("thread_metadata"))
        for (const auto& [k, val] : channel["thread_metadata"].items()) v[k] = val;
    return v;
}

// Groups channel types that share one run of positions: categories 2, voice-like 1, the rest 0.
// create_channel numbers a new channel only against its own group, so a new voice channel ignores
// the text channels' positions.
int bucket_of(int type) {
    if (type == guild_category) return 2;
    if (is_voice_like(type)) return 1;
    return 0;
}

// Types that create_message will post to. Forum, media and category channels are refused; a
// forum's messages live in its threads, which do pass.
bool can_hold_messages(int type) {
    return type == guild_text || type == guild_announcement || type == guild_voice || type == guild_stage_voice ||
           is_thread(type) || type == dm || type == group_dm;
}

// Gives the type-specific fields a fresh channel must show even when the request left them out.
// Types without a case, threads and DMs among them, get an empty object rather than null, so
// add_channel can iterate the result.
json default_extra(int type) {
    json e = json::object();
    switch (type) {
        case guild_text:
        case guild_announcement:
            e["topic"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            break;
        case guild_voice:
        case guild_stage_voice:
            e["bitrate"] = 64000;
            e["user_limit"] = 0;
            e["rtc_region"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            // Of the two voice kinds only stage channels have a topic; apply_channel_fields draws
            // the same line when it accepts one.
            if (type == guild_stage_voice) e["topic"] = nullptr;
            break;
        case guild_forum:
        case guild_media:
            e["topic"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            e["available_tags"] = json::array();
            e["default_reaction_emoji"] = nullptr;
            e["default_thread_rate_limit_per_user"] = 0;
            e["default_sort_order"] = nullptr;
            e["default_forum_layout"] = 0;
            break;
        case guild_category:
            e["nsfw"] = false;
            break;
        default:
            break;
    }
    return e;
}

// Goes through unsigned char because std::tolower is undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Ids found in "<@123>", "<@!123>" (users) or "<@&123>" (roles).
std::vector<Snowflake> scan_mentions(const std::string& text, bool roles) {
    // Results keep the order of first appearance and hold each id once. Traced on "<@&12>": j
    // starts at 2, the '&' sets is_role and moves j to 3, the digits end at k = 5 where '>'
    // stands, so 12 is taken only if roles was asked for.
    std::vector<Snowflake> out;
    std::size_t i = 0;
    while ((i = text.find("<@", i)) != std::string::npos) {
        std::size_t j = i + 2;
        bool is_role = j < text.size() && text[j] == '&';
        if (j < text.size() && (text[j] == '!' || text[j] == '&')) ++j;
        std::size_t k = j;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        // Needs at least one digit, a closing '>' and the wanted kind; runs of more than 20 digits
        // are ignored as no id.
        if (k > j && k < text.size() && text[k] == '>' && is_role == roles && k - j <= 20) {
            Snowflake id = std::stoull(text.substr(j, k - j));
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
        // Resumes where the digits stopped, at least two characters further on, so the loop always
        // advances. In "<@<@5>" the first try ends at index 2, just where the real mention begins.
        i = k;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- channel effects

void Router::emit_channel(const Channel& c, const std::string& verb) {
    // Picks the event family from the channel type, so callers pass only CREATE, UPDATE or DELETE.
    // The channel is rendered at the moment of the call: send an UPDATE after changing it and a
    // DELETE while it still exists.
    if (is_thread(c.type)) {
        json data = world_.channel_json(c);
        // A deleted thread is announced with just its identifying fields instead of the full
        // channel object.
        if (verb == "DELETE")
            data = {{"id", id_str(c.id)}, {"guild_id", id_or_null(c.guild_id)}, {"parent_id", id_or_null(c.parent_id)}, {"type", c.type}};
        if (verb == "CREATE") data["newly_created"] = true;
        gateway_.to_channel(c, "THREAD_" + verb, std::move(data));
    } else {
        gateway_.to_channel(c, "CHANNEL_" + verb, world_.channel_json(c));
    }
}

// Common last step of create_channel and create_thread: completes the record, stores it, lists it
// in the guild and announces it. The returned reference points at the stored channel; the argument
// has been moved from.
Channel& Router::add_channel(Guild& g, Channel c) {
    c.guild_id = g.id;
    // An id of 0 means none was chosen yet. create_thread sets one beforehand because its starter
    // message is built before the thread is stored.
    if (c.id == 0) c.id = world_.next_id();
    // Defaults fill only the keys that are missing, so values already validated by the caller win.
    json defaults = default_extra(c.type);
    for (const auto& [k, v] : defaults.items())
        if (!c.extra.contains(k)) c.extra[k] = v;
    // Copied first, since c is moved into the map on the next line and must not be read
    // afterwards.
    Snowflake id = c.id;
    world_.channels[id] = std::move(c);
    g.channels.push_back(id);
    emit_channel(world_.channels.at(id), "CREATE");
    return world_.channels.at(id);
}

// Removes a channel with everything that hangs on it: threads, webhooks and invites. The reference
// c is dead once this returns, so callers must take what they need from it beforehand, as
// delete_channel does.
void Router::remove_channel(Guild& g, Channel& c) {
    Snowflake id = c.id;
    // Sent before any removal, because the event is rendered from the live channel.
    emit_channel(c, "DELETE");
    // Threads go with their channel; a category's channels lose their parent.
    std::vector<Snowflake> threads;
    // Threads are only collected here. Removing them at once would change g.channels under the
    // running loop.
    for (Snowflake cid : g.channels) {
        Channel* other = world_.find_channel(cid);
        if (!other || other->parent_id != id) continue;
        if (is_thread(other->type)) {
            threads.push_back(cid);
        } else {
            // The parent is cleared before the event, so the UPDATE already shows the child
            // outside the category.
            other->parent_id.reset();
            emit_channel(*other, "UPDATE");
        }
    }
    // Each thread is announced while it is still stored, then dropped from both the channel map
    // and the guild's list; the two must stay in step.
    for (Snowflake tid : threads) {
        emit_channel(world_.channels.at(tid), "DELETE");
        world_.channels.erase(tid);
        std::erase(g.channels, tid);
    }
    // Remembers whether any webhook went, so that a channel without webhooks causes no
    // WEBHOOKS_UPDATE.
    bool had_webhooks = false;
    for (auto it = world_.webhooks.begin(); it != world_.webhooks.end();) {
        if (it->second.channel_id == id) {
            it = world_.webhooks.erase(it);
            had_webhooks = true;
        } else {
            ++it;
        }
    }
    // Invites to the channel vanish without an INVITE_DELETE event of their own.
    for (auto it = world_.invites.begin(); it != world_.invites.end();)
        it = it->second.channel_id == id ? world_.invites.erase(it) : std::next(it);
    if (had_webhooks)
        gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(id)}});
    // From here on c refers to a destroyed object, so the last line uses the saved id.
    world_.channels.erase(id);
    std::erase(g.channels, id);
}

// Turns the request's list into records, reporting errors under the item's index, such as
// "permission_overwrites.2.id". Null counts as an empty list. Nothing is stored, so callers can
// still check permissions on the result.
std::vector<Overwrite> Router::parse_overwrites(const json& value) {
    std::vector<Overwrite> out;
    if (value.is_null()) return out;
    if (!value.is_array()) invalid_form("permission_overwrites", "Expected a list.", "LIST_TYPE_CONVERT");
    for (std::size_t i = 0; i < value.size(); ++i) {
        const json& o = value[i];
        auto field = fmt::format("permission_overwrites.{}", i);
        if (!o.is_object() || !o.contains("id")) invalid_form(field + ".id", "This field is required", "BASE_TYPE_REQUIRED");
        Overwrite ow;
        ow.id = parse_id(o["id"], field + ".id");
        // Type 0 is a role and 1 a member; a missing type is read as a role. Text is accepted as
        // well: "member" or "1" gives 1, and other text gives 0.
        const json& t = o.value("type", json(0));
        if (t.is_string())
            ow.type = t == "member" || t == "1" ? 1 : 0;
        else if (t.is_number_integer() && (t == 0 || t == 1))
            ow.type = t.get<int>();
        else
            invalid_form(field + ".type", "Value must be one of (0, 1).", "BASE_TYPE_CHOICES");
        // A missing mask means no bits, not "leave as it was", so an overwrite sent with allow
        // alone ends up with an empty deny.
        ow.allow = o.contains("allow") ? parse_permissions(o["allow"], field + ".allow") : 0;
        ow.deny = o.contains("deny") ? parse_permissions(o["deny"], field + ".deny") : 0;
        // One overwrite per id: a later item replaces an earlier one and takes its place at the
        // end. Ids 5, 7, 5 give 7 and then the second 5. update_overwrites matches by id and
        // depends on this.
        std::erase_if(out, [&](const Overwrite& x) { return x.id == ow.id; });
        out.push_back(ow);
    }
    return out;
}

// Validates the fields present in the body and writes them to c one after another. A bad field
// throws with the earlier ones already written, so callers pass a channel that is not yet in the
// world or a copy of one. When creating, the name is required and the type is left to the caller.
void Router::apply_channel_fields(Ctx& ctx, Guild& g, Channel& c, const json& body, bool creating) {
    if (body.contains("name") || creating) c.name = text_field(body, "name", 1, 100, true);
    bool threadish = is_thread(c.type);
    // Touches a key only when the request carries it, so omitted fields keep their current value.
    auto set_if = [&](const char* key, auto validate) {
        if (body.contains(key)) c.extra[key] = validate(body[key]);
    };
    // Only text and announcement channels can turn into each other; naming the current type is
    // accepted too. The new type is set before the checks below, so they apply the rules of the
    // type the channel will have.
    if (body.contains("type") && !creating) {
        long long t = int_field(body, "type", 0, 16);
        bool convertible = (c.type == guild_text && t == guild_announcement) || (c.type == guild_announcement && t == guild_text);
        if (t != c.type && !convertible) invalid_form("type", "Cannot convert channel type.", "CHANNEL_TYPE_INVALID");
        c.type = static_cast<int>(t);
    }
    if (c.type != guild_category && c.type != guild_voice && !threadish) {
        // Forum and media channels may hold a guideline text of 4096 characters in the topic,
        // other types 1024.
        std::size_t max_topic = c.type == guild_forum || c.type == guild_media ? 4096 : 1024;
        set_if("topic", [&](const json& v) { return v.is_null() ? json(nullptr) : json(text_field(body, "topic", 0, max_topic, false)); });
    }
    set_if("nsfw", [&](const json& v) { return v.is_null() ? json(false) : json(bool_field(body, "nsfw")); });
    // Slow mode in seconds, at most 21600, which is six hours. It applies to threads too, but not
    // to categories.
    if (c.type != guild_category)
        set_if("rate_limit_per_user", [&](const json&) { return json(int_field(body, "rate_limit_per_user", 0, 21600)); });
    if (is_voice_like(c.type)) {
        // The ceiling comes from the guild rather than a constant. Null goes back to 64000, the
        // value default_extra gives a new voice channel.
        set_if("bitrate", [&](const json& v) {
            return v.is_null() ? json(64000) : json(int_field(body, "bitrate", 8000, g.bitrate_limit()));
        });
        // Stage channels may seat up to 10000, ordinary voice channels 99. Null becomes 0, the
        // same value a new channel starts with.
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
            long long d = int_field(body, "default_auto_archive_duration", 60, 10080);
            // The range check alone would let through values such as 90. Only an hour, a day,
            // three days and a week, counted in minutes, are allowed.
            if (d != 60 && d != 1440 && d != 4320 && d != 10080)
                invalid_form("default_auto_archive_duration", "Value must be one of {60, 1440, 4320, 10080}.", "BASE_TYPE_CHOICES");
            return json(d);
        });
    }
    if (c.type == guild_forum || c.type == guild_media) {
        // Forum settings are stored in the form the client sent them.
        for (const char* key : {"available_tags", "default_reaction_emoji", "default_sort_order", "default_forum_layout"})
            if (body.contains(key)) c.extra[key] = body[key];
        set_if("default_thread_rate_limit_per_user",
               [&](const json&) { return json(int_field(body, "default_thread_rate_limit_per_user", 0, 21600)); });
    }
    // Threads have no position of their own, so one sent for a thread is ignored, as is a null.
    if (body.contains("position") && !body["position"].is_null() && !threadish)
        c.position = static_cast<int>(int_field(body, "position", 0, 100000));
    // Null takes the channel out of its category. Otherwise the parent must be a category of the
    // same guild, and a category cannot itself have a parent. For threads the key is ignored, so
    // they cannot be moved to another channel this way.
    if (body.contains("parent_id") && !threadish) {
        auto parent = parse_id_or_null(body["parent_id"], "parent_id");
        if (parent) {
            Channel* p = world_.find_channel(*parent);
            if (!p || p->guild_id != g.id || p->type != guild_category || c.type == guild_category)
                invalid_form("parent_id", "Invalid category", "CHANNEL_PARENT_INVALID");
        }
        c.parent_id = parent;
    }
    if (threadish) {
        // Thread state lives in a nested object, so these keys are written there and not beside
        // the others in extra. Nulls are skipped and leave the old value.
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

// Replaces the channel's overwrites and writes one audit entry for each that was removed, added or
// altered, matching old to new by id. It sends no event: callers compare or know the change and
// send a single CHANNEL_UPDATE themselves.
void Router::update_overwrites(Ctx& ctx, Guild& g, Channel& c, std::vector<Overwrite> wanted) {
    // Extra audit details naming the overwrite's target. The role's name is added only for role
    // overwrites whose role still exists.
    auto options = [&](const Overwrite& o) {
        json opt = {{"id", id_str(o.id)}, {"type", std::to_string(o.type)}};
        if (o.type == 0)
            if (auto r = g.roles.find(o.id); r != g.roles.end()) opt["role_name"] = r->second.name;
        return opt;
    };
    // The old list is kept aside because both loops below compare against it after the channel has
    // been changed.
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
        // An id that was not there before is a creation, with every old side absent. Unchanged
        // overwrites match neither branch and leave no trace in the audit log.
        if (it == old.end()) {
            write_audit(ctx, g, audit::channel_overwrite_create, c.id,
                        json::array({change("id", absent, id_str(w.id)), change("type", absent, w.type),
                                     change("allow", absent, std::to_string(w.allow)),
                                     change("deny", absent, std::to_string(w.deny))}),
                        options(w));
        } else if (it->allow != w.allow || it->deny != w.deny || it->type != w.type) {
            // Lists only the masks that differ, so raising allow alone does not mention deny.
            // Masks are written as decimal strings, the way Discord sends permissions.
            json changes = json::array();
            if (it->allow != w.allow) changes.push_back(change("allow", std::to_string(it->allow), std::to_string(w.allow)));
            if (it->deny != w.deny) changes.push_back(change("deny", std::to_string(it->deny), std::to_string(w.deny)));
            write_audit(ctx, g, audit::channel_overwrite_update, c.id, changes, options(w));
        }
    }
}

// ---------------------------------------------------------------- channels

host::RestResponse Router::list_channels(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = json::array();
    // The guild's list holds threads as well; they are skipped here and reported by
    // list_active_threads.
    for (Snowflake cid : g.channels)
        if (auto* c = world_.find_channel(cid); c && !is_thread(c->type)) out.push_back(world_.channel_json(*c));
    return ok(out);
}

// Reports threads that are not archived, across the whole guild. A thread without metadata counts
// as active. The members list is always sent empty.
host::RestResponse Router::list_active_threads(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json threads = json::array();
    for (Snowflake cid : g.channels)
        if (auto* c = world_.find_channel(cid); c && is_thread(c->type)) {
            // value() returns a temporary; binding it to a const reference keeps it alive to the
            // end of the block.
            const json& meta = c->extra.value("thread_metadata", json::object());
            if (!meta.value("archived", false)) threads.push_back(world_.channel_json(*c));
        }
    return ok({{"threads", threads}, {"members", json::array()}});
}

// Everything is checked on a local channel, and the world changes only at add_channel. A refused
// field, overwrite or quota therefore leaves no half-made channel and sends no event.
host::RestResponse Router::create_channel(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_channels);
    const json& body = ctx.body();
    // A missing or null type means a text channel.
    int type = body.contains("type") && !body["type"].is_null() ? static_cast<int>(int_field(body, "type", 0, 16)) : guild_text;
    // Threads and DMs are absent from this set because they are created through their own routes.
    static const std::set<int> allowed = {guild_text, guild_voice, guild_category, guild_announcement,
                                          guild_stage_voice, guild_forum, guild_media};
    if (!allowed.count(type)) invalid_form("type", "Value must be one of {0, 2, 4, 5, 13, 15, 16}.", "BASE_TYPE_CHOICES");
    Channel c;
    c.type = type;
    c.guild_id = g.id;
    c.extra = default_extra(type);
    // Noted now, because later c.position alone cannot tell an omitted position from one that was
    // sent.
    bool position_given = body.contains("position") && !body["position"].is_null();
    apply_channel_fields(ctx, g, c, body, true);
    if (body.contains("permission_overwrites")) c.overwrites = parse_overwrites(body["permission_overwrites"]);
    // Setting overwrites needs the role permission on top of the channel one. All allow and deny
    // bits are gathered into one mask, for example 0x400 allowed and 0x800 denied give 0xC00, and
    // the account must be able to grant the whole of it.
    if (!c.overwrites.empty()) {
        require(g, ctx.account, perm::manage_roles);
        std::uint64_t bits = 0;
        for (const auto& o : c.overwrites) bits |= o.allow | o.deny;
        require_grantable(g, ctx.account, bits);
    }
    // Categories count towards the limit of 500, threads do not.
    std::size_t count = 0;
    for (Snowflake cid : g.channels)
        if (auto* other = world_.find_channel(cid); other && !is_thread(other->type)) ++count;
    if (count >= 500) throw ApiError(400, 30013, "Maximum number of guild channels reached (500)");
    if (!position_given) {
        // Starting at -1 puts the first channel of a group at 0. With text channels at 0 and 1 and
        // one voice channel at 0, a new text channel gets 2 and a new voice channel 1.
        int top = -1;
        for (Snowflake cid : g.channels)
            if (auto* other = world_.find_channel(cid); other && !is_thread(other->type) && bucket_of(other->type) == bucket_of(type))
                top = std::max(top, other->position);
        c.position = top + 1;
    }
    // The local c is moved away here; the code below reads the stored channel through made.
    Channel& made = add_channel(g, std::move(c));
    json out = world_.channel_json(made);
    json changes = diff(json::object(), out, channel_audit_keys);
    json ows = json::array();
    for (const auto& o : made.overwrites)
        ows.push_back({{"id", id_str(o.id)}, {"type", o.type}, {"allow", std::to_string(o.allow)}, {"deny", std::to_string(o.deny)}});
    // Added by hand since the key list omits overwrites. It is recorded even when the list is
    // empty.
    changes.push_back(change("permission_overwrites", absent, ows));
    write_audit(ctx, g, audit::channel_create, made.id, changes);
    return created(out);
}

// Works in two passes: the first checks the whole list, the second applies it. An invalid item
// anywhere rejects the request before a single channel has moved.
host::RestResponse Router::move_channels(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_channels);
    const json& body = ctx.array_body();
    // One checked item. parent has three states: an empty outer optional means the key was not
    // sent, an empty inner one means null and detaches the channel, and a value names the new
    // category.
    struct Move {
        Channel* c;
        std::optional<int> position;
        std::optional<std::optional<Snowflake>> parent;
        bool lock;
    };
    std::vector<Move> moves;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const json& item = body[i];
        auto field = fmt::format("{}", i);
        if (!item.is_object() || !item.contains("id")) invalid_form(field + ".id", "This field is required", "BASE_TYPE_REQUIRED");
        Channel* c = world_.find_channel(parse_id(item["id"], field + ".id"));
        // Threads are refused because they have neither a position nor a category.
        if (!c || c->guild_id != g.id || is_thread(c->type)) invalid_form(field + ".id", "Unknown channel", "CHANNEL_INVALID");
        Move m{c, std::nullopt, std::nullopt, false};
        if (item.contains("position") && !item["position"].is_null())
            m.position = static_cast<int>(int_field(item, "position", 0, 100000));
        if (item.contains("parent_id")) {
            auto parent = parse_id_or_null(item["parent_id"], field + ".parent_id");
            if (parent) {
                Channel* p = world_.find_channel(*parent);
                if (!p || p->guild_id != g.id || p->type != guild_category || c->type == guild_category)
                    invalid_form(field + ".parent_id", "Invalid category", "CHANNEL_PARENT_INVALID");
            }
            m.parent = parent;
        }
        if (item.contains("lock_permissions") && item["lock_permissions"].is_boolean()) m.lock = item["lock_permissions"].get<bool>();
        moves.push_back(m);
    }
    // Items are applied in request order, so a channel listed twice ends with the later values.
    for (auto& m : moves) {
        json before = world_.channel_json(*m.c);
        if (m.position) m.c->position = *m.position;
        if (m.parent) {
            m.c->parent_id = *m.parent;
            // Syncing permissions works only together with a new non-null parent in the same item.
            // The category was checked in the first pass, so at() finds it.
            if (m.lock && *m.parent) m.c->overwrites = world_.channels.at(**m.parent).overwrites;
        }
        json after = world_.channel_json(*m.c);
        // An item that changes nothing sends no event. Reordering alone sends an UPDATE but no
        // audit entry, because only parent_id is compared for the log.
        if (before != after) {
            emit_channel(*m.c, "UPDATE");
            json changes = diff(before, after, {"parent_id"});
            if (!changes.empty()) write_audit(ctx, g, audit::channel_update, m.c->id, changes);
        }
    }
    return no_content();
}

host::RestResponse Router::get_channel(Ctx& ctx) { return ok(world_.channel_json(channel_for(ctx, ctx.params[0]))); }

// Builds the edited channel as a copy, finishes all checks, and only then replaces the original,
// so a failed request leaves it untouched. Field changes and overwrite changes get separate audit
// entries but share one UPDATE event.
host::RestResponse Router::edit_channel(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    const json& body = ctx.body();
    bool thread = is_thread(c.type);
    if (thread) {
        // A thread's owner may edit it without the permission to manage threads.
        if (!(perm::in_channel(world_, g, c, ctx.account) & perm::manage_threads) && c.owner_id != ctx.account)
            missing_permissions();
    } else {
        require_in(g, c, ctx.account, perm::manage_channels);
    }
    // apply_channel_fields may throw halfway, which then costs only this copy.
    Channel next = c;
    apply_channel_fields(ctx, g, next, body, false);
    // Keeps "not sent" apart from "sent empty": the first leaves the overwrites alone, the second
    // removes them all.
    std::optional<std::vector<Overwrite>> overwrites;
    if (body.contains("permission_overwrites") && !thread) {
        overwrites = parse_overwrites(body["permission_overwrites"]);
        require_in(g, c, ctx.account, perm::manage_roles);
        std::uint64_t bits = 0;
        for (const auto& o : *overwrites) bits |= o.allow | o.deny;
        require_grantable_in(g, c, ctx.account, bits);
    }
    // Copies the category's overwrites, using next so that a parent given in the same request
    // counts. An explicit list in the body takes priority.
    if (body.value("lock_permissions", false) && next.parent_id && !overwrites)
        overwrites = world_.channels.at(*next.parent_id).overwrites;
    json before = world_.channel_json(c);
    std::vector<Overwrite> old_overwrites = c.overwrites;
    // The new channel starts with the current overwrites. update_overwrites below has to see them
    // as the old state in order to log the differences.
    next.overwrites = c.overwrites;
    // Puts the channel's own message store back in place of the copy that next took, so the move
    // on the next line carries the original messages over.
    next.messages.swap(c.messages);
    c = std::move(next);
    json changes = thread ? diff(thread_audit_view(before), thread_audit_view(world_.channel_json(c)), thread_audit_keys)
                          : diff(before, world_.channel_json(c), channel_audit_keys);
    if (!changes.empty()) write_audit(ctx, g, thread ? audit::thread_update : audit::channel_update, c.id, changes);
    if (overwrites) update_overwrites(ctx, g, c, *overwrites);
    json after = world_.channel_json(c);
    // Compared with the state before all changes, so one event covers fields and overwrites
    // together and an edit without effect sends none.
    if (before != after) emit_channel(c, "UPDATE");
    return ok(after);
}

// Takes the JSON, the audit changes and the id before removal, then removes and logs. The reply is
// the channel as it was just before deletion.
host::RestResponse Router::delete_channel(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (!c.guild_id) return ok(world_.channel_json(c));  // closing a DM changes nothing here
    Guild& g = guild_of(c);
    bool thread = is_thread(c.type);
    require_in(g, c, ctx.account, thread ? perm::manage_threads : perm::manage_channels);
    json out = world_.channel_json(c);
    json changes = thread ? diff(thread_audit_view(out), json::object(), thread_audit_keys)
                          : diff(out, json::object(), channel_audit_keys);
    // Threads carry no overwrites of their own, so only real channels list them here.
    if (!thread) changes.push_back(change("permission_overwrites", out["permission_overwrites"], absent));
    // remove_channel destroys the object behind c, so the id has to be copied first.
    Snowflake id = c.id;
    remove_channel(g, c);
    write_audit(ctx, g, thread ? audit::thread_delete : audit::channel_delete, id, changes);
    return ok(out);
}

// Creates or replaces the overwrite of one role or member. It builds the full wanted list and
// hands it to update_overwrites, which works out whether this is a creation, an update or nothing.
host::RestResponse Router::put_overwrite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    if (is_thread(c.type)) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    Snowflake target = parse_path_id(ctx.params[1], 10009, "Overwrite");
    const json& body = ctx.body();
    if (!body.contains("type")) invalid_form("type", "This field is required", "BASE_TYPE_REQUIRED");
    json item = body;
    // The id from the path replaces one in the body. Wrapping the single item in a list lets it
    // share the checks of parse_overwrites, whose result then has exactly one element.
    item["id"] = id_str(target);
    Overwrite o = parse_overwrites(json::array({item})).front();
    require_in(g, c, ctx.account, perm::manage_roles);
    // Denied bits count as well as allowed ones: an account must be able to grant a permission
    // before it may set it either way.
    require_grantable_in(g, c, ctx.account, o.allow | o.deny);
    if (o.type == 0 && !g.roles.count(target)) unknown(10011, "Unknown Role");
    if (o.type == 1 && !world_.find_user(target)) unknown(10013, "Unknown User");
    std::vector<Overwrite> wanted = c.overwrites;
    auto it = std::find_if(wanted.begin(), wanted.end(), [&](const Overwrite& w) { return w.id == target; });
    if (it == wanted.end())
        wanted.push_back(o);
    else
        *it = o;
    json before = world_.channel_json(c);
    update_overwrites(ctx, g, c, wanted);
    // Sending an overwrite identical to the existing one answers normally but causes neither an
    // event nor an audit entry.
    if (world_.channel_json(c) != before) emit_channel(c, "UPDATE");
    return no_content();
}

// Drops one overwrite by target id through the same list-based path as put_overwrite.
host::RestResponse Router::delete_overwrite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    if (is_thread(c.type)) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    Snowflake target = parse_path_id(ctx.params[1], 10009, "Overwrite");
    require_in(g, c, ctx.account, perm::manage_roles);
    std::vector<Overwrite> wanted = c.overwrites;
    // erase_if returns how many went. Zero means there was no such overwrite, and the request
    // still succeeds, without event or log.
    if (!std::erase_if(wanted, [&](const Overwrite& w) { return w.id == target; })) return no_content();
    update_overwrites(ctx, g, c, wanted);
    emit_channel(c, "UPDATE");
    return no_content();
}

// Opens a thread under a text, announcement, forum or media channel. In the last two the thread is
// a post and needs a first message, which is validated before the thread is stored so that a bad
// message does not leave an empty thread behind.
host::RestResponse Router::create_thread(Ctx& ctx) {
    Channel& parent = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(parent);
    const json& body = ctx.body();
    bool forum = parent.type == guild_forum || parent.type == guild_media;
    if (parent.type != guild_text && parent.type != guild_announcement && !forum)
        throw ApiError(400, 50024, "Cannot execute action on this channel type");
    // Without a type, a thread in a text or announcement channel is private, while forum posts are
    // public.
    int type = forum ? public_thread : private_thread;
    if (body.contains("type") && !body["type"].is_null() && !forum) {
        // The range 10 to 12 covers the three thread types.
        type = static_cast<int>(int_field(body, "type", 10, 12));
    }
    require_in(g, parent, ctx.account,
               type == private_thread ? perm::create_private_threads : perm::create_public_threads);
    if (forum) {
        require_in(g, parent, ctx.account, perm::send_messages);
        if (!body.contains("message") || !body["message"].is_object())
            invalid_form("message", "This field is required", "BASE_TYPE_REQUIRED");
    }
    Channel t;
    t.id = world_.next_id();
    t.type = type;
    t.guild_id = g.id;
    t.parent_id = parent.id;
    t.owner_id = ctx.account;
    t.name = text_field(body, "name", 1, 100, true);
    // Uses the parent's default when it is a number. A default that is missing or was cleared to
    // null falls back to 1440 minutes, one day.
    long long archive = parent.extra.value("default_auto_archive_duration", json(1440)).is_number()
                            ? parent.extra["default_auto_archive_duration"].get<long long>()
                            : 1440;
    t.extra["rate_limit_per_user"] = 0;
    t.extra["thread_metadata"] = {{"archived", false},
                                  {"auto_archive_duration", archive},
                                  {"archive_timestamp", world_.iso_time(world_.now())},
                                  {"locked", false},
                                  {"create_timestamp", world_.iso_time(world_.now())}};
    // Only private threads have this flag, and it defaults to true.
    if (type == private_thread) t.extra["thread_metadata"]["invitable"] = body.value("invitable", true);
    // The remaining fields are validated on a copy and only extra is taken back, so slow mode and
    // metadata from the body reach the thread while its name, parent and owner stay as set above.
    Channel probe = t;
    apply_channel_fields(ctx, g, probe, body, false);
    t.extra = probe.extra;
    json starter;
    // Built against the copy, which already has the thread's id, parent and guild, because the
    // thread itself is not in the world yet.
    if (forum) starter = message_json(probe, ctx.account, body["message"], std::nullopt, ctx.account);
    Channel& made = add_channel(g, std::move(t));
    if (forum) {
        // A forum post's first message shares the id of its thread. This replaces the id
        // message_json made up, while the timestamp it derived from that id stays.
        starter["id"] = id_str(made.id);
        starter["channel_id"] = id_str(made.id);
        post_message(made, starter);
    }
    // Rendered after the starter message was posted, since posting updates the thread's last
    // message id.
    json out = world_.channel_json(made);
    write_audit(ctx, g, audit::thread_create, made.id, diff(json::object(), thread_audit_view(out), thread_audit_keys));
    if (forum) out["message"] = starter;
    return created(out);
}

// ---------------------------------------------------------------- messages

void Router::validate_embeds(const json& embeds) {
    if (!embeds.is_array()) invalid_form("embeds", "Expected a list.", "LIST_TYPE_CONVERT");
    if (embeds.size() > 10) invalid_form("embeds", "Must be 10 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    // Text length summed over all embeds of the message. Two embeds with 4000-character
    // descriptions each pass the limit of 4096, but their total of 8000 is refused at the end.
    std::size_t total = 0;
    for (std::size_t i = 0; i < embeds.size(); ++i) {
        const json& e = embeds[i];
        auto at = fmt::format("embeds.{}", i);
        if (!e.is_object()) invalid_form(at, "Expected an object.", "DICT_TYPE_CONVERT");
        // Checks one optional text and adds its length to the total. Lengths are code points, not
        // bytes, so "é" counts as one. Missing or null texts add nothing.
        auto check = [&](const json& obj, const char* key, std::size_t max, const std::string& path) {
            if (!obj.contains(key) || obj[key].is_null()) return;
            if (!obj[key].is_string()) invalid_form(path, "Could not interpret value as string.", "BASE_TYPE_STRING");
            auto n = code_points(obj[key].get<std::string>());
            if (n > max) invalid_form(path, fmt::format("Must be {} or fewer in length.", max), "BASE_TYPE_MAX_LENGTH");
            total += n;
        };
        check(e, "title", 256, at + ".title");
        check(e, "description", 4096, at + ".description");
        if (e.contains("footer") && e["footer"].is_object()) check(e["footer"], "text", 2048, at + ".footer.text");
        if (e.contains("author") && e["author"].is_object()) check(e["author"], "name", 256, at + ".author.name");
        if (e.contains("fields")) {
            const json& fields = e["fields"];
            if (!fields.is_array()) invalid_form(at + ".fields", "Expected a list.", "LIST_TYPE_CONVERT");
            if (fields.size() > 25) invalid_form(at + ".fields", "Must be 25 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
            // Every field needs both a name and a value, and both count towards the total.
            for (std::size_t f = 0; f < fields.size(); ++f) {
                auto fat = fmt::format("{}.fields.{}", at, f);
                if (!fields[f].contains("name")) invalid_form(fat + ".name", "This field is required", "BASE_TYPE_REQUIRED");
                if (!fields[f].contains("value")) invalid_form(fat + ".value", "This field is required", "BASE_TYPE_REQUIRED");
                check(fields[f], "name", 256, fat + ".name");
                check(fields[f], "value", 1024, fat + ".value");
            }
        }
    }
    if (total > 6000) invalid_form("embeds", "Embed size exceeds maximum size of 6000", "MAX_EMBED_SIZE_EXCEEDED");
}

// Validates a request body and builds the complete message, but does not put it in the channel;
// post_message does that. author is the sending user, or is ignored when webhook_id is given.
// actor is the account whose permissions decide on @everyone.
json Router::message_json(Channel& c, Snowflake author, json body, std::optional<Snowflake> webhook_id, Snowflake actor) {
    std::string content;
    if (body.contains("content") && !body["content"].is_null()) {
        if (!body["content"].is_string()) invalid_form("content", "Could not interpret value as string.", "BASE_TYPE_STRING");
        content = body["content"].get<std::string>();
        // The limit counts code points, so text with multi-byte characters is not cut short.
        if (code_points(content) > 2000) invalid_form("content", "Must be 2000 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    }
    json embeds = json::array();
    if (body.contains("embeds") && !body["embeds"].is_null()) {
        validate_embeds(body["embeds"]);
        for (const auto& e : body["embeds"]) {
            json copy = e;
            if (!copy.contains("type")) copy["type"] = "rich";
            embeds.push_back(copy);
        }
    }
    json attachments = json::array();
    if (body.contains("attachments") && body["attachments"].is_array()) {
        for (const auto& a : body["attachments"]) {
            // Each attachment gets its own id, which also makes its storage path unique when two
            // files share a name.
            Snowflake aid = world_.next_id();
            std::string filename = a.value("filename", std::string("file"));
            std::string path = fmt::format("attachments/{}/{}/{}", c.id, aid, filename);
            std::size_t size = a.value("size", std::size_t{0});
            if (a.contains("data") && a["data"].is_string()) {
                std::string bytes = base64_decode(a["data"].get<std::string>(), "attachments");
                // The decoded length replaces the size the client stated. Without data, the stated
                // size is kept, or 0.
                size = bytes.size();
                world_.assets[path] = bytes;
                // The sink is an optional hook that receives a copy of stored bytes; without one,
                // the asset only stays in memory.
                if (world_.asset_sink) world_.asset_sink(path, bytes);
            }
            std::string url = a.value("url", world_.cdn_base + "/" + path);
            json att = {{"id", id_str(aid)}, {"filename", filename}, {"size", size}, {"url", url}, {"proxy_url", url}};
            if (a.contains("content_type")) att["content_type"] = a["content_type"];
            attachments.push_back(att);
        }
    }
    bool has_stickers = body.contains("sticker_ids") && body["sticker_ids"].is_array() && !body["sticker_ids"].empty();
    bool has_components = body.contains("components") && body["components"].is_array() && !body["components"].empty();
    // Any one of text, embeds, attachments, stickers or components is enough. Checked only now
    // because the lists had to be read first.
    if (content.empty() && embeds.empty() && attachments.empty() && !has_stickers && !has_components)
        throw ApiError(400, 50006, "Cannot send an empty message");

    // Stays null in a DM, which switches off role mentions, member data and the guild's permission
    // check below.
    Guild* g = c.guild_id ? world_.find_guild(*c.guild_id) : nullptr;
    json msg;
    Snowflake id = world_.next_id();
    msg["type"] = 0;
    msg["content"] = content;
    msg["mentions"] = json::array();
    msg["mention_roles"] = json::array();
    msg["attachments"] = attachments;
    msg["embeds"] = embeds;
    // Derived from the id itself, so the timestamp and the ordering by id agree.
    msg["timestamp"] = world_.iso_time(World::snowflake_time(id));
    msg["edited_timestamp"] = nullptr;
    msg["flags"] = body.value("flags", 0);
    msg["components"] = has_components ? body["components"] : json::array();
    msg["id"] = id_str(id);
    msg["channel_id"] = id_str(c.id);
    if (webhook_id) {
        const Webhook& w = world_.webhooks.at(*webhook_id);
        // Name and avatar may be overridden for this one message; the webhook's own record is not
        // changed.
        std::string name = w.name;
        if (body.contains("username") && !body["username"].is_null()) name = text_field(body, "username", 1, 80, false);
        json a = {{"id", id_str(*webhook_id)}, {"username", name}, {"avatar", w.avatar ? json(*w.avatar) : json(nullptr)},
                  {"discriminator", "0000"}, {"public_flags", 0}, {"flags", 0}, {"bot", w.author_bot},
                  {"global_name", nullptr}};
        if (body.contains("avatar_url") && body["avatar_url"].is_string()) a["avatar_url"] = body["avatar_url"];
        msg["author"] = a;
        // Marks the message as a webhook's. edit_message, delete_message and post_message test
        // this key, because the author id here belongs to no user account.
        msg["webhook_id"] = id_str(*webhook_id);
    } else {
        msg["author"] = world_.user_json(author);
    }
    msg["pinned"] = false;
    msg["mention_everyone"] = false;
    msg["tts"] = body.value("tts", false);

    // Mentions, honouring allowed_mentions the way Discord does.
    const json* allowed = body.contains("allowed_mentions") && body["allowed_mentions"].is_object() ? &body["allowed_mentions"] : nullptr;
    // Without allowed_mentions every kind of mention counts. With it, only the kinds in "parse"
    // do: {"parse": ["users"]} pings users but neither roles nor everyone.
    auto parse_allows = [&](const char* what) {
        if (!allowed) return true;
        const json& p = allowed->value("parse", json::array());
        return std::find(p.begin(), p.end(), json(what)) != p.end();
    };
    // Covers ids named one by one: {"parse": [], "users": ["5"]} lets only user 5 through. Ids may
    // be sent as strings or numbers.
    auto listed = [&](const char* key, Snowflake id) {
        if (!allowed || !allowed->contains(key)) return false;
        for (const auto& v : (*allowed)[key])
            if (v.is_string() ? v.get<std::string>() == id_str(id) : (v.is_number() && v.get<Snowflake>() == id)) return true;
        return false;
    };
    // Webhooks and DMs need no permission for this. The order matters: g is only dereferenced once
    // it is known not to be null.
    bool may_everyone = webhook_id.has_value() || !g ||
                        (perm::in_channel(world_, *g, c, actor) & perm::mention_everyone);
    if ((content.find("@everyone") != std::string::npos || content.find("@here") != std::string::npos) &&
        may_everyone && parse_allows("everyone"))
        msg["mention_everyone"] = true;
    std::vector<Snowflake> mentioned;
    // Mentions of users the world does not know are dropped here, and unknown roles are dropped
    // below.
    for (Snowflake uid : scan_mentions(content, false))
        if (world_.find_user(uid) && (parse_allows("users") || listed("users", uid))) mentioned.push_back(uid);
    for (Snowflake rid : scan_mentions(content, true))
        if (g && g->roles.count(rid) && (parse_allows("roles") || listed("roles", rid)))
            msg["mention_roles"].push_back(id_str(rid));

    if (body.contains("message_reference") && body["message_reference"].is_object()) {
        const json& ref = body["message_reference"];
        Snowflake mid = parse_id(ref.value("message_id", json(nullptr)), "message_reference.message_id");
        // A reference without a channel means a message in the same channel.
        Snowflake cid = ref.contains("channel_id") ? parse_id(ref["channel_id"], "message_reference.channel_id") : c.id;
        Channel* rc = world_.find_channel(cid);
        // The default iterator is only a filler for a missing channel; the test on the next line
        // checks rc first and never compares it.
        auto it = rc ? rc->messages.find(mid) : decltype(c.messages)::iterator{};
        if (!rc || it == rc->messages.end()) {
            // A missing target is an error unless the client turned that off; then the message
            // goes out as an ordinary one without a reference.
            if (ref.value("fail_if_not_exists", true))
                invalid_form("message_reference", "Unknown message", "MESSAGE_REFERENCE_UNKNOWN_MESSAGE");
        } else {
            msg["type"] = 19;
            msg["message_reference"] = {{"type", 0}, {"message_id", id_str(mid)}, {"channel_id", id_str(cid)}};
            if (g) msg["message_reference"]["guild_id"] = id_str(g->id);
            json referenced = it->second;
            // The quoted message loses its own quote, so a chain of replies nests one level deep
            // instead of growing with each answer.
            referenced.erase("referenced_message");
            msg["referenced_message"] = referenced;
            // A reply pings the quoted author by default, but once allowed_mentions is present it
            // does so only if replied_user is true.
            bool ping = allowed ? allowed->value("replied_user", false) : true;
            const json& ra = it->second["author"];
            // A webhook's author is not a user and cannot be pinged. The search prevents a double
            // entry when the text already mentions the same person.
            if (ping && !it->second.contains("webhook_id")) {
                Snowflake rid = parse_id(ra["id"], "author");
                if (std::find(mentioned.begin(), mentioned.end(), rid) == mentioned.end()) mentioned.push_back(rid);
            }
        }
    }
    for (Snowflake uid : mentioned) {
        json u = world_.user_json(uid);
        // In a guild, each mentioned user who is a member also carries the member data.
        if (g)
            if (auto* m = world_.find_member(*g, uid)) u["member"] = world_.member_json(*g, *m, false);
        msg["mentions"].push_back(u);
    }
    return msg;
}

// Puts a finished message into the channel and announces it. The message must already hold a valid
// id and author, as message_json provides. The stored and returned form has no guild_id or member;
// those go only into the event.
json Router::post_message(Channel& c, json message) {
    Snowflake id = parse_id(message["id"], "id");
    c.messages[id] = message;
    c.last_message_id = id;
    json event = message;
    if (c.guild_id) {
        event["guild_id"] = id_str(*c.guild_id);
        Guild* g = world_.find_guild(*c.guild_id);
        // Webhook messages are skipped because their author id has no membership to look up.
        if (g && !message.contains("webhook_id"))
            if (auto* m = world_.find_member(*g, parse_id(message["author"]["id"], "author")))
                event["member"] = world_.member_json(*g, *m, false);
    }
    gateway_.to_channel(c, "MESSAGE_CREATE", std::move(event));
    return message;
}

// Returns up to limit messages, newest first in each mode. The store is ordered by id, oldest
// first, so the modes differ in where they enter it and which way they walk. "after" is used only
// without "before", then "around" is tried, and otherwise the walk goes back from "before" or from
// the end.
host::RestResponse Router::list_messages(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (c.guild_id) require_in(guild_of(c), c, ctx.account, perm::read_message_history);
    long long limit = ctx.limit(50, 100);
    auto before = ctx.query_id("before");
    auto after = ctx.query_id("after");
    auto around = ctx.query_id("around");
    // Pointers into the channel's store, valid because nothing changes it before the copies are
    // made at the end.
    std::vector<const json*> picked;
    if (after && !before) {
        // upper_bound leaves out the given message itself. With ids 1 to 5, after 2 and limit 2,
        // this picks 3 and 4, and the reversal returns 4, 3.
        for (auto it = c.messages.upper_bound(*after); it != c.messages.end() && static_cast<long long>(picked.size()) < limit; ++it)
            picked.push_back(&it->second);
        std::reverse(picked.begin(), picked.end());
    } else if (around) {
        auto mid = c.messages.lower_bound(*around);
        std::vector<const json*> older, newer;
        // The newer half includes the given message and gets the extra place when limit is odd.
        // With ids 1 to 9, around 5 and limit 5, it takes 5, 6, 7 and the older half 4, 3, giving
        // 7, 6, 5, 4, 3.
        for (auto it = mid; it != c.messages.end() && static_cast<long long>(newer.size()) < (limit + 1) / 2; ++it)
            newer.push_back(&it->second);
        // Steps back before reading, because the starting entry already belongs to the newer half
        // and may be the end iterator.
        for (auto it = mid; it != c.messages.begin() && static_cast<long long>(older.size()) < limit / 2;) {
            --it;
            older.push_back(&it->second);
        }
        std::reverse(newer.begin(), newer.end());
        picked = newer;
        picked.insert(picked.end(), older.begin(), older.end());
    } else {
        // lower_bound excludes the "before" message, since the loop steps back before it reads.
        auto end = before ? c.messages.lower_bound(*before) : c.messages.end();
        for (auto it = end; it != c.messages.begin() && static_cast<long long>(picked.size()) < limit;) {
            --it;
            picked.push_back(&it->second);
        }
    }
    json out = json::array();
    for (const json* m : picked) out.push_back(*m);
    return ok(out);
}

// In a guild, reading one message by id needs the same history permission as listing them. DMs
// have no such check.
host::RestResponse Router::get_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    if (c.guild_id) require_in(guild_of(c), c, ctx.account, perm::read_message_history);
    auto it = c.messages.find(parse_path_id(ctx.params[1], 10008, "Message"));
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    return ok(it->second);
}

// Checks the right to send, then builds the message and posts it. In a guild the permissions
// depend on what the body contains; in a DM the recipients decide.
host::RestResponse Router::create_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    const json& body = ctx.body();
    if (!can_hold_messages(c.type)) throw ApiError(400, 50008, "Cannot send messages in a non-text channel");
    if (c.guild_id) {
        Guild& g = guild_of(c);
        // Threads have a send permission of their own, separate from the one for ordinary
        // channels.
        require_in(g, c, ctx.account, is_thread(c.type) ? perm::send_messages_in_threads : perm::send_messages);
        if (body.contains("embeds") && body["embeds"].is_array() && !body["embeds"].empty())
            require_in(g, c, ctx.account, perm::embed_links);
        if (body.contains("attachments") && body["attachments"].is_array() && !body["attachments"].empty())
            require_in(g, c, ctx.account, perm::attach_files);
        // Replying quotes an older message, so it needs the right to read history.
        if (body.contains("message_reference")) require_in(g, c, ctx.account, perm::read_message_history);
    } else {
        const User& me = world_.user(ctx.account);
        for (Snowflake r : c.recipients) {
            // The recipient list may contain the sender, who must not block their own message.
            if (r == ctx.account) continue;
            const User& other = world_.user(r);
            // Refused when the other side has closed DMs or when both sides are bots.
            if (other.dms_closed || (me.bot && other.bot)) throw ApiError(403, 50007, "Cannot send messages to this user");
        }
    }
    json msg = message_json(c, ctx.account, body, std::nullopt, ctx.account);
    return ok(post_message(c, std::move(msg)));
}

// Changes only the keys the request sent; null empties the field. The edit time is stamped even if
// the new values equal the old ones.
void Router::apply_message_edit(json& msg, const json& body) {
    if (body.contains("content")) {
        std::string content = body["content"].is_null() ? "" : body["content"].get<std::string>();
        if (code_points(content) > 2000) invalid_form("content", "Must be 2000 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
        msg["content"] = content;
    }
    if (body.contains("embeds")) {
        json embeds = body["embeds"].is_null() ? json::array() : body["embeds"];
        validate_embeds(embeds);
        // Embeds get the same default type here as in message_json, so edited and new messages
        // look alike.
        for (auto& e : embeds)
            if (!e.contains("type")) e["type"] = "rich";
        msg["embeds"] = embeds;
    }
    if (body.contains("components")) msg["components"] = body["components"].is_null() ? json::array() : body["components"];
    msg["edited_timestamp"] = world_.iso_time(world_.now());
}

// Only the author may edit, whatever permissions others hold, so no permission is looked up.
host::RestResponse Router::edit_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    auto it = c.messages.find(parse_path_id(ctx.params[1], 10008, "Message"));
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    json& msg = it->second;
    // The webhook test comes first because such a message's author id is the webhook's, not an
    // account's.
    if (msg.contains("webhook_id") || msg["author"]["id"] != id_str(ctx.account))
        throw ApiError(403, 50005, "Cannot edit a message authored by another user");
    apply_message_edit(msg, ctx.body());
    // The event is a copy because guild_id belongs in the event but not in the stored message.
    json event = msg;
    if (c.guild_id) event["guild_id"] = id_str(*c.guild_id);
    gateway_.to_channel(c, "MESSAGE_UPDATE", std::move(event));
    return ok(msg);
}

// Authors may delete their own messages without any permission or audit entry. Deleting someone
// else's needs the manage permission and is logged, and is not possible in a DM.
host::RestResponse Router::delete_message(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Snowflake mid = parse_path_id(ctx.params[1], 10008, "Message");
    auto it = c.messages.find(mid);
    if (it == c.messages.end()) unknown(10008, "Unknown Message");
    bool own = !it->second.contains("webhook_id") && it->second["author"]["id"] == id_str(ctx.account);
    Guild* g = c.guild_id ? &guild_of(c) : nullptr;
    if (!own) {
        if (!g) throw ApiError(403, 50003, "Cannot execute action on a DM channel");
        require_in(*g, c, ctx.account, perm::manage_messages);
    }
    // Read before the erase, which invalidates the iterator; the audit entry below needs it as its
    // target.
    Snowflake author = parse_id(it->second["author"]["id"], "author");
    c.messages.erase(it);
    json event = {{"id", id_str(mid)}, {"channel_id", id_str(c.id)}};
    if (g) event["guild_id"] = id_str(g->id);
    gateway_.to_channel(c, "MESSAGE_DELETE", std::move(event));
    if (!own && g)
        write_audit(ctx, *g, audit::message_delete, author, json::array(),
                    {{"channel_id", id_str(c.id)}, {"count", "1"}});
    return no_content();
}

// Deletes 2 to 100 messages at once. All ids are checked before the first message goes, so one
// that is too old stops the whole request.
host::RestResponse Router::bulk_delete(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    require_in(g, c, ctx.account, perm::manage_messages);
    const json& body = ctx.body();
    if (!body.contains("messages") || !body["messages"].is_array())
        invalid_form("messages", "This field is required", "BASE_TYPE_REQUIRED");
    const json& ids = body["messages"];
    if (ids.size() < 2 || ids.size() > 100)
        invalid_form("messages", "Must be between 2 and 100 in length.", "BASE_TYPE_BAD_LENGTH");
    std::vector<Snowflake> wanted;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Snowflake id = parse_id(ids[i], fmt::format("messages.{}", i));
        // The age comes from the id itself, not from a stored message, so it is checked for ids
        // that do not exist as well. The limit is 14 × 86400 = 1,209,600 seconds.
        if (World::snowflake_time(id) < world_.now() - 14 * 86400.0)
            throw ApiError(400, 50034, "You can only bulk delete messages that are under 14 days old.");
        wanted.push_back(id);
    }
    json deleted = json::array();
    // Unknown ids and repeats are skipped silently, as erase returns 0 for them. Sending 7, 7 and
    // an unknown 9 reports only 7.
    for (Snowflake id : wanted)
        if (c.messages.erase(id)) deleted.push_back(id_str(id));
    // If none of the ids existed, there is neither an event nor an audit entry, and the request
    // still succeeds.
    if (!deleted.empty()) {
        gateway_.to_channel(c, "MESSAGE_DELETE_BULK", {{"ids", deleted}, {"channel_id", id_str(c.id)}, {"guild_id", id_str(g.id)}});
        write_audit(ctx, g, audit::message_bulk_delete, c.id, json::array(), {{"count", std::to_string(deleted.size())}});
    }
    return no_content();
}

// ---------------------------------------------------------------- webhooks

namespace {
const std::vector<std::string> webhook_audit_keys = {"name", "type", "channel_id", "avatar_hash"};

// Audit entries name the avatar "avatar_hash", so it is copied to that key for diff() to find.
json webhook_audit_view(const json& w) {
    json v = w;
    v["avatar_hash"] = w.value("avatar", json(nullptr));
    return v;
}

// Rejects the two reserved words anywhere in the name and in any letter case: "My DisCord Hook"
// fails. It serves both a webhook's own name and the name given for a single message.
void check_webhook_name(const json& body, const std::string& key) {
    std::string name = text_field(body, key, 1, 80, true);
    auto l = lower(name);
    if (l.find("clyde") != std::string::npos || l.find("discord") != std::string::npos)
        invalid_form(key, "Username cannot contain \"clyde\" or \"discord\"", "USERNAME_INVALID_CONTAINS");
}
}  // namespace

host::RestResponse Router::list_channel_webhooks(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    require_in(g, c, ctx.account, perm::manage_webhooks);
    json out = json::array();
    for (const auto& [id, w] : world_.webhooks)
        if (w.channel_id == c.id) out.push_back(world_.webhook_json(w));
    return ok(out);
}

// Needs the permission for the whole guild, where list_channel_webhooks asks for it in one channel
// only.
host::RestResponse Router::list_guild_webhooks(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_webhooks);
    json out = json::array();
    for (const auto& [id, w] : world_.webhooks)
        if (w.guild_id == g.id) out.push_back(world_.webhook_json(w));
    return ok(out);
}

// Checks channel type, permission, name, avatar and quota before anything is stored.
host::RestResponse Router::create_webhook(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    if (is_thread(c.type) || c.type == guild_category) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    require_in(g, c, ctx.account, perm::manage_webhooks);
    const json& body = ctx.body();
    check_webhook_name(body, "name");
    // Decoded early so that a broken image fails the request, but stored only after the id exists,
    // because the asset is filed under it.
    std::optional<std::string> avatar;
    if (body.contains("avatar") && body["avatar"].is_string()) avatar = decode_data_uri(body["avatar"].get<std::string>(), "avatar");
    int count = 0;
    for (const auto& [id, w] : world_.webhooks)
        if (w.channel_id == c.id) ++count;
    // The limit of 15 is per channel, not per guild.
    if (count >= 15) throw ApiError(400, 30007, "Maximum number of webhooks reached (15)");
    Webhook w;
    w.id = world_.next_id();
    w.guild_id = g.id;
    w.channel_id = c.id;
    w.creator_id = ctx.account;
    w.name = body["name"].get<std::string>();
    w.token = new_token();
    if (avatar) w.avatar = world_.store_asset("avatars", w.id, *avatar, false);
    world_.webhooks[w.id] = w;
    json out = world_.webhook_json(w);
    gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(c.id)}});
    write_audit(ctx, g, audit::webhook_create, w.id, diff(json::object(), webhook_audit_view(out), webhook_audit_keys));
    return ok(out);
}

// Looks up the webhook's channel through channel_for, just as if the path had named it, so the
// same access rules apply as on the channel routes.
host::RestResponse Router::get_webhook(Ctx& ctx) {
    Webhook& w = world_.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    require_in(guild_of(c), c, ctx.account, perm::manage_webhooks);
    return ok(world_.webhook_json(w));
}

// Prepares the new state in a copy and swaps it in after all checks, so a refused channel does not
// leave a renamed webhook.
host::RestResponse Router::edit_webhook(Ctx& ctx) {
    Webhook& w = world_.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    Guild& g = guild_of(c);
    require_in(g, c, ctx.account, perm::manage_webhooks);
    const json& body = ctx.body();
    Webhook next = w;
    if (body.contains("name")) {
        check_webhook_name(body, "name");
        next.name = body["name"].get<std::string>();
    }
    if (body.contains("avatar"))
        next.avatar = body["avatar"].is_null()
                          ? std::nullopt
                          : std::optional(world_.store_asset("avatars", w.id, decode_data_uri(body["avatar"].get<std::string>(), "avatar"), false));
    if (body.contains("channel_id")) {
        Channel* target = world_.find_channel(parse_id(body["channel_id"], "channel_id"));
        if (!target || target->guild_id != g.id) invalid_form("channel_id", "Unknown channel", "CHANNEL_INVALID");
        // Moving a webhook needs the permission in the target channel as well as in the current
        // one.
        require_in(g, *target, ctx.account, perm::manage_webhooks);
        next.channel_id = target->id;
    }
    // The old rendering and the old channel id must be taken before w is overwritten; the log and
    // the events need them.
    json before = world_.webhook_json(w);
    Snowflake old_channel = w.channel_id;
    w = next;
    json after = world_.webhook_json(w);
    json changes = diff(webhook_audit_view(before), webhook_audit_view(after), webhook_audit_keys);
    if (!changes.empty()) {
        gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(old_channel)}});
        // A move concerns two channels, so the new one gets an event too.
        if (old_channel != w.channel_id)
            gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(w.channel_id)}});
        write_audit(ctx, g, audit::webhook_update, w.id, changes);
    }
    return ok(after);
}

host::RestResponse Router::delete_webhook(Ctx& ctx) {
    Webhook& w = world_.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    Guild& g = guild_of(c);
    require_in(g, c, ctx.account, perm::manage_webhooks);
    json before = world_.webhook_json(w);
    // The reference w dies with the erase, so its id and rendering are saved first.
    Snowflake id = w.id;
    world_.webhooks.erase(id);
    gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(c.id)}});
    write_audit(ctx, g, audit::webhook_delete, id, diff(webhook_audit_view(before), json::object(), webhook_audit_keys));
    return no_content();
}

// Deletes a webhook by its token: knowing the token replaces the account's permission check, so
// the guild is found through the webhook alone.
host::RestResponse Router::delete_webhook_token(Ctx& ctx) {
    Webhook& w = world_.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    if (w.token != ctx.params[1]) throw ApiError(401, 50027, "Invalid Webhook Token");
    Guild& g = world_.guild(w.guild_id);
    json before = world_.webhook_json(w);
    Snowflake id = w.id, channel = w.channel_id;
    world_.webhooks.erase(id);
    gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(channel)}});
    write_audit(ctx, g, audit::webhook_delete, id, diff(webhook_audit_view(before), json::object(), webhook_audit_keys));
    return no_content();
}

// Serves two kinds of request on one path: follow-ups to an interaction, where the first part is
// an application id, and ordinary webhook posts. Interactions are tried first, since their tokens
// match no webhook record.
host::RestResponse Router::execute_webhook(Ctx& ctx) {
    if (auto* i = interaction_by_token(ctx.params[0], ctx.params[1])) return followup(ctx, *i);
    Webhook& w = world_.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    if (w.token != ctx.params[1]) throw ApiError(401, 50027, "Invalid Webhook Token");
    const json& body = ctx.body();
    if (body.contains("username") && !body["username"].is_null()) check_webhook_name(body, "username");
    Channel* target = world_.find_channel(w.channel_id);
    if (!target) unknown(10003, "Unknown Channel");
    if (auto thread = ctx.query_id("thread_id")) {
        Channel* t = world_.find_channel(*thread);
        // The thread must belong to the webhook's own channel; a token gives no reach into other
        // channels.
        if (!t || t->parent_id != w.channel_id) unknown(10003, "Unknown Channel");
        target = t;
    }
    // The actor is 0 because there is no account behind the post. message_json does not look at it
    // when a webhook id is given.
    json msg = message_json(*target, w.id, body, w.id, 0);
    msg = post_message(*target, std::move(msg));
    // The message is returned only on wait=true; otherwise the answer has no body.
    if (ctx.query("wait") == std::optional<std::string>("true")) return ok(msg);
    return no_content();
}

// ---------------------------------------------------------------- invites

namespace {
// A max_age of 0 means the invite does not expire. Otherwise it ends at the exact second: created
// at 1000 with 60, it is expired from 1060 on. Expired invites stay stored, so each reader has to
// apply this test.
bool expired(const Invite& i, double now) { return i.max_age > 0 && i.created_at + i.max_age <= now; }
}  // namespace

host::RestResponse Router::list_channel_invites(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    require_in(guild_of(c), c, ctx.account, perm::manage_channels);
    json out = json::array();
    for (const auto& [code, i] : world_.invites)
        if (i.channel_id == c.id && !expired(i, world_.now())) out.push_back(world_.invite_json(i));
    return ok(out);
}

host::RestResponse Router::list_guild_invites(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_guild);
    json out = json::array();
    for (const auto& [code, i] : world_.invites)
        if (i.guild_id == g.id && !expired(i, world_.now())) out.push_back(world_.invite_json(i));
    return ok(out);
}

// Limits the request omits or sends as null keep the defaults of a fresh Invite. The longest age
// is 604800 seconds, seven days.
host::RestResponse Router::create_invite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(c);
    if (is_thread(c.type) || c.type == guild_category) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    require_in(g, c, ctx.account, perm::create_instant_invite);
    const json& body = ctx.body();
    Invite i;
    i.guild_id = g.id;
    i.channel_id = c.id;
    i.inviter_id = ctx.account;
    i.created_at = world_.now();
    if (body.contains("max_age") && !body["max_age"].is_null()) i.max_age = static_cast<int>(int_field(body, "max_age", 0, 604800));
    if (body.contains("max_uses") && !body["max_uses"].is_null()) i.max_uses = static_cast<int>(int_field(body, "max_uses", 0, 100));
    if (body.contains("temporary") && !body["temporary"].is_null()) i.temporary = bool_field(body, "temporary");
    i.code = new_invite_code();
    world_.invites[i.code] = i;
    json out = world_.invite_json(i);
    json event = {{"channel_id", id_str(c.id)},       {"code", i.code},           {"created_at", world_.iso_time(i.created_at)},
                  {"guild_id", id_str(g.id)},         {"inviter", world_.user_json(ctx.account)},
                  {"max_age", i.max_age},             {"max_uses", i.max_uses},   {"temporary", i.temporary},
                  {"uses", 0},                        {"expires_at", out["expires_at"]}};
    gateway_.to_channel(c, "INVITE_CREATE", std::move(event));
    // An invite has a code and no numeric id, so the entry has no target and the code appears
    // among the changes.
    write_audit(ctx, g, audit::invite_create, std::nullopt,
                json::array({change("code", absent, i.code), change("channel_id", absent, id_str(c.id)),
                             change("inviter_id", absent, id_str(ctx.account)), change("uses", absent, 0),
                             change("max_uses", absent, i.max_uses), change("max_age", absent, i.max_age),
                             change("temporary", absent, i.temporary), change("flags", absent, 0)}));
    return ok(out);
}

// Open to any account that has the code: no membership or permission is asked for. An expired
// invite looks the same as an unknown one.
host::RestResponse Router::get_invite(Ctx& ctx) {
    auto it = world_.invites.find(ctx.params[0]);
    if (it == world_.invites.end() || expired(it->second, world_.now())) unknown(10006, "Unknown Invite");
    return ok(world_.invite_json(it->second, false));
}

host::RestResponse Router::delete_invite(Ctx& ctx) {
    auto it = world_.invites.find(ctx.params[0]);
    if (it == world_.invites.end() || expired(it->second, world_.now())) unknown(10006, "Unknown Invite");
    // A copy, because the code, the limits and the use count are still needed after the erase.
    Invite i = it->second;
    Guild& g = world_.guild(i.guild_id);
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    Channel* c = world_.find_channel(i.channel_id);
    // Either right is enough: managing the guild, or managing the invite's channel. If the channel
    // no longer exists, only the first can apply.
    bool allowed = (perm::base(world_, g, ctx.account) & perm::manage_guild) ||
                   (c && (perm::in_channel(world_, g, *c, ctx.account) & perm::manage_channels));
    if (!allowed) missing_permissions();
    json out = world_.invite_json(i);
    world_.invites.erase(it);
    json event = {{"channel_id", id_str(i.channel_id)}, {"guild_id", id_str(g.id)}, {"code", i.code}};
    // The event normally goes out through the channel; without one it is sent to the guild as a
    // whole.
    if (c)
        gateway_.to_channel(*c, "INVITE_DELETE", std::move(event));
    else
        gateway_.to_guild(g, "INVITE_DELETE", std::move(event));
    write_audit(ctx, g, audit::invite_delete, std::nullopt,
                json::array({change("code", i.code, absent), change("channel_id", id_str(i.channel_id), absent),
                             change("inviter_id", id_or_null(i.inviter_id), absent), change("uses", i.uses, absent),
                             change("max_uses", i.max_uses, absent), change("max_age", i.max_age, absent),
                             change("temporary", i.temporary, absent), change("flags", 0, absent)}));
    return ok(out);
}

// ---------------------------------------------------------------- emojis

namespace {
// Decides who may touch emojis and stickers. The manage permission allows everything. The create
// permission allows adding new ones, when creator is empty, and changing one's own, when creator
// equals the actor.
void require_expressions(const World& world, const Guild& g, Snowflake actor, std::optional<Snowflake> creator) {
    std::uint64_t have = perm::base(world, g, actor);
    if (have & perm::manage_guild_expressions) return;
    if (!creator && (have & perm::create_guild_expressions)) return;
    if (creator && *creator == actor && (have & perm::create_guild_expressions)) return;
    missing_permissions();
}

// Allows 2 to 32 letters, digits and underscores; spaces, dashes and the like are refused. Both
// creating and renaming use it.
std::string emoji_name(const json& body) {
    std::string name = text_field(body, "name", 2, 32, true);
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
            invalid_form("name", "Must be alphanumeric or underscores.", "STRING_TYPE_REGEX");
    return name;
}
}  // namespace

host::RestResponse Router::list_emojis(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    return ok(world_.emojis_json(g));
}

host::RestResponse Router::get_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    return ok(world_.emoji_json(g, it->second));
}

// Checks permission, name, image, size and quota in turn before the id is made and anything is
// stored.
host::RestResponse Router::create_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require_expressions(world_, g, ctx.account, std::nullopt);
    const json& body = ctx.body();
    std::string name = emoji_name(body);
    if (!body.contains("image") || !body["image"].is_string()) invalid_form("image", "This field is required", "BASE_TYPE_REQUIRED");
    bool animated = false;
    std::string bytes = decode_data_uri(body["image"].get<std::string>(), "image", &animated);
    // Measured on the decoded bytes, not on the longer base64 text: 262,144 at most.
    if (bytes.size() > 256 * 1024) invalid_form("image", "File cannot be larger than 256.0 kb.", "BINARY_TYPE_MAX_SIZE");
    // Still and animated emojis fill separate quotas of the same size. With a limit of 50, a guild
    // can hold 50 of each.
    int same_kind = 0;
    for (const auto& [id, e] : g.emojis)
        if (e.animated == animated) ++same_kind;
    if (same_kind >= g.emoji_limit())
        throw ApiError(400, animated ? 30018 : 30008,
                       fmt::format("Maximum number of {}emojis reached ({})", animated ? "animated " : "", g.emoji_limit()));
    Emoji e;
    e.id = world_.next_id();
    e.name = name;
    e.animated = animated;
    e.creator_id = ctx.account;
    if (body.contains("roles") && body["roles"].is_array())
        for (std::size_t i = 0; i < body["roles"].size(); ++i) e.roles.push_back(parse_id(body["roles"][i], fmt::format("roles.{}", i)));
    std::string path = fmt::format("emojis/{}.{}", e.id, animated ? "gif" : "png");
    world_.assets[path] = bytes;
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.emojis[e.id] = e;
    // The event carries the guild's complete emoji list, so the new one must be stored first.
    gateway_.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", world_.emojis_json(g)}});
    write_audit(ctx, g, audit::emoji_create, e.id, json::array({change("name", absent, name)}));
    return created(world_.emoji_json(g, e));
}

host::RestResponse Router::edit_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    Emoji& e = it->second;
    // An unknown creator is passed as 0, not as empty. Empty would mean a creation and let the
    // create permission through; 0 leaves such an emoji to accounts with the manage permission.
    require_expressions(world_, g, ctx.account, e.creator_id.value_or(0));
    const json& body = ctx.body();
    json changes = json::array();
    if (body.contains("name")) {
        std::string name = emoji_name(body);
        if (name != e.name) changes.push_back(change("name", e.name, name));
        e.name = name;
    }
    // The list is replaced as a whole, and a null clears it, which lifts the restriction to
    // certain roles.
    if (body.contains("roles")) {
        e.roles.clear();
        if (body["roles"].is_array())
            for (std::size_t i = 0; i < body["roles"].size(); ++i) e.roles.push_back(parse_id(body["roles"][i], fmt::format("roles.{}", i)));
    }
    // Sent without regard to changes, since a new role list is not recorded in changes. The audit
    // entry below covers the name only.
    gateway_.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", world_.emojis_json(g)}});
    if (!changes.empty()) write_audit(ctx, g, audit::emoji_update, e.id, changes);
    return ok(world_.emoji_json(g, e));
}

host::RestResponse Router::delete_emoji(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.emojis.find(parse_path_id(ctx.params[1], 10014, "Emoji"));
    if (it == g.emojis.end()) unknown(10014, "Unknown Emoji");
    require_expressions(world_, g, ctx.account, it->second.creator_id.value_or(0));
    // Name and id are copied because the erase destroys the entry that holds them.
    std::string name = it->second.name;
    Snowflake id = it->first;
    g.emojis.erase(it);
    gateway_.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", world_.emojis_json(g)}});
    write_audit(ctx, g, audit::emoji_delete, id, json::array({change("name", name, absent)}));
    return no_content();
}

// ---------------------------------------------------------------- stickers

host::RestResponse Router::list_stickers(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    return ok(world_.stickers_json(g));
}

host::RestResponse Router::get_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    return ok(world_.sticker_json(g, it->second));
}

// Validates text fields and file, works out the format from the bytes themselves, and only then
// assigns an id and stores the sticker.
host::RestResponse Router::create_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require_expressions(world_, g, ctx.account, std::nullopt);
    const json& body = ctx.body();
    Sticker s;
    s.name = text_field(body, "name", 2, 30, true);
    s.description = text_field(body, "description", 0, 100, false);
    // A description is either empty or 2 to 100 characters long; the field check above cannot
    // express that gap.
    if (!s.description.empty() && code_points(s.description) < 2)
        invalid_form("description", "Must be between 2 and 100 in length.", "BASE_TYPE_BAD_LENGTH");
    s.tags = text_field(body, "tags", 1, 200, true);
    if (!body.contains("file") || !body["file"].is_string()) invalid_form("file", "This field is required", "BASE_TYPE_REQUIRED");
    std::string file = body["file"].get<std::string>();
    // Accepts either a data URI, of which the part after the comma is decoded, or plain base64.
    std::string bytes = file.rfind("data:", 0) == 0 ? base64_decode(file.substr(file.find(',') + 1), "file")
                                                    : base64_decode(file, "file");
    if (bytes.size() > 512 * 1024) invalid_form("file", "File cannot be larger than 512.0 kb.", "BINARY_TYPE_MAX_SIZE");
    // The first bytes decide the format, whatever the client claims. A PNG signature gives 1, or 2
    // when an acTL chunk, which marks animated PNGs, is found; "GIF8" covers both GIF versions and
    // gives 4; an opening brace means a JSON animation, 3.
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
    s.id = world_.next_id();
    s.creator_id = ctx.account;
    // Indexed by format_type. The empty first entry only shifts the list, because the types set
    // above run from 1 to 4.
    static const char* ext[] = {"", "png", "png", "json", "gif"};
    std::string path = fmt::format("stickers/{}.{}", s.id, ext[s.format_type]);
    world_.assets[path] = bytes;
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.stickers[s.id] = s;
    gateway_.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", world_.stickers_json(g)}});
    json out = world_.sticker_json(g, s);
    write_audit(ctx, g, audit::sticker_create, s.id,
                diff(json::object(), out, {"name", "tags", "type", "format_type", "description", "available", "guild_id"}));
    return ok(out);
}

// Edits a copy and stores it once all fields have passed, so a bad tag list does not leave a
// half-changed sticker.
host::RestResponse Router::edit_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    require_expressions(world_, g, ctx.account, it->second.creator_id.value_or(0));
    const json& body = ctx.body();
    Sticker next = it->second;
    if (body.contains("name")) next.name = text_field(body, "name", 2, 30, true);
    if (body.contains("description")) next.description = text_field(body, "description", 0, 100, false);
    if (body.contains("tags")) next.tags = text_field(body, "tags", 1, 200, true);
    json before = world_.sticker_json(g, it->second);
    it->second = next;
    json after = world_.sticker_json(g, next);
    json changes = diff(before, after, {"name", "tags", "description"});
    // Unlike edit_emoji, this sends neither event nor audit entry when the values stay the same.
    if (!changes.empty()) {
        gateway_.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", world_.stickers_json(g)}});
        write_audit(ctx, g, audit::sticker_update, next.id, changes);
    }
    return ok(after);
}

host::RestResponse Router::delete_sticker(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    auto it = g.stickers.find(parse_path_id(ctx.params[1], 10060, "Sticker"));
    if (it == g.stickers.end()) unknown(10060, "Unknown Sticker");
    require_expressions(world_, g, ctx.account, it->second.creator_id.value_or(0));
    // Rendered while the sticker still exists; the audit entry lists its former values from this.
    json before = world_.sticker_json(g, it->second);
    Snowflake id = it->first;
    g.stickers.erase(it);
    gateway_.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", world_.stickers_json(g)}});
    write_audit(ctx, g, audit::sticker_delete, id,
                diff(before, json::object(), {"name", "tags", "type", "format_type", "description", "available", "guild_id"}));
    return no_content();
}

}  // namespace emulator
