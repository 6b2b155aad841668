/*
 * Implements the emulated Discord's data: parsing of request values, id and asset creation,
 * lookups, the JSON form of each object, and permission calculation. Lookups come in two kinds:
 * the find_ functions return null for a missing object, while user, guild, channel, role, member
 * and webhook throw the matching 404 ApiError. The JSON builders only read the world and are
 * layered, so a guild-create payload is built from the guild, member, channel, role, emoji and
 * sticker forms. Timestamps and timeouts depend on World::now(), which may run ahead of the host
 * clock.
 */
#include "emulator/world.hpp"

#include "emulator/permissions.hpp"
#include "host/base64.hpp"
#include "host/clock.hpp"
#include "host/time_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace emulator {

// ---------------------------------------------------------------- errors

void missing_permissions() { throw ApiError(403, 50013, "Missing Permissions"); }

// Throws a 400 whose errors object nests the code and message under the field's "_errors" list.
// The field name is used as one key and is not split into a path. Callers count on this never
// returning.
void invalid_form(const std::string& field, const std::string& message, const std::string& error_code) {
    json errors = json::object();
    errors[field] = {{"_errors", json::array({{{"code", error_code}, {"message", message}}})}};
    throw ApiError(400, 50035, "Invalid Form Body", std::move(errors));
}

void unknown(int code, const std::string& message) { throw ApiError(404, code, message); }

bool is_thread(int type) { return type == announcement_thread || type == public_thread || type == private_thread; }
bool is_voice_like(int type) { return type == guild_voice || type == guild_stage_voice; }

// ---------------------------------------------------------------- parsing helpers

std::string id_str(Snowflake id) { return std::to_string(id); }

// An absent id becomes an explicit null, so the key stays in the object.
json id_or_null(const std::optional<Snowflake>& id) { return id ? json(id_str(*id)) : json(nullptr); }

// Accepts a non-negative number or a string of decimal digits; anything else is a form error
// naming the field.
Snowflake parse_id(const json& value, const std::string& field) {
    if (value.is_number_unsigned()) return value.get<Snowflake>();
    // Covers non-negative values held in JSON as signed integers, which the unsigned test above
    // does not match.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<Snowflake>();
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // The largest 64-bit value has 20 digits. The digit test also keeps out the signs and
        // leading spaces that stoull would accept.
        if (!s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            try {
                // Twenty digits can still overflow: 99999999999999999999 throws here, is caught,
                // and ends as the form error below.
                return std::stoull(s);
            } catch (const std::exception&) {
            }
        }
    }
    invalid_form(field, "Value \"" + (value.is_string() ? value.get<std::string>() : value.dump()) +
                            "\" is not snowflake.",
                 "NUMBER_TYPE_COERCE");
}

// Only an explicit null gives no id; an empty string is still an error.
std::optional<Snowflake> parse_id_or_null(const json& value, const std::string& field) {
    if (value.is_null()) return std::nullopt;
    return parse_id(value, field);
}

// Takes the same digits as parse_id, but a bad id in a path is a 404 for the resource instead of a
// form error, just as if the id did not exist.
Snowflake parse_path_id(const std::string& segment, int unknown_code, const std::string& what) {
    if (segment.empty() || segment.size() > 20 ||
        !std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; }))
        unknown(unknown_code, "Unknown " + what);
    try {
        return std::stoull(segment);
    } catch (const std::exception&) {
        unknown(unknown_code, "Unknown " + what);
    }
}

// Permission masks travel as decimal text like ids, so they share parse_id; null means no bits
// set.
std::uint64_t parse_permissions(const json& value, const std::string& field) {
    if (value.is_null()) return 0;
    return parse_id(value, field);
}

// Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), so a two-byte character such
// as 0xC3 0xA9 counts once.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string decode_base64_field(const std::string& text, const std::string& field) {
    auto bytes = host::base64_decode(text);
    if (!bytes) invalid_form(field, "Invalid base64 data.", "IMAGE_INVALID");
    // Dereferencing an optional does not move by itself; the explicit move avoids copying the
    // image.
    return std::move(*bytes);
}

