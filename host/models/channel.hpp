// Guild channels of every kind, and threads.
#pragma once
#include "host/models/base.hpp"
#include "host/models/user.hpp"
#include "host/permissions.hpp"

#include <boost/container/small_vector.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class ChannelType : int {
    text = 0,
    dm = 1,
    voice = 2,
    group = 3,
    category = 4,
    news = 5,
    news_thread = 10,
    public_thread = 11,
    private_thread = 12,
    stage_voice = 13,
    directory = 14,
    forum = 15,
    media = 16,
};

enum class OverwriteType : int { role = 0, member = 1 };

// Whom an overwrite is for. Built from a Role or a Member, or from an id and a kind.
struct OverwriteTarget {
    Snowflake id = 0;
    OverwriteType type = OverwriteType::role;

    OverwriteTarget() = default;
    OverwriteTarget(Snowflake id, OverwriteType type) : id(id), type(type) {}
    OverwriteTarget(const Role& role);      // NOLINT
    OverwriteTarget(const Member& member);  // NOLINT
    OverwriteTarget(const RolePtr& role);      // NOLINT
    OverwriteTarget(const MemberPtr& member);  // NOLINT
    friend bool operator==(const OverwriteTarget&, const OverwriteTarget&) = default;
};

struct ChannelOverwrite {
    OverwriteTarget target;
    PermissionOverwrite overwrite;
    friend bool operator==(const ChannelOverwrite&, const ChannelOverwrite&) = default;
};

// Most channels carry no more than a few overwrites: those are held inline.
using Overwrites = boost::container::small_vector<ChannelOverwrite, 2>;
// The permission_overwrites list Discord takes when a channel is created or edited.
json overwrites_json(const Overwrites& list);

struct ForumTag {
    Snowflake id = 0;
    std::string name;
    bool moderated = false;
    std::optional<Snowflake> emoji_id;
    std::optional<std::string> emoji_name;
    bool emoji_animated = false;
    // The unicode character, "<:name:id>" / "<a:name:id>" for a custom one, none without emoji.
    std::optional<std::string> emoji_text() const;
};

// Fields of a channel edit; absent fields are not sent.
struct ChannelEdit {
    std::optional<std::string> name;
    std::optional<std::optional<std::string>> topic;
    std::optional<int> position;
    std::optional<std::optional<Snowflake>> category;
    std::optional<bool> sync_permissions;
    std::optional<bool> nsfw;
    std::optional<int> slowmode_delay;
    std::optional<int> default_auto_archive_duration;
    std::optional<Overwrites> overwrites;
    std::optional<int> bitrate;
    std::optional<int> user_limit;
    std::optional<std::optional<std::string>> rtc_region;
    std::optional<int> video_quality_mode;
    std::optional<bool> archived;  // threads
    std::optional<bool> locked;    // threads
    std::optional<std::string> reason;
    json to_json() const;
};

struct HistoryQuery {
    std::optional<int> limit = 100;  // none: everything
    std::optional<Snowflake> before;
    std::optional<Snowflake> after;
    // Newest first unless `after` is given (then oldest first), as paging runs.
    std::optional<bool> oldest_first;
};

// The messages between the bot and `user` in their direct-message channel (opened when it is not),
// paged as GuildChannel::history pages a channel's.
Async<std::vector<MessagePtr>> direct_history(const User& user, HistoryQuery query = {});

struct InviteCreate {
    int max_age = 0;
    int max_uses = 0;
    bool temporary = false;
    bool unique = true;
    std::optional<std::string> reason;
};

// Raised when a message is sent to a channel kind that cannot hold messages (a category, a forum).
class NotMessageable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GuildChannel : public Object {
public:
    GuildChannel(State* state, const GuildPtr& guild);

    std::string name;
    ChannelType type = ChannelType::text;
    int position = 0;
    std::optional<Snowflake> parent_id;
    Overwrites overwrites;  // in the order Discord lists them

    GuildPtr guild() const;
    Snowflake guild_id() const { return guild_id_; }
    std::optional<Snowflake> category_id() const { return parent_id; }
    CategoryPtr category() const;
    std::string mention() const;
    std::string to_string() const override { return name; }
    State* state() const { return state_; }

    // The overwrite for a target, or an empty one.
    PermissionOverwrite overwrites_for(Snowflake target_id) const;
    const ChannelOverwrite* find_overwrite(Snowflake target_id) const;
    // The member's permissions here, computed the way Discord does.
    virtual Permissions permissions_for(const Member& member) const;
    // Whether the overwrites equal a category's.
    bool permissions_synced() const;

