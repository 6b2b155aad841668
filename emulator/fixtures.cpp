// The fixture API: accounts and guilds built directly, as tests, scenarios and the demo need them.
#include "emulator/discord.hpp"

#include "emulator/events.hpp"
#include "emulator/images.hpp"
#include "host/base64.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace emulator {

Guild& Discord::guild_ref(Snowflake id) { return world_.guild(id); }

// The id is drawn before the avatar is stored, since the asset is filed under it. No gateway event
// is sent.
Snowflake Discord::create_user(std::string name, UserOptions options) {
    User u;
    u.id = world_.next_id();
    u.username = std::move(name);
    u.global_name = options.global_name;
    u.dms_closed = options.dms_closed;
    if (options.avatar_bytes) u.avatar = world_.store_asset("avatars", u.id, *options.avatar_bytes, false);
    world_.users[u.id] = u;
    return u.id;
}

// The bot flag must be set before reset_token, which refuses other accounts.
Snowflake Discord::create_bot(std::string name, UserOptions options) {
    Snowflake id = create_user(std::move(name), std::move(options));
    world_.users.at(id).bot = true;
    reset_token(id);
    return id;
}

// Returns a reference to the stored token, so its text changes when reset_token runs again.
const std::string& Discord::token(Snowflake bot) const {
    const User& user = world_.users.at(bot);
    if (!user.bot) throw std::invalid_argument("only bots have tokens");
    return user.token;
}

// Scans the accounts for a bot with this token. The empty string is turned away first, so that it
// cannot match an account whose token was never set.
std::optional<Snowflake> Discord::account_of_token(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    for (const auto& [id, user] : world_.users)
        if (user.bot && user.token == token) return id;
    return std::nullopt;
}

// Replaces the token in place, so the old one stops matching in account_of_token at once.
const std::string& Discord::reset_token(Snowflake bot) {
    User& user = world_.users.at(bot);
    if (!user.bot) throw std::invalid_argument("only bots have tokens");
    // Discord's shape: the account id in base64, a time part, then an unguessable secret.
    unsigned char secret[24];
    if (RAND_bytes(secret, sizeof secret) != 1) throw std::runtime_error("RAND_bytes failed");
    std::string id_part = host::base64_encode(std::to_string(bot));
    // The 24 random bytes encode to exactly 32 base64 characters with no padding; the loop then
    // swaps the two characters that are awkward in URLs.
    std::string secret_part = host::base64_encode(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
    for (char& c : secret_part)
        if (c == '+') c = '-'; else if (c == '/') c = '_';
    user.token = id_part + "." + secret_part;
    return user.token;
}

void Discord::set_application_owner(Snowflake bot, Snowflake owner) {
    User& user = world_.user(bot);
    if (!user.bot) throw std::invalid_argument("set_application_owner: not a bot account");
    // The result is dropped: the lookup serves as a check on the owner before the id is recorded.
    world_.user(owner);
    user.application_owner = owner;
}

// Builds a guild with one role and one member, the owner, and no channels. It is put together
// directly instead of through effects_, so no events are sent.
Snowflake Discord::create_guild(std::string name, Snowflake owner) {
    world_.user(owner);
    Guild g;
    g.id = world_.next_id();
    g.name = std::move(name);
    g.owner_id = owner;
    Role everyone;
    // The @everyone role shares the guild's id. Effects::add_role relies on this to leave it in
    // place when other roles shift.
    everyone.id = g.id;
    everyone.name = "@everyone";
    everyone.permissions = perm::everyone_default;
    g.roles[g.id] = everyone;
    Member m;
    m.user_id = owner;
    m.joined_at = world_.now();
    g.members[owner] = m;
    Snowflake id = g.id;
    world_.guilds[id] = std::move(g);
    return id;
}

// The id comes first because the icon is stored under it. Without a position the role lands at 1,
// just above @everyone, and pushes the others up.
Snowflake Discord::create_role(Snowflake guild, RoleSpec spec) {
    Guild& g = guild_ref(guild);
    Role r;
    r.id = world_.next_id();
    r.name = spec.name;
    r.permissions = spec.permissions;
    r.color = spec.color;
    r.hoist = spec.hoist;
    r.mentionable = spec.mentionable;
    r.unicode_emoji = spec.unicode_emoji;
    if (spec.icon_bytes) r.icon = world_.store_asset("role-icons", r.id, *spec.icon_bytes, false);
    return effects_.add_role(g, std::move(r), spec.position).id;
}

// The user and the roles are looked up before anything changes. For someone already in the guild
// this only adds the missing roles, with no event and the join time kept: a member with role A who
// is given A and B ends up with A and B, not A twice.
void Discord::add_member(Snowflake guild, Snowflake user, std::vector<Snowflake> roles) {
    Guild& g = guild_ref(guild);
    world_.user(user);
    for (Snowflake r : roles) world_.role(g, r);
    if (g.members.count(user)) {
        Member& m = g.members.at(user);
        for (Snowflake r : roles)
            if (std::find(m.roles.begin(), m.roles.end(), r) == m.roles.end()) m.roles.push_back(r);
        return;
    }
    effects_.add_member(g, user, std::move(roles));
}

// The guild's owner is recorded as the one who installed the bot. Returns the id of its managed
// role.
Snowflake Discord::add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions, std::optional<int> role_position) {
    Guild& g = guild_ref(guild);
    if (!world_.user(bot).bot) throw std::invalid_argument("add_bot: not a bot account");
    return effects_.install_bot(g, bot, permissions, g.owner_id, role_position);
}