// Splits "data:image/png;base64,AAAA" at the marker (14) and the comma (21): the nine characters
// from 5 are the type, and what follows the comma is the payload. An unlisted type or an empty
// payload is a form error.
std::string decode_data_uri(const std::string& uri, const std::string& field, bool* animated) {
    static const std::string prefix = "data:";
    auto comma = uri.find(',');
    auto marker = uri.find(";base64");
    // The marker must come before the first comma, otherwise it would belong to the payload and
    // not to the header.
    if (uri.rfind(prefix, 0) != 0 || comma == std::string::npos || marker == std::string::npos || marker > comma)
        invalid_form(field, "Invalid image data", "IMAGE_INVALID");
    std::string mime = uri.substr(prefix.size(), marker - prefix.size());
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/jpg" && mime != "image/gif" &&
        mime != "image/webp" && mime != "image/avif")
        invalid_form(field, "Invalid image data", "IMAGE_INVALID");
    auto bytes = decode_base64_field(uri.substr(comma + 1), field);
    if (bytes.empty()) invalid_form(field, "Invalid image data", "IMAGE_INVALID");
    // The pointer may be null when the caller does not care. Only GIF counts as animated, so a
    // moving WebP is reported as still.
    if (animated) *animated = (mime == "image/gif");
    return bytes;
}

// ---------------------------------------------------------------- guild limits

int Guild::emoji_limit() const {
    // An override wins at any value, zero included.
    if (emoji_limit_override) return *emoji_limit_override;
    static constexpr int limits[] = {50, 100, 150, 250};
    // A tier outside 0 to 3 takes the nearest end of the table, so tier 5 gives 250.
    return limits[std::clamp(premium_tier, 0, 3)];
}

int Guild::sticker_limit() const {
    if (sticker_limit_override) return *sticker_limit_override;
    static constexpr int limits[] = {5, 15, 30, 60};
    return limits[std::clamp(premium_tier, 0, 3)];
}

int Guild::bitrate_limit() const {
    static constexpr int limits[] = {96000, 128000, 256000, 384000};
    return limits[std::clamp(premium_tier, 0, 3)];
}

// ---------------------------------------------------------------- world

World::World(host::Clock& clock) : clock_(clock) {}

// Adds the world's own offset to the host's wall clock; monotonic() is not shifted by it.
double World::now() const { return clock_.machine_time() + clock_ahead_; }
double World::monotonic() const { return clock_.monotonic(); }

// Builds an id from the milliseconds since Discord's epoch, shifted left by 22 bits, with a
// counter in the low bits. One millisecond after the epoch the first id is 4194304 and the next
// 4194305.
Snowflake World::next_id() {
    auto ms = static_cast<std::uint64_t>(std::llround(std::floor(now() * 1000.0)));
    // A clock before the epoch would make the unsigned subtraction below wrap around.
    if (ms < discord_epoch_ms) ms = discord_epoch_ms;
    // Ids never go backwards, even when the wall clock is stepped back.
    if (ms <= last_ms_) {
        ms = last_ms_;
        // The counter has 22 bits. After 4194304 ids in one millisecond, the id moves on to the
        // next millisecond instead of spilling into the time part.
        if (++increment_ >= (1u << 22)) {
            ++ms;
            increment_ = 0;
        }
    } else {
        increment_ = 0;
    }
    // May be ahead of the real clock after such a step; later ids then stay on this millisecond
    // until the clock passes it.
    last_ms_ = ms;
    return ((ms - discord_epoch_ms) << 22) | increment_;
}

double World::snowflake_time(Snowflake id) {
    // Reverses next_id: drops the 22 counter bits and adds the epoch back, so the result is exact
    // only to the millisecond.
    return static_cast<double>((id >> 22) + discord_epoch_ms) / 1000.0;
}

// Only builds the thread and uses up an id. It does not add it to channels or to the guild's list;
// the caller has to store it.
Channel World::new_thread(const Channel& parent, int type, Snowflake owner, std::string name) {
    Channel t;
    t.id = next_id();
    t.type = type;
    t.guild_id = parent.guild_id;
    t.parent_id = parent.id;
    t.owner_id = owner;
    t.name = std::move(name);
    auto preset = parent.extra.find("default_auto_archive_duration");
    // Takes the parent's preset when it is a number, and otherwise 1440 minutes, which is one day.
    long long archive = preset != parent.extra.end() && preset->is_number() ? preset->get<long long>() : 1440;
    t.extra["rate_limit_per_user"] = 0;
    // Kept in extra, from where channel_json copies it into the payload.
    t.extra["thread_metadata"] = {{"archived", false},
                                  {"auto_archive_duration", archive},
                                  {"archive_timestamp", iso_time(now())},
                                  {"locked", false},
                                  {"create_timestamp", iso_time(now())}};
    return t;
}

