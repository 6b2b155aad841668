#pragma once
#include "host/asset.hpp"
#include "host/color.hpp"
#include "host/models/base.hpp"
#include "host/models/channel.hpp"
#include "host/models/misc.hpp"
#include "host/models/role.hpp"
#include "host/models/user.hpp"
#include "host/permissions.hpp"

#include <boost/container/flat_map.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace host {

struct RoleCreate {
    std::optional<std::string> name;
    std::optional<Permissions> permissions;
    std::optional<Color> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;
    std::optional<std::string> icon;  // image bytes
    std::optional<std::string> unicode_emoji;
    std::optional<std::string> reason;
};

// One channel creation; the create_* call sets the kind. Absent fields are not sent.
struct ChannelCreate {
    std::string name;
    std::optional<std::optional<std::string>> topic;
    std::optional<std::optional<Snowflake>> category;
    std::optional<Overwrites> overwrites;
    std::optional<int> position;
    std::optional<bool> nsfw;
    std::optional<int> slowmode_delay;
    std::optional<int> default_auto_archive_duration;
    std::optional<int> default_thread_slowmode_delay;
    std::optional<int> bitrate;
    std::optional<int> user_limit;
    std::optional<std::optional<std::string>> rtc_region;
    std::optional<int> video_quality_mode;
    std::optional<json> available_tags;
    std::optional<json> default_reaction_emoji;
    std::optional<std::string> reason;
};

struct GuildEdit {
    std::optional<std::string> name;
    std::optional<std::optional<std::string>> icon;  // bytes; none inside removes the icon
    std::optional<std::optional<std::string>> description;
    std::optional<std::optional<Snowflake>> system_channel;
    std::optional<int> verification_level;
    std::optional<std::string> reason;
};

// A time or a snowflake bound for audit-log and history queries.
using SnowflakeOrTime = std::variant<Snowflake, TimePoint>;

struct AuditLogQuery {
    std::optional<int> limit = 100;  // none: everything
    std::optional<AuditLogAction> action;
    std::optional<Snowflake> user;
    std::optional<SnowflakeOrTime> before;
    std::optional<SnowflakeOrTime> after;
    // Newest first unless `after` is given (then oldest first), as the paging runs.
    std::optional<bool> oldest_first;
};

struct ChannelPosition {
    Snowflake id = 0;
    std::optional<int> position;
    std::optional<std::optional<Snowflake>> parent_id;
    std::optional<bool> lock_permissions;
};

struct File {
    std::string bytes;
    std::string filename;
};

class Guild : public Object {
public:
    Guild(State* state, const PayloadObject& data);

    std::string name;
    std::optional<std::string> icon_hash;
    Snowflake owner_id = 0;
    int premium_tier = 0;
    std::optional<int> member_count;
    std::optional<std::string> description;
    std::vector<std::string> features;
    int verification_level = 0;
    std::optional<Snowflake> system_channel_id;
    bool unavailable = false;
    // When the bot last received a gateway event about the guild (on its clock, wall seconds; 0
    // before any): every event of the guild up to then was delivered. Its GUILD_CREATE leaves it
    // as it was, so that after a session that identified anew it says where the lost ones began.
    double events_until = 0;

    std::optional<Asset> icon() const;
    State* state() const { return state_; }
    std::string to_string() const override { return name; }

    // --- cache reads; they never wait and give none when absent ---
    MemberPtr me() const;
    MemberPtr owner() const;
    RolePtr default_role() const;
    MemberPtr get_member(Snowflake id) const;
    ChannelPtr get_channel(Snowflake id) const;  // any kind but threads
    ThreadPtr get_thread(Snowflake id) const;
    ChannelPtr get_channel_or_thread(Snowflake id) const;
    RolePtr get_role(Snowflake id) const;
    EmojiPtr get_emoji(Snowflake id) const;

    // Collections, each sorted by (position, id).
    std::vector<ChannelPtr> channels() const;
    std::vector<TextChannelPtr> text_channels() const;
    std::vector<VoiceChannelPtr> voice_channels() const;
    std::vector<StageChannelPtr> stage_channels() const;
    std::vector<CategoryPtr> categories() const;
    std::vector<ForumPtr> forums() const;
    std::vector<ThreadPtr> threads() const;
    std::vector<RolePtr> roles() const;  // ascending, default role first
    std::vector<MemberPtr> members() const;
    const std::vector<EmojiPtr>& emojis() const { return emojis_; }
    const std::vector<StickerPtr>& stickers() const { return stickers_; }

