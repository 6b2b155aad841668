// The emulated Discord's authoritative state: every account, guild, role, member, channel,
// message, ban, webhook, invite, emoji, sticker, integration and audit-log entry, plus the JSON
// forms Discord API v10 gives them.
#pragma once
#include "host/async.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {
class Clock;
}

namespace emulator {

using host::json;
using host::Snowflake;

// Discord's epoch for snowflakes, in Unix milliseconds.
inline constexpr std::uint64_t discord_epoch_ms = 1420070400000ull;

// A refusal in Discord's shape: HTTP status, JSON error code and message.
struct ApiError : std::runtime_error {
    ApiError(int status, int code, std::string message, json errors = nullptr)
        : std::runtime_error(message), status(status), code(code), errors(std::move(errors)) {}
    int status;
    int code;
    json errors;  // the "errors" tree of a 50035 answer
};

// Common refusals.
[[noreturn]] void missing_permissions();
[[noreturn]] void invalid_form(const std::string& field, const std::string& message,
                               const std::string& error_code = "BASE_TYPE_INVALID");
[[noreturn]] void unknown(int code, const std::string& message);  // 404

enum ChannelType : int {
    guild_text = 0,
    dm = 1,
    guild_voice = 2,
    group_dm = 3,
    guild_category = 4,
    guild_announcement = 5,
    announcement_thread = 10,
    public_thread = 11,
    private_thread = 12,
    guild_stage_voice = 13,
    guild_forum = 15,
    guild_media = 16,
};

bool is_thread(int type);
bool is_voice_like(int type);

// How many gateway sessions a bot may still start (identifies; resumes are free).
struct SessionStarts {
    int total = 1000;
    int remaining = 1000;
    double window_end = 0;    // monotonic time `remaining` goes back to `total`; 0: no window running
    int max_concurrency = 1;  // identify buckets, each allowing one identify per 5 seconds
};

struct User {
    Snowflake id = 0;
    std::string username;
    std::optional<std::string> global_name;
    std::optional<std::string> avatar;  // asset hash
    bool bot = false;
    bool dms_closed = false;  // DMs from bots are refused with 50007
    // Privileged gateway intents the bot's application is not approved for (Discord's bits).
    std::uint64_t withheld_intents = 0;
    // A bot's secret, as its application's page shows it; empty for people. Requests and
    // identifies over the wire are admitted by it.
    std::string token;
    // A bot's identify allowance.
    SessionStarts session_starts;
    // The account owning a bot's application (0: none named yet).
    Snowflake application_owner = 0;
};

struct Role {
    Snowflake id = 0;
    std::string name;
    std::uint64_t permissions = 0;
    int color = 0;
    bool hoist = false;
    bool mentionable = false;
    bool managed = false;
    int position = 0;
    std::optional<std::string> icon;
    std::optional<std::string> unicode_emoji;
    std::optional<Snowflake> bot_id;          // tags.bot_id of a bot's managed role
    std::optional<Snowflake> integration_id;  // tags.integration_id
};

struct Member {
    Snowflake user_id = 0;
    std::vector<Snowflake> roles;  // never includes @everyone
    std::optional<std::string> nick;
    std::optional<std::string> avatar;
    double joined_at = 0;                                 // wall epoch seconds
    std::optional<double> communication_disabled_until;  // wall epoch seconds
    bool deaf = false;
    bool mute = false;
};

struct Overwrite {
    Snowflake id = 0;
    int type = 0;  // 0 role, 1 member
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
};

struct Channel {
    Snowflake id = 0;
    int type = guild_text;
    std::optional<Snowflake> guild_id;
    std::string name;
    int position = 0;
    std::optional<Snowflake> parent_id;  // category, or the parent channel of a thread
    std::vector<Overwrite> overwrites;
    // Kind-specific fields kept in Discord's own key names (topic, nsfw, bitrate, user_limit,
    // rate_limit_per_user, rtc_region, video_quality_mode, default_auto_archive_duration,
    // thread_metadata, available_tags, ...).
    json extra = json::object();
    std::vector<Snowflake> recipients;  // DM
    std::optional<Snowflake> owner_id;   // thread creator
    std::map<Snowflake, json> messages;  // by id, oldest first
    std::optional<Snowflake> last_message_id;
    // The nonces messages were created with, by author and nonce (its text, an integer's in
    // decimal): the message and when it was created (clock monotonic seconds). Kept for the window
    // in which a create that enforces its nonce is answered with the message made before.
    struct Nonced {
        Snowflake message_id = 0;
        double at = 0;
    };
    std::map<std::pair<Snowflake, std::string>, Nonced> nonces;
};

struct Ban {
    Snowflake user_id = 0;
    std::optional<std::string> reason;
};

struct Webhook {
    Snowflake id = 0;
    int type = 1;
    Snowflake guild_id = 0;
    Snowflake channel_id = 0;
    std::optional<Snowflake> creator_id;
    std::string name;
    std::optional<std::string> avatar;
    std::string token;
    bool author_bot = true;  // the "bot" flag of the author of messages posted through it
};

struct Invite {
    std::string code;
    Snowflake guild_id = 0;
    Snowflake channel_id = 0;
    std::optional<Snowflake> inviter_id;
    int max_age = 86400;
    int max_uses = 0;
    int uses = 0;
    bool temporary = false;
    double created_at = 0;  // wall epoch seconds
};

struct Emoji {
    Snowflake id = 0;
    std::string name;
    bool animated = false;
    bool available = true;
    bool managed = false;
    std::vector<Snowflake> roles;
    std::optional<Snowflake> creator_id;
};

struct Sticker {
    Snowflake id = 0;
    std::string name;
    std::string description;
    std::string tags;
    int format_type = 1;  // 1 png, 2 apng, 3 lottie, 4 gif
    bool available = true;
    std::optional<Snowflake> creator_id;
};

struct Integration {
    Snowflake id = 0;
    std::string name;
    std::string type = "discord";
    bool enabled = true;
    std::optional<Snowflake> bot_id;   // the bot this application integration installed
    std::optional<Snowflake> user_id;  // who added it
    std::optional<Snowflake> role_id;  // the bot's managed role
    std::uint64_t scopes_permissions = 0;
};

struct AuditEntry {
    Snowflake id = 0;
    int action_type = 0;
    std::optional<Snowflake> user_id;
    std::optional<std::string> target_id;
    json changes = json::array();
    json options;  // null when the action has none
    std::optional<std::string> reason;
    double visible_at = 0;  // clock monotonic seconds from which queries see it
};

// A button press or modal submission and what its application answered.
struct InteractionRecord {
    Snowflake id = 0;
    std::string token;
    Snowflake application_id = 0;
    int type = 3;  // 3 message component, 5 modal submit
    Snowflake user_id = 0;
    std::optional<Snowflake> guild_id;
    Snowflake channel_id = 0;
    std::optional<Snowflake> message_id;  // the message the component belongs to
    double created_at = 0;                // clock monotonic seconds
    std::optional<int> response_type;     // the callback's type, once answered
    std::optional<Snowflake> original_id;  // the answer's message
    bool original_ephemeral = false;
    json modal;  // the dialog shown (callback type 9), null otherwise
};

struct Guild {
    Snowflake id = 0;
    std::string name;
    std::optional<std::string> icon;
    Snowflake owner_id = 0;
    std::vector<std::string> features;
    int premium_tier = 0;
    // Further guild settings in Discord's key names (description, verification_level, ...).
    json extra = json::object();
    std::map<Snowflake, Role> roles;
    std::map<Snowflake, Member> members;
    std::vector<Snowflake> channels;  // ids, in creation order
    std::map<Snowflake, Ban> bans;
    std::map<Snowflake, Emoji> emojis;
    std::map<Snowflake, Sticker> stickers;
    std::map<Snowflake, Integration> integrations;
    std::vector<AuditEntry> audit_log;  // oldest first