// The fields in the spec take precedence over the defaults that Effects::add_channel merges in.
Snowflake Discord::create_channel(Snowflake guild, ChannelSpec spec) {
    Guild& g = guild_ref(guild);
    Channel c;
    c.id = world_.next_id();
    c.type = spec.type;
    c.name = spec.name;
    c.parent_id = spec.parent;
    c.overwrites = spec.overwrites;
    c.extra = spec.fields;
    if (spec.position) {
        c.position = *spec.position;
    } else {
        int top = -1;
        // Positions are counted separately for categories, voice-like channels and the rest, and
        // threads are left out. With categories at 0 and 1, a new category gets 2; the first of
        // its group gets 0, because top starts at -1.
        auto bucket = [](int t) { return t == guild_category ? 2 : is_voice_like(t) ? 1 : 0; };
        for (Snowflake cid : g.channels)
            if (auto* o = world_.find_channel(cid); o && !is_thread(o->type) && bucket(o->type) == bucket(spec.type))
                top = std::max(top, o->position);
        c.position = top + 1;
    }
    return effects_.add_channel(g, std::move(c)).id;
}

// The parent has to belong to a guild, since the thread is added to that guild's channel list.
Snowflake Discord::create_thread(Snowflake parent, std::string name, Snowflake owner, int type) {
    Channel& p = world_.channel(parent);
    Guild& g = world_.guild(p.guild_id.value_or(0));
    Channel t;
    t.id = world_.next_id();
    t.type = type;
    t.name = std::move(name);
    t.parent_id = parent;
    t.owner_id = owner;
    // default_extra has no case for threads, so their starting fields are set here. The archive
    // duration is in minutes, which makes 1440 one day.
    t.extra["rate_limit_per_user"] = 0;
    t.extra["thread_metadata"] = {{"archived", false},
                                  {"auto_archive_duration", 1440},
                                  {"archive_timestamp", world_.iso_time(world_.now())},
                                  {"locked", false},
                                  {"create_timestamp", world_.iso_time(world_.now())}};
    return effects_.add_channel(g, std::move(t)).id;
}