    int bitrate_limit() const;
    int emoji_limit() const;
    int sticker_limit() const;
    int filesize_limit() const;

    // --- cache writes, used when payloads arrive ---
    void update(const PayloadObject& data);  // the guild's own fields
    MemberPtr store_member(const PayloadObject& data);
    void remove_member(Snowflake id);
    ChannelPtr store_channel(const PayloadObject& data);
    void remove_channel(Snowflake id);
    // Removes a channel (not a thread) as remove_channel does and hands it back; none when it
    // is not cached.
    ChannelPtr take_channel(Snowflake id);
    RolePtr store_role(const PayloadObject& data);
    void remove_role(Snowflake id);
    void set_emojis(const PayloadArray& list);
    void set_stickers(const PayloadArray& list);
    // Copies for "before" snapshots (collections shared, not deep).
    GuildPtr clone() const;
    // Fills everything from a GUILD_CREATE payload.
    void fill(const PayloadObject& data);

    // --- REST ---
    Async<MemberPtr> fetch_member(Snowflake user_id);
    Async<std::vector<MemberPtr>> fetch_members(std::optional<int> limit = 1000);
    Async<RolePtr> create_role(RoleCreate args);
    Async<std::vector<RolePtr>> fetch_roles();
    Async<std::vector<ChannelPtr>> fetch_channels();
    Async<TextChannelPtr> create_text_channel(ChannelCreate args);
    Async<VoiceChannelPtr> create_voice_channel(ChannelCreate args);
    Async<StageChannelPtr> create_stage_channel(ChannelCreate args);
    Async<CategoryPtr> create_category(ChannelCreate args);
    Async<ForumPtr> create_forum(ChannelCreate args);
    Async<void> ban(Snowflake user_id, BanOptions options = {});
    Async<void> unban(Snowflake user_id, std::optional<std::string> reason = std::nullopt);
    Async<BanEntry> fetch_ban(Snowflake user_id);
    // Every ban (or at most `limit`), page by page; a failing page aborts the listing.
    Async<std::vector<BanEntry>> bans(std::optional<int> limit = std::nullopt);
    Async<void> kick(Snowflake user_id, std::optional<std::string> reason = std::nullopt);
    Async<std::vector<std::shared_ptr<AuditLogEntry>>> audit_logs(AuditLogQuery query = {});
    Async<std::vector<WebhookPtr>> webhooks();
    Async<std::vector<InvitePtr>> invites();
    Async<std::vector<Integration>> integrations();
    Async<void> edit(GuildEdit args);
    // (role id, position) pairs.
    Async<void> edit_role_positions(std::vector<std::pair<Snowflake, int>> positions,
                                    std::optional<std::string> reason = std::nullopt);
    Async<void> edit_channel_positions(std::vector<ChannelPosition> positions,
                                       std::optional<std::string> reason = std::nullopt);
    Async<EmojiPtr> create_custom_emoji(std::string name, std::string image, std::vector<Snowflake> roles = {},
                                        std::optional<std::string> reason = std::nullopt);
    Async<void> delete_emoji(Snowflake emoji_id, std::optional<std::string> reason = std::nullopt);
    Async<StickerPtr> create_sticker(std::string name, std::string description, std::string emoji, File file,
                                     std::optional<std::string> reason = std::nullopt);

private:
    template <class T>
    Async<std::shared_ptr<T>> create_channel_of(ChannelType type, ChannelCreate args);

    State* state_;
    // In id order, held in one block each: new objects take the highest ids, so a creation
    // appends and a lookup walks no tree.
    template <class Ptr>
    using ById = boost::container::flat_map<Snowflake, Ptr>;
    ById<ChannelPtr> channels_;
    ById<ThreadPtr> threads_;
    ById<RolePtr> roles_;
    // Looked up on every member event, often cold: an open table keeps each id beside its member's
    // pointer, so a lookup costs one miss rather than a bucket's and a node's. members() gives them
    // in id order.
    boost::unordered_flat_map<Snowflake, MemberPtr> members_;
    std::vector<EmojiPtr> emojis_;
    std::vector<StickerPtr> stickers_;
};

}  // namespace host