std::string World::iso_time(double epoch_seconds) const {
    double whole = std::floor(epoch_seconds);
    // Rounding can reach a full second: for 12.9999997 the fraction becomes 1000000 microseconds,
    // which the carry below turns into 13.000000.
    auto micros = static_cast<int>(std::llround((epoch_seconds - whole) * 1e6));
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    host::TimePoint when{std::chrono::seconds(static_cast<long long>(whole)) + std::chrono::microseconds(micros)};
    return host::format_iso8601(when, host::Fraction::always);
}

// Names an asset by the MD5 of its bytes, so storing the same image again for one owner and folder
// lands on the same path. It returns the hash, not the path.
std::string World::store_asset(const std::string& folder, Snowflake owner, const std::string& bytes, bool animated) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    // The "a_" prefix is how Discord marks an animated asset, so clients know to ask for the GIF.
    std::string hash = animated ? "a_" : "";
    for (unsigned i = 0; i < len; ++i) hash += fmt::format("{:02x}", digest[i]);
    // Whatever is not animated gets the png extension, even when the bytes are JPEG or WebP.
    std::string path = fmt::format("{}/{}/{}.{}", folder, owner, hash, animated ? "gif" : "png");
    assets[path] = bytes;
    // The sink is optional and sees the asset after it is stored.
    if (asset_sink) asset_sink(path, bytes);
    return hash;
}

User* World::find_user(Snowflake id) {
    auto it = users.find(id);
    return it == users.end() ? nullptr : &it->second;
}
Guild* World::find_guild(Snowflake id) {
    auto it = guilds.find(id);
    return it == guilds.end() ? nullptr : &it->second;
}
Channel* World::find_channel(Snowflake id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : &it->second;
}
// Membership is per guild, so a user known to the world may still give null here.
Member* World::find_member(Guild& g, Snowflake id) {
    auto it = g.members.find(id);
    return it == g.members.end() ? nullptr : &it->second;
}

User& World::user(Snowflake id) {
    if (auto* u = find_user(id)) return *u;
    unknown(10013, "Unknown User");
}
Guild& World::guild(Snowflake id) {
    if (auto* g = find_guild(id)) return *g;
    unknown(10004, "Unknown Guild");
}
Channel& World::channel(Snowflake id) {
    if (auto* c = find_channel(id)) return *c;
    unknown(10003, "Unknown Channel");
}
Role& World::role(Guild& g, Snowflake id) {
    auto it = g.roles.find(id);
    if (it == g.roles.end()) unknown(10011, "Unknown Role");
    return it->second;
}
// Throws the member error even when the user exists elsewhere in the world.
Member& World::member(Guild& g, Snowflake id) {
    if (auto* m = find_member(g, id)) return *m;
    unknown(10007, "Unknown Member");
}
Webhook& World::webhook(Snowflake id) {
    auto it = webhooks.find(id);
    if (it == webhooks.end()) unknown(10015, "Unknown Webhook");
    return it->second;
}

// Returns the lowest role first. The pointers refer into the guild's own roles, so the list must
// not be kept past the removal of a role.
std::vector<const Role*> World::sorted_roles(const Guild& g) const {
    std::vector<const Role*> out;
    for (const auto& [id, r] : g.roles) out.push_back(&r);
    // Equal positions rank the older (lower id) role higher, as Discord does.
    std::sort(out.begin(), out.end(), [](const Role* a, const Role* b) {
        if (a->position != b->position) return a->position < b->position;
        // With ids 10 and 20 both at position 1, 20 sorts first and 10 ranks above it.
        return a->id > b->id;
    });
    return out;
}

// Renumbers the roles without gaps or ties and returns the ids that moved. Positions 0
// (@everyone), 3, 3 and 7 become 0, 1, 2 and 3, so three ids are returned.
std::vector<Snowflake> World::normalize_role_positions(Guild& g) {
    std::vector<Snowflake> changed;
    int pos = 0;
    for (const Role* r : sorted_roles(g)) {
        // The sorted list holds const pointers, so the role is fetched again for writing. The list
        // is built once, and changing positions during the loop does not reorder it.
        Role& role = g.roles.at(r->id);
        // The role that shares the guild's id is @everyone. It stays at 0 and uses up no number.
        int want = role.id == g.id ? 0 : ++pos;
        if (role.position != want) {
            role.position = want;
            changed.push_back(role.id);
        }
    }
    return changed;
}