// A channel outside a guild gives the webhook guild id 0; the guild lookup then decides whether
// there is anyone to notify.
Snowflake Discord::create_webhook(Snowflake channel, std::optional<Snowflake> creator, std::string name) {
    Channel& c = world_.channel(channel);
    Webhook w;
    w.id = world_.next_id();
    w.guild_id = c.guild_id.value_or(0);
    w.channel_id = channel;
    w.creator_id = creator;
    w.name = std::move(name);
    w.token = effects_.new_token();
    world_.webhooks[w.id] = w;
    if (auto* g = world_.find_guild(w.guild_id))
        gateway_.to_guild(*g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g->id)}, {"channel_id", id_str(channel)}});
    return w.id;
}

// Invites are keyed by their code, which new_invite_code has checked against the existing ones. No
// event is sent.
std::string Discord::create_invite(Snowflake channel, Snowflake inviter, int max_age, int max_uses) {
    Channel& c = world_.channel(channel);
    Invite i;
    i.code = effects_.new_invite_code();
    i.guild_id = c.guild_id.value_or(0);
    i.channel_id = channel;
    i.inviter_id = inviter;
    i.max_age = max_age;
    i.max_uses = max_uses;
    i.created_at = world_.now();
    world_.invites[i.code] = i;
    return i.code;
}

// The image is generated, not supplied. The emoji is stored before the dispatch because
// GUILD_EMOJIS_UPDATE carries the guild's whole list.
Snowflake Discord::create_emoji(Snowflake guild, std::string name, bool animated, std::optional<Snowflake> creator) {
    Guild& g = guild_ref(guild);
    Emoji e;
    e.id = world_.next_id();
    e.name = std::move(name);
    e.animated = animated;
    e.creator_id = creator;
    std::string path = fmt::format("emojis/{}.{}", e.id, animated ? "gif" : "png");
    // The low byte of the id varies the image: an id ending in hex 34 passes 52. Ids that share
    // that byte pass the same value.
    std::string bytes = tiny_png(static_cast<unsigned char>(e.id & 0xFF));
    world_.assets[path] = bytes;
    // The sink is an optional callback that also receives the bytes; the copy in world_.assets is
    // kept either way.
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.emojis[e.id] = e;
    gateway_.to_guild(g, "GUILD_EMOJIS_UPDATE", {{"guild_id", id_str(g.id)}, {"emojis", world_.emojis_json(g)}});
    return e.id;
}

// Works like create_emoji, with a fixed tag and the whole sticker list in the event.
Snowflake Discord::create_sticker(Snowflake guild, std::string name, std::optional<Snowflake> creator) {
    Guild& g = guild_ref(guild);
    Sticker s;
    s.id = world_.next_id();
    s.name = std::move(name);
    s.tags = "star";
    s.creator_id = creator;
    std::string path = fmt::format("stickers/{}.png", s.id);
    std::string bytes = tiny_png(static_cast<unsigned char>(s.id & 0xFF));
    world_.assets[path] = bytes;
    if (world_.asset_sink) world_.asset_sink(path, bytes);
    g.stickers[s.id] = s;
    gateway_.to_guild(g, "GUILD_STICKERS_UPDATE", {{"guild_id", id_str(g.id)}, {"stickers", world_.stickers_json(g)}});
    return s.id;
}

// Sends no ban event and writes no audit entry, but a user who is in the guild is still removed
// with the usual member events. Someone outside the guild can be banned too, and a second ban
// replaces the reason of the first.
void Discord::ban_quietly(Snowflake guild, Snowflake user, std::optional<std::string> reason) {
    Guild& g = guild_ref(guild);
    world_.user(user);
    g.bans[user] = Ban{user, std::move(reason)};
    if (g.members.count(user)) effects_.remove_member(g, user);
}