    virtual bool is_messageable() const { return false; }
    virtual bool is_nsfw() const { return false; }
    // Applies a channel payload of this kind, in one pass over its keys.
    void update(const PayloadObject& data);
    // A copy for "before" snapshots.
    virtual ChannelPtr clone() const = 0;
    // Takes every field of `other`, a channel of the same kind (undoes a refused update).
    virtual void assign(const GuildChannel& other) = 0;

    // --- REST ---
    Async<MessagePtr> send(MessageSend message);
    Async<std::vector<MessagePtr>> history(HistoryQuery query = {});
    Async<MessagePtr> fetch_message(Snowflake message_id);
    Async<void> delete_messages(std::vector<Snowflake> message_ids, std::optional<std::string> reason = std::nullopt);
    // none removes the target's overwrite.
    Async<void> set_permissions(OverwriteTarget target, std::optional<PermissionOverwrite> overwrite,
                                std::optional<std::string> reason = std::nullopt);
    Async<void> edit(ChannelEdit edit);
    Async<void> delete_(std::optional<std::string> reason = std::nullopt);
    Async<WebhookPtr> create_webhook(std::string name, std::optional<std::string> avatar = std::nullopt,
                                     std::optional<std::string> reason = std::nullopt);
    Async<std::vector<WebhookPtr>> webhooks();
    Async<InvitePtr> create_invite(InviteCreate options = {});
    Async<std::vector<InvitePtr>> invites();

protected:
    // Applies one field of a payload; false when the key is not this kind's.
    virtual bool apply_field(std::string_view key, const simdjson::dom::element& value);
    State* state_;
    std::weak_ptr<Guild> guild_;
    Snowflake guild_id_ = 0;
};

class TextChannel : public GuildChannel {
public:
    TextChannel(State* state, const GuildPtr& guild);
    std::optional<std::string> topic;
    bool nsfw = false;
    int slowmode_delay = 0;
    int default_auto_archive_duration = 1440;
    std::optional<int> default_thread_slowmode_delay;
    std::optional<Snowflake> last_message_id;

    bool is_news() const { return type == ChannelType::news; }
    bool is_nsfw() const override { return nsfw; }
    bool is_messageable() const override { return true; }
    std::vector<ThreadPtr> threads() const;
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

class VoiceChannel : public GuildChannel {
public:
    VoiceChannel(State* state, const GuildPtr& guild);
    int bitrate = 64000;
    int user_limit = 0;
    std::optional<std::string> rtc_region;
    std::optional<int> video_quality_mode;
    bool nsfw = false;
    int slowmode_delay = 0;

    bool is_nsfw() const override { return nsfw; }
    // Voice channels carry a text chat.
    bool is_messageable() const override { return true; }
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

class StageChannel : public VoiceChannel {
public:
    StageChannel(State* state, const GuildPtr& guild);
    std::optional<std::string> topic;
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

class CategoryChannel : public GuildChannel {
public:
    CategoryChannel(State* state, const GuildPtr& guild);
    bool nsfw = false;
    bool is_nsfw() const override { return nsfw; }
    // The channels under it, in position order.
    std::vector<ChannelPtr> channels() const;
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

class ForumChannel : public GuildChannel {
public:
    ForumChannel(State* state, const GuildPtr& guild);
    std::optional<std::string> topic;
    bool nsfw = false;
    int slowmode_delay = 0;
    int default_auto_archive_duration = 1440;
    std::optional<int> default_thread_slowmode_delay;
    std::vector<ForumTag> available_tags;
    std::optional<json> default_reaction_emoji;  // {emoji_id, emoji_name}
    std::optional<int> default_sort_order;
    int default_layout = 0;

    bool is_media() const { return type == ChannelType::media; }
    bool is_nsfw() const override { return nsfw; }
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

class Thread : public GuildChannel {
public:
    Thread(State* state, const GuildPtr& guild);
    std::optional<Snowflake> owner_id;
    int slowmode_delay = 0;
    bool archived = false;
    bool locked = false;
    bool invitable = true;
    int auto_archive_duration = 1440;
    std::optional<TimePoint> archive_timestamp;
    int message_count = 0;
    int member_count = 0;

    ChannelPtr parent() const;
    bool is_private() const { return type == ChannelType::private_thread; }
    bool is_messageable() const override { return true; }
    // Threads take their permissions from the parent channel.
    Permissions permissions_for(const Member& member) const override;
    ChannelPtr clone() const override;
    void assign(const GuildChannel& other) override;

protected:
    bool apply_field(std::string_view key, const simdjson::dom::element& value) override;
};

// Builds the right kind from a channel payload; none for kinds outside guilds.
ChannelPtr make_channel(State* state, const GuildPtr& guild, const PayloadObject& data);
// The same with the payload's type already read.
ChannelPtr make_channel(State* state, const GuildPtr& guild, const PayloadObject& data, ChannelType type);

}  // namespace host