// Gives -1 for someone outside the guild, which ranks below a member with no roles at 0. Ownership
// is not considered, so callers have to test for the owner themselves.
int World::top_position(const Guild& g, Snowflake user_id) const {
    auto it = g.members.find(user_id);
    if (it == g.members.end()) return -1;
    int top = 0;
    for (Snowflake rid : it->second.roles) {
        auto r = g.roles.find(rid);
        // Role ids the guild no longer has are skipped.
        if (r != g.roles.end()) top = std::max(top, r->second.position);
    }
    return top;
}

std::vector<Snowflake> World::guild_ids_of(Snowflake user_id) const {
    std::vector<Snowflake> out;
    for (const auto& [id, g] : guilds)
        if (g.members.count(user_id)) out.push_back(id);
    return out;
}

// ---------------------------------------------------------------- JSON forms

json World::user_json(const User& u) const {
    json j;
    j["id"] = id_str(u.id);
    j["username"] = u.username;
    // Discord sends "0" for accounts with the newer unique usernames.
    j["discriminator"] = "0";
    j["global_name"] = u.global_name ? json(*u.global_name) : json(nullptr);
    j["avatar"] = u.avatar ? json(*u.avatar) : json(nullptr);
    // Left out for people instead of being sent as false.
    if (u.bot) j["bot"] = true;
    j["public_flags"] = 0;
    return j;
}

json World::user_json(Snowflake id) const {
    auto it = users.find(id);
    if (it == users.end()) {
        // An id without a user still renders, as a placeholder that keeps the id, so objects that
        // refer to a removed user do not fail.
        User ghost;
        ghost.id = id;
        ghost.username = "Deleted User";
        return user_json(ghost);
    }
    return user_json(it->second);
}

json World::role_json(const Role& r) const {
    json j;
    j["id"] = id_str(r.id);
    j["name"] = r.name;
    j["color"] = r.color;
    j["colors"] = {{"primary_color", r.color}, {"secondary_color", nullptr}, {"tertiary_color", nullptr}};
    j["hoist"] = r.hoist;
    j["icon"] = r.icon ? json(*r.icon) : json(nullptr);
    j["unicode_emoji"] = r.unicode_emoji ? json(*r.unicode_emoji) : json(nullptr);
    j["position"] = r.position;
    // Sent as text because a 64-bit mask may exceed what a JSON number keeps exactly in many
    // clients.
    j["permissions"] = std::to_string(r.permissions);
    j["managed"] = r.managed;
    j["mentionable"] = r.mentionable;
    j["flags"] = 0;
    // The tags key appears only when the role belongs to a bot or an integration.
    if (r.bot_id || r.integration_id) {
        json tags = json::object();
        if (r.bot_id) tags["bot_id"] = id_str(*r.bot_id);
        if (r.integration_id) tags["integration_id"] = id_str(*r.integration_id);
        j["tags"] = tags;
    }
    return j;
}

json World::member_json(const Guild& g, const Member& m, bool with_user) const {
    json j;
    if (with_user) j["user"] = user_json(m.user_id);
    j["nick"] = m.nick ? json(*m.nick) : json(nullptr);
    j["avatar"] = m.avatar ? json(*m.avatar) : json(nullptr);
    json roles = json::array();
    for (Snowflake r : m.roles) roles.push_back(id_str(r));
    j["roles"] = roles;
    j["joined_at"] = iso_time(m.joined_at);
    j["premium_since"] = nullptr;
    j["deaf"] = m.deaf;
    j["mute"] = m.mute;
    j["flags"] = 0;
    j["pending"] = false;
    // A timeout that has run out is still sent with its past time; perm::timed_out decides whether
    // it applies.
    j["communication_disabled_until"] =
        m.communication_disabled_until ? json(iso_time(*m.communication_disabled_until)) : json(nullptr);
    return j;
}