    // Limits that depend on the boost tier, overridable by tests.
    std::optional<int> emoji_limit_override;
    std::optional<int> sticker_limit_override;
    int emoji_limit() const;
    int sticker_limit() const;
    int bitrate_limit() const;
};

class World {
public:
    explicit World(host::Clock& clock);

    host::Clock& clock() { return clock_; }
    // A fresh snowflake stamped with the clock's wall time; strictly increasing.
    Snowflake next_id();
    double now() const;        // wall epoch seconds, on Discord's own clock
    // Discord's clock runs this far ahead of the machine's (negative: behind). A machine whose
    // clock is stepped leaves Discord's where it was.
    void set_clock_ahead(double seconds) { clock_ahead_ = seconds; }
    double monotonic() const;  // clock monotonic seconds

    std::map<Snowflake, User> users;
    std::map<Snowflake, Guild> guilds;
    std::map<Snowflake, Channel> channels;
    std::map<Snowflake, Webhook> webhooks;
    std::map<std::string, Invite> invites;
    std::map<std::pair<Snowflake, Snowflake>, Snowflake> dm_channels;  // (lower id, higher id) -> DM
    std::map<Snowflake, InteractionRecord> interactions;
    // Messages only one user sees (ephemeral answers), by id, with the user in "_recipient_id".
    std::map<Snowflake, json> ephemeral_messages;
    // Asset bytes by CDN path ("icons/<guild>/<hash>.png"), mirrored to the CDN when attached.
    std::map<std::string, std::string> assets;
    std::string cdn_base = "https://cdn.discordapp.com";