// Passing no bytes clears the icon. Either way the guild is sent out again in full.
void Discord::set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated) {
    Guild& g = guild_ref(guild);
    if (bytes)
        g.icon = world_.store_asset("icons", g.id, *bytes, animated);
    else
        g.icon.reset();
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

void Discord::set_premium_tier(Snowflake guild, int tier) {
    Guild& g = guild_ref(guild);
    // Out-of-range tiers are pulled to the nearest end: 7 becomes 3 and -1 becomes 0.
    g.premium_tier = std::clamp(tier, 0, 3);
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

// Replaces the whole list, so features to be kept must be passed again.
void Discord::set_guild_features(Snowflake guild, std::vector<std::string> features) {
    Guild& g = guild_ref(guild);
    g.features = std::move(features);
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

void Discord::set_dms_closed(Snowflake user, bool closed) { world_.user(user).dms_closed = closed; }

void Discord::set_guild_name(Snowflake guild, std::string name) {
    Guild& g = guild_ref(guild);
    g.name = std::move(name);
    gateway_.to_guild(g, "GUILD_UPDATE", world_.guild_json(g));
}

// No positions change, so a single update for this role is enough.
void Discord::set_role_permissions(Snowflake guild, Snowflake role, std::uint64_t permissions) {
    Guild& g = guild_ref(guild);
    Role& r = world_.role(g, role);
    r.permissions = permissions;
    emit_role(gateway_, g, r, "GUILD_ROLE_UPDATE");
}

void Discord::remove_member(Snowflake guild, Snowflake user) {
    Guild& g = guild_ref(guild);
    // The lookup serves as a membership check, which Effects::remove_member does not make itself.
    world_.member(g, user);
    effects_.remove_member(g, user);
}

Snowflake Discord::new_id() { return world_.next_id(); }

// Bits add up over calls: withholding one intent and later another leaves both withheld, and
// nothing here clears them. A mask containing any non-privileged bit is refused before the account
// changes.
void Discord::withhold_intents(Snowflake bot, std::uint64_t privileged) {
    User& u = world_.user(bot);
    if (!u.bot) throw std::invalid_argument("withhold_intents: not a bot account");
    if (privileged & ~host::intents::privileged) throw std::invalid_argument("withhold_intents: only privileged intents need approval");
    u.withheld_intents |= privileged;
}

// An age in seconds above 0 backdates the message and adds it silently to the history; otherwise
// it is posted as new, with its event. The message is built in full here because post_message
// stores what it is given.
Snowflake Discord::seed_message(Snowflake channel, Snowflake author, std::string content, double age) {
    Channel& c = world_.channel(channel);
    Snowflake id = world_.next_id();
    if (age > 0) {
        // Stamp the id with the past time; the low bits keep it unique.
        auto ms = static_cast<std::uint64_t>(std::floor((world_.now() - age) * 1000.0));
        // A snowflake holds the milliseconds since Discord's epoch above its low 22 bits. An age
        // of 60 puts a time 60000 ms before now in the upper part and keeps the low 22 bits of the
        // fresh id.
        id = ((ms - discord_epoch_ms) << 22) | (id & ((1u << 22) - 1));
    }
    json msg;
    msg["type"] = 0;
    msg["content"] = content;
    msg["mentions"] = json::array();
    msg["mention_roles"] = json::array();
    msg["attachments"] = json::array();
    msg["embeds"] = json::array();
    // Read back from the id, so the timestamp and the id agree for backdated messages as well.
    msg["timestamp"] = world_.iso_time(World::snowflake_time(id));
    msg["edited_timestamp"] = nullptr;
    msg["flags"] = 0;
    msg["components"] = json::array();
    msg["id"] = id_str(id);
    msg["channel_id"] = id_str(channel);
    msg["author"] = world_.user_json(author);
    msg["pinned"] = false;
    msg["mention_everyone"] = false;
    msg["tts"] = false;
    if (age > 0) {
        c.messages[id] = msg;  // history only: an old message raises no event now
        // Moves forward only, so seeding old history after a newer message leaves the newer one as
        // the last.
        if (!c.last_message_id || *c.last_message_id < id) c.last_message_id = id;
    } else {
        effects_.post_message(c, msg);
    }
    return id;
}

// Writes one entry, backdated through its id in the same way as in seed_message. A backdated entry
// is stored without an event; changes that are not an array become an empty one.
Snowflake Discord::write_audit_entry(Snowflake guild, int action_type, std::optional<Snowflake> user,
                                     std::optional<Snowflake> target, json changes, std::optional<std::string> reason,
                                     double age, json options) {
    Guild& g = guild_ref(guild);
    AuditEntry e;
    e.id = world_.next_id();
    if (age > 0) {
        auto ms = static_cast<std::uint64_t>(std::floor((world_.now() - age) * 1000.0));
        e.id = ((ms - discord_epoch_ms) << 22) | (e.id & ((1u << 22) - 1));
    }
    e.action_type = action_type;
    e.user_id = user;
    if (target) e.target_id = id_str(*target);
    e.changes = changes.is_array() ? std::move(changes) : json::array();
    e.options = std::move(options);
    e.reason = std::move(reason);
    // Uses the monotonic clock and counts from now, so a backdated entry waits out the delay too.
    e.visible_at = world_.monotonic() + settings_.audit_visibility_delay;
    // Keeps the log in ascending id order, which the binary search itself depends on. A backdated
    // entry lands among its contemporaries: 20 goes between 10 and 30.
    auto at = std::upper_bound(g.audit_log.begin(), g.audit_log.end(), e.id,
                               [](Snowflake id, const AuditEntry& x) { return id < x.id; });
    // The iterator is taken from the insert, since the earlier one may no longer be valid; the id
    // and the event are read through it.
    at = g.audit_log.insert(at, std::move(e));
    Snowflake id = at->id;
    if (age <= 0) {
        json data = world_.audit_entry_json(*at);
        data["guild_id"] = id_str(g.id);
        // The payload is built now even if it is sent later. The delayed call is given the guild's
        // id where the immediate one takes the guild itself.
        if (settings_.audit_visibility_delay > 0)
            gateway_.to_guild_later(host::Duration(settings_.audit_visibility_delay), g.id,
                                    "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(data), perm::view_audit_log);
        else
            gateway_.to_guild(g, "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(data), perm::view_audit_log);
    }
    return id;
}

StandardGuild Discord::standard_guild(Snowflake bot, std::optional<int> bot_role_position) {
    GuildSetup setup;
    setup.bot = bot;
    setup.bot_role_position = bot_role_position;
    return standard_guild(setup);
}

// Order matters throughout: roles come before the members who hold them, the category before the
// channels that name it as parent, and the text channel before its thread. A bot id of 0 leaves
// the bot out.
StandardGuild Discord::standard_guild(GuildSetup setup) {
    StandardGuild s;
    s.owner = create_user("owner");
    s.admin = create_user("admin");
    s.member = create_user("member");
    s.guild = create_guild(setup.name, s.owner);
    guild_ref(s.guild).features.push_back("COMMUNITY");
    s.member_role = create_role(s.guild, RoleSpec("Members", 0, 1));
    s.admin_role = create_role(s.guild, RoleSpec("Admin", perm::administrator, 2));
    add_member(s.guild, s.admin, {s.admin_role, s.member_role});
    add_member(s.guild, s.member, {s.member_role});
    // Two roles already sit above @everyone, so the default of 3 puts the bot's role on top. The
    // bot joins before the channels exist, so they are announced by their own create events and
    // are not in its GUILD_CREATE.
    if (setup.bot) s.bot_role = add_bot(s.guild, setup.bot, setup.bot_permissions, setup.bot_role_position.value_or(3));
    s.category = create_channel(s.guild, ChannelSpec("General", guild_category));
    s.text = create_channel(s.guild, ChannelSpec("general", guild_text, s.category));
    s.voice = create_channel(s.guild, ChannelSpec("Lounge", guild_voice, s.category));
    s.announcement = create_channel(s.guild, ChannelSpec("announcements", guild_announcement, s.category));
    s.stage = create_channel(s.guild, ChannelSpec("Stage", guild_stage_voice));
    s.forum = create_channel(s.guild, ChannelSpec("forum", guild_forum));
    s.thread = create_thread(s.text, "a thread", s.member);
    return s;
}

}  // namespace emulator