json World::channel_json(const Channel& c) const {
    json j;
    j["id"] = id_str(c.id);
    j["type"] = c.type;
    // A direct message has recipients in place of a guild, name and parent, so it returns early
    // and its extra values are not copied.
    if (c.type == dm) {
        j["last_message_id"] = id_or_null(c.last_message_id);
        json rec = json::array();
        for (Snowflake u : c.recipients) rec.push_back(user_json(u));
        j["recipients"] = rec;
        j["flags"] = 0;
        return j;
    }
    if (c.guild_id) j["guild_id"] = id_str(*c.guild_id);
    j["name"] = c.name;
    j["parent_id"] = id_or_null(c.parent_id);
    // Threads carry an owner and counts but no position or overwrites; their permissions come from
    // the parent, as perm::in_channel works them out.
    if (is_thread(c.type)) {
        j["owner_id"] = id_or_null(c.owner_id);
        j["last_message_id"] = id_or_null(c.last_message_id);
        // Both counts come from the messages held now, so they are equal here.
        j["message_count"] = c.messages.size();
        j["member_count"] = 1;
        j["total_message_sent"] = c.messages.size();
    } else {
        j["position"] = c.position;
        json ows = json::array();
        for (const auto& o : c.overwrites)
            ows.push_back({{"id", id_str(o.id)},
                           {"type", o.type},
                           {"allow", std::to_string(o.allow)},
                           {"deny", std::to_string(o.deny)}});
        j["permission_overwrites"] = ows;
        if (c.type != guild_category) j["last_message_id"] = id_or_null(c.last_message_id);
    }
    // Overrides the fields above where names collide; flags is written afterwards and cannot be
    // overridden.
    for (const auto& [k, v] : c.extra.items()) j[k] = v;
    j["flags"] = 0;
    return j;
}

json World::guild_json(const Guild& g) const {
    json j;
    j["id"] = id_str(g.id);
    j["name"] = g.name;
    j["icon"] = g.icon ? json(*g.icon) : json(nullptr);
    j["description"] = nullptr;
    j["splash"] = nullptr;
    j["discovery_splash"] = nullptr;
    j["banner"] = nullptr;
    j["features"] = g.features;
    j["owner_id"] = id_str(g.owner_id);
    j["application_id"] = nullptr;
    j["region"] = "deprecated";
    j["afk_channel_id"] = nullptr;
    j["afk_timeout"] = 300;
    j["system_channel_id"] = nullptr;
    j["system_channel_flags"] = 0;
    j["widget_enabled"] = false;
    j["widget_channel_id"] = nullptr;
    j["verification_level"] = 0;
    j["default_message_notifications"] = 0;
    j["explicit_content_filter"] = 0;
    j["mfa_level"] = 0;
    j["rules_channel_id"] = nullptr;
    j["public_updates_channel_id"] = nullptr;
    j["safety_alerts_channel_id"] = nullptr;
    j["vanity_url_code"] = nullptr;
    j["premium_tier"] = g.premium_tier;
    j["premium_subscription_count"] = 0;
    j["preferred_locale"] = "en-US";
    j["max_members"] = 500000;
    j["max_video_channel_users"] = 25;
    j["nsfw_level"] = 0;
    j["premium_progress_bar_enabled"] = false;
    // Replaces the fixed defaults above where names match. Roles, emojis and stickers are written
    // later, so they always come from the guild itself.
    for (const auto& [k, v] : g.extra.items()) j[k] = v;
    json roles = json::array();
    for (const Role* r : sorted_roles(g)) roles.push_back(role_json(*r));
    j["roles"] = roles;
    j["emojis"] = emojis_json(g);
    j["stickers"] = stickers_json(g);
    return j;
}

// Extends guild_json with what the gateway sends when a guild becomes available.
json World::guild_create_json(const Guild& g) const {
    json j = guild_json(g);
    // Uses the guild's creation time, read from its id, for whichever bot receives it.
    j["joined_at"] = iso_time(snowflake_time(g.id));
    j["large"] = g.members.size() > 50;  // Discord's default large_threshold
    j["unavailable"] = false;
    j["member_count"] = g.members.size();
    j["voice_states"] = json::array();
    json members = json::array();
    // Lists every member, even when large is true.
    for (const auto& [id, m] : g.members) members.push_back(member_json(g, m));
    j["members"] = members;
    json chans = json::array();
    json threads = json::array();
    for (Snowflake cid : g.channels) {
        auto it = channels.find(cid);
        // An id left in the guild's list without a channel behind it is skipped.
        if (it == channels.end()) continue;
        // Threads go in their own list, apart from the other channels.
        if (is_thread(it->second.type))
            threads.push_back(channel_json(it->second));
        else
            chans.push_back(channel_json(it->second));
    }
    j["channels"] = chans;
    j["threads"] = threads;
    j["presences"] = json::array();
    j["stage_instances"] = json::array();
    j["guild_scheduled_events"] = json::array();
    j["soundboard_sounds"] = json::array();
    return j;
}