    // Look-ups that answer Discord's 404 when missing.
    User& user(Snowflake id);
    Guild& guild(Snowflake id);
    Channel& channel(Snowflake id);
    Role& role(Guild& g, Snowflake id);
    Member& member(Guild& g, Snowflake id);
    Webhook& webhook(Snowflake id);
    User* find_user(Snowflake id);
    Guild* find_guild(Snowflake id);
    Channel* find_channel(Snowflake id);
    Member* find_member(Guild& g, Snowflake id);

    // Roles sorted by position (ascending), @everyone first.
    std::vector<const Role*> sorted_roles(const Guild& g) const;
    // Renumbers positions 1..n (keeping @everyone at 0) in the current relative order.
    // Returns the ids whose position changed.
    std::vector<Snowflake> normalize_role_positions(Guild& g);
    // Highest position among the member's roles (0 = only @everyone).
    int top_position(const Guild& g, Snowflake user_id) const;
    std::vector<Snowflake> guild_ids_of(Snowflake user_id) const;

    // A new thread of `parent` (or a post of a forum), not yet added to its guild: a fresh id,
    // no slow mode, and the parent's default auto-archive duration (a day when it has none).
    Channel new_thread(const Channel& parent, int type, Snowflake owner, std::string name);

    // --- JSON forms (Discord API v10) ---
    json user_json(const User& u) const;
    json user_json(Snowflake id) const;
    json role_json(const Role& r) const;
    json member_json(const Guild& g, const Member& m, bool with_user = true) const;
    json channel_json(const Channel& c) const;
    json guild_json(const Guild& g) const;                // as GET /guilds/{id} and GUILD_UPDATE
    json guild_create_json(const Guild& g) const;         // the full GUILD_CREATE payload
    json webhook_json(const Webhook& w, bool with_token = true) const;
    json invite_json(const Invite& i, bool with_metadata = true) const;
    json emoji_json(const Guild& g, const Emoji& e) const;
    json sticker_json(const Guild& g, const Sticker& s) const;
    json integration_json(const Integration& i) const;
    json ban_json(const Ban& b) const;
    json audit_entry_json(const AuditEntry& e) const;
    json emojis_json(const Guild& g) const;
    json stickers_json(const Guild& g) const;

    std::string iso_time(double epoch_seconds) const;
    static double snowflake_time(Snowflake id);  // wall epoch seconds
    // Stores asset bytes and returns their hash ("a_" prefixed when animated).
    std::string store_asset(const std::string& folder, Snowflake owner, const std::string& bytes,
                            bool animated);
    std::function<void(const std::string& path, const std::string& bytes)> asset_sink;

private:
    host::Clock& clock_;
    double clock_ahead_ = 0;
    std::uint64_t last_ms_ = 0;
    std::uint64_t increment_ = 0;
};

// Ids travel as strings in Discord's JSON; requests may also carry numbers.
Snowflake parse_id(const json& value, const std::string& field);
std::optional<Snowflake> parse_id_or_null(const json& value, const std::string& field);
Snowflake parse_path_id(const std::string& segment, int unknown_code, const std::string& what);
std::uint64_t parse_permissions(const json& value, const std::string& field);
std::string id_str(Snowflake id);
json id_or_null(const std::optional<Snowflake>& id);

// "data:image/png;base64,...." → bytes; throws a 50035 for the field when malformed.
std::string decode_data_uri(const std::string& uri, const std::string& field, bool* animated = nullptr);
// The bytes of base64 `text`; throws a 50035 for the field when it is not valid base64.
std::string decode_base64_field(const std::string& text, const std::string& field);
std::size_t code_points(const std::string& text);

}  // namespace emulator