json World::emojis_json(const Guild& g) const {
    json out = json::array();
    for (const auto& [id, e] : g.emojis) out.push_back(emoji_json(g, e));
    return out;
}

json World::stickers_json(const Guild& g) const {
    json out = json::array();
    for (const auto& [id, s] : g.stickers) out.push_back(sticker_json(g, s));
    return out;
}

json World::webhook_json(const Webhook& w, bool with_token) const {
    json j;
    j["application_id"] = nullptr;
    j["avatar"] = w.avatar ? json(*w.avatar) : json(nullptr);
    j["channel_id"] = id_str(w.channel_id);
    j["guild_id"] = id_str(w.guild_id);
    j["id"] = id_str(w.id);
    j["name"] = w.name;
    j["type"] = w.type;
    if (w.creator_id) j["user"] = user_json(*w.creator_id);
    // The token is sent only when the caller asks for it and the webhook is of type 1.
    if (with_token && w.type == 1) j["token"] = w.token;
    return j;
}

json World::invite_json(const Invite& i, bool with_metadata) const {
    json j;
    j["type"] = 0;
    j["code"] = i.code;
    // If the guild is gone its key is left out and the rest still renders; the channel below is
    // treated the same way.
    if (auto g = guilds.find(i.guild_id); g != guilds.end()) {
        j["guild"] = {{"id", id_str(g->second.id)},
                      {"name", g->second.name},
                      {"splash", nullptr},
                      {"banner", nullptr},
                      {"description", nullptr},
                      {"icon", g->second.icon ? json(*g->second.icon) : json(nullptr)},
                      {"features", g->second.features},
                      {"verification_level", 0},
                      {"vanity_url_code", nullptr},
                      {"nsfw_level", 0},
                      {"premium_subscription_count", 0}};
    }
    if (auto c = channels.find(i.channel_id); c != channels.end())
        j["channel"] = {{"id", id_str(c->second.id)}, {"type", c->second.type}, {"name", c->second.name}};
    if (i.inviter_id) j["inviter"] = user_json(*i.inviter_id);
    // A max_age of 0 means no expiry. An invite created at 1000 with max_age 60 expires at 1060.
    j["expires_at"] = i.max_age > 0 ? json(iso_time(i.created_at + i.max_age)) : json(nullptr);
    if (with_metadata) {
        j["uses"] = i.uses;
        j["max_uses"] = i.max_uses;
        j["max_age"] = i.max_age;
        j["temporary"] = i.temporary;
        j["created_at"] = iso_time(i.created_at);
    }
    return j;
}

json World::emoji_json(const Guild& g, const Emoji& e) const {
    json j;
    j["id"] = id_str(e.id);
    j["name"] = e.name;
    json roles = json::array();
    for (Snowflake r : e.roles) roles.push_back(id_str(r));
    j["roles"] = roles;
    if (e.creator_id) j["user"] = user_json(*e.creator_id);
    j["require_colons"] = true;
    j["managed"] = e.managed;
    j["animated"] = e.animated;
    j["available"] = e.available;
    return j;
}

json World::sticker_json(const Guild& g, const Sticker& s) const {
    json j;
    j["id"] = id_str(s.id);
    j["name"] = s.name;
    j["tags"] = s.tags;
    j["type"] = 2;
    j["format_type"] = s.format_type;
    // An empty description is sent as null, not as an empty string.
    j["description"] = s.description.empty() ? json(nullptr) : json(s.description);
    j["asset"] = "";
    j["available"] = s.available;
    j["guild_id"] = id_str(g.id);
    if (s.creator_id) j["user"] = user_json(*s.creator_id);
    return j;
}

json World::integration_json(const Integration& i) const {
    json j;
    j["id"] = id_str(i.id);
    j["name"] = i.name;
    j["type"] = i.type;
    j["enabled"] = i.enabled;
    // An integration without a bot uses its own id as the account id.
    j["account"] = {{"id", id_str(i.bot_id.value_or(i.id))}, {"name", i.name}};
    if (i.bot_id) {
        // One id serves as both the application's and its bot user's.
        j["application"] = {{"id", id_str(*i.bot_id)},
                            {"name", i.name},
                            {"icon", nullptr},
                            {"description", ""},
                            {"bot", user_json(*i.bot_id)}};
        j["scopes"] = json::array({"bot", "applications.commands"});
    }
    if (i.user_id) j["user"] = user_json(*i.user_id);
    return j;
}

json World::ban_json(const Ban& b) const {
    return {{"reason", b.reason ? json(*b.reason) : json(nullptr)}, {"user", user_json(b.user_id)}};
}

// user_id and target_id are always present, as null when unset, while changes, options and reason
// are left out when there is nothing to tell.
json World::audit_entry_json(const AuditEntry& e) const {
    json j;
    j["id"] = id_str(e.id);
    j["user_id"] = id_or_null(e.user_id);
    j["target_id"] = e.target_id ? json(*e.target_id) : json(nullptr);
    j["action_type"] = e.action_type;
    if (!e.changes.empty()) j["changes"] = e.changes;
    if (!e.options.is_null()) j["options"] = e.options;
    if (e.reason) j["reason"] = *e.reason;
    return j;
}

// ---------------------------------------------------------------- permissions

namespace perm {

bool is_owner(const Guild& guild, Snowflake user_id) { return guild.owner_id == user_id; }

// Compares with the world's clock, so a timeout ends by itself once now() reaches it; nothing
// needs to clear the field.
bool timed_out(const World& world, const Member& member) {
    return member.communication_disabled_until && *member.communication_disabled_until > world.now();
}

// Works out guild-wide permissions: the owner has all, a non-member none, and others the union of
// @everyone and their roles.
std::uint64_t base(const World& world, const Guild& guild, Snowflake user_id) {
    // Tested before membership, so the owner needs no member entry to get everything.
    if (is_owner(guild, user_id)) return all;
    auto m = guild.members.find(user_id);
    if (m == guild.members.end()) return 0;
    std::uint64_t p = 0;
    if (auto e = guild.roles.find(guild.id); e != guild.roles.end()) p = e->second.permissions;
    for (Snowflake rid : m->second.roles)
        if (auto r = guild.roles.find(rid); r != guild.roles.end()) p |= r->second.permissions;
    // Must come before the timeout mask, which would otherwise strip an administrator.
    if (p & administrator) return all;
    // A timed-out member keeps only reading rights, in the guild as in every channel; the owner
    // and administrators are exempt (and cannot be timed out).
    if (timed_out(world, m->second)) p &= timeout_mask;
    return p;
}

// Applies a channel's overwrites to the guild permissions in Discord's order: @everyone, then the
// member's roles together, then the member. Each layer can undo the one before it.
std::uint64_t in_channel(const World& world, const Guild& guild, const Channel& channel, Snowflake user_id) {
    std::uint64_t p = base(world, guild, user_id);
    // Overwrites cannot limit the owner or an administrator.
    if (p == all) return all;
    auto m = guild.members.find(user_id);
    if (m == guild.members.end()) return 0;
    // A thread uses its parent's overwrites; if the parent is missing, it falls back on its own.
    const Channel* source = &channel;
    if (is_thread(channel.type) && channel.parent_id) {
        auto parent = world.channels.find(*channel.parent_id);
        if (parent != world.channels.end()) source = &parent->second;
    }
    const auto& ows = source->overwrites;
    // Denied bits are cleared before allowed ones are added, so a bit set in both ends up allowed.
    for (const auto& o : ows)
        if (o.type == 0 && o.id == guild.id) p = (p & ~o.deny) | o.allow;
    // Role overwrites are gathered first and applied once, so their order does not matter and an
    // allow from one role beats a deny from another. If one role denies bit 2 and another allows
    // it, permissions 6 stay 6.
    std::uint64_t allow = 0, deny = 0;
    for (const auto& o : ows) {
        // Skips member overwrites, and the @everyone one that was applied above.
        if (o.type != 0 || o.id == guild.id) continue;
        if (std::find(m->second.roles.begin(), m->second.roles.end(), o.id) != m->second.roles.end()) {
            allow |= o.allow;
            deny |= o.deny;
        }
    }
    p = (p & ~deny) | allow;
    // Comes last, so an overwrite for this one member beats whatever the roles said.
    for (const auto& o : ows)
        if (o.type == 1 && o.id == user_id) p = (p & ~o.deny) | o.allow;
    // Overwrites give a timed-out member nothing back.
    if (timed_out(world, m->second)) p &= timeout_mask;
    // Without View Channel nothing else in the channel applies.
    if (!(p & view_channel)) return 0;
    return p;
}

}  // namespace perm

}  // namespace emulator
