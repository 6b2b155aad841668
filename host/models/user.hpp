// Accounts: a User anywhere, a Member inside one guild.
#pragma once
#include "host/asset.hpp"
#include "host/embed.hpp"
#include "host/models/base.hpp"
#include "host/permissions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace host {

namespace detail {

// Sets a block of rarely set fields kept apart from its object: none when every field is unset,
// and a new block only when the fields differ, since copies share a block and it is never changed
// in place.
template <class Rare>
void set_rare(std::shared_ptr<const Rare>& block, Rare next) {
    if (next == Rare{})
        block.reset();
    else if (!block || !(*block == next))
        block = std::make_shared<const Rare>(std::move(next));
}

}  // namespace detail

class View;

// What an account's display avatar is made of, taken cheaply: no text is formatted and the hash
// is shared with the account, not copied. It keeps the avatar as the account had it when taken,
// whatever the account changes later; asset() makes the Asset, with its URL, when it is wanted.
class AvatarSource {
public:
    AvatarSource() = default;
    Asset asset() const;

private:
    friend class User;
    friend class Member;
    enum class Kind : std::uint8_t { fallback, user, member };

    const State* state_ = nullptr;
    Snowflake user_id_ = 0;
    Snowflake guild_id_ = 0;                    // a member's own avatar
    std::shared_ptr<const std::string> hash_;  // a user's or member's own avatar
    unsigned fallback_index_ = 0;               // Discord's default avatar
    Kind kind_ = Kind::fallback;
};

// What a message send carries; absent members are not sent. Its text and embeds go out within
// Discord's limits (outgoing_content, outgoing_embeds), never refused for their length.
struct MessageSend {
    std::optional<std::string> content;
    std::optional<Embed> embed;
    std::vector<Embed> embeds;
    std::optional<Snowflake> reply_to;  // message reference
    std::optional<json> allowed_mentions;
    std::optional<json> components;
    // Rendered into `components` when those are unset; registered for presses once sent.
    std::shared_ptr<View> view;
    bool tts = false;
    // Discord's nonce (an integer or up to 25 characters). With `enforce_nonce`, a message the
    // same account created with the same nonce in the past few minutes is the answer, and no new
    // one is made: a send repeated (after a lost answer, a stop) posts once.
    std::optional<std::string> nonce;
    bool enforce_nonce = false;

    MessageSend() = default;
    MessageSend(std::string text) : content(std::move(text)) {}  // NOLINT: a plain text send
    MessageSend(const char* text) : content(std::string(text)) {}  // NOLINT
    MessageSend(Embed e) : embed(std::move(e)) {}  // NOLINT: a single embed send

    json to_json() const;
};

// Someone with an account: a User anywhere, or a Member inside one guild. Messages,
// interactions and audit entries carry the guild's Member when it is cached, else the User.
class Account : public Object {
public:
    using Object::Object;

    // The account itself: this User, or the one User a Member shares with the account's other
    // memberships.
    virtual UserPtr user() const = 0;
    virtual std::string display_name() const = 0;
    virtual Asset display_avatar() const = 0;
    // The same avatar without its URL made yet.
    virtual AvatarSource display_avatar_source() const = 0;
    // Whether the account is a bot's.
    virtual bool is_bot() const = 0;
    std::string mention() const;
    // Sends a direct message.
    virtual Async<MessagePtr> send(MessageSend message) = 0;
};

class User : public Account {
public:
    explicit User(State* state) : state_(state) {}
    User(State* state, const json& data);
    User(State* state, const PayloadObject& data);

    std::string name;  // account name
    bool bot = false;
    bool system = false;

    std::optional<std::string> global_name() const;  // display name chosen by the user
    std::string discriminator() const;               // "0" for an account without one
    std::optional<std::string> avatar_hash() const;

    UserPtr user() const override;
    std::optional<Asset> avatar() const;
    Asset default_avatar() const;
    Asset display_avatar() const override;
    AvatarSource display_avatar_source() const override;
    bool is_bot() const override { return bot; }
    std::string display_name() const override;
    // The account name ("name#1234" for accounts that still have a discriminator).
    std::string to_string() const override;

    void update_user(const json& data);
    // Applies a user payload in one pass over its keys; throws MalformedPayload, having changed
    // nothing, for a payload it cannot read.
    void update_user(const PayloadObject& data);

    // A user payload read and checked but not applied; its texts point into the payload.
    struct Read {
        std::optional<Snowflake> id;
        std::optional<std::string_view> name;
        std::optional<std::optional<std::string_view>> global_name;
        std::optional<std::string_view> discriminator;
        std::optional<std::optional<std::string_view>> avatar_hash;
        std::optional<bool> bot;
        std::optional<bool> system;
    };
    static Read read(const PayloadObject& data);
    // Whether applying `read` would change a field.
    bool changed_by(const Read& read) const;
    void apply(const Read& read);
    State* state() const { return state_; }

    Async<MessagePtr> send(MessageSend message) override;

    friend bool operator==(const User& a, const User& b) { return a.id == b.id; }

private:
    // The account's own avatar when it has one, else Discord's default avatar for it.
    AvatarSource avatar_source(bool own) const;

    // What most accounts leave unset, kept apart so that such an account costs one pointer for
    // all of it. Copies of the user (a member update's `before`) share it: it is replaced when
    // a field changes, never changed in place.
    struct Rare {
        std::optional<std::string> global_name;
        std::string discriminator = "0";
        std::optional<std::string> avatar_hash;
        bool operator==(const Rare&) const = default;
    };

    State* state_ = nullptr;
    std::shared_ptr<const Rare> rare_;  // none: all unset
};

struct MemberEdit {
    std::optional<std::optional<std::string>> nick;  // set; none inside clears it
    std::optional<std::vector<Snowflake>> roles;
    std::optional<std::optional<TimePoint>> timed_out_until;  // none inside lifts a timeout
    std::optional<bool> mute;
    std::optional<bool> deaf;
    std::optional<std::optional<Snowflake>> voice_channel;
    std::optional<std::string> reason;
};

struct BanOptions {
    std::optional<std::string> reason;
    // Messages this young are deleted with the ban. One day unless given, as usual frameworks do.
    int delete_message_seconds = 86400;
};

// One account inside one guild. The account's own fields live on its User, which every
// membership of the account shares with the bot's cache.
class Member : public Account {
public:
    // Reads `data` (a member payload); its `user` goes to `user`, the account's user.
    Member(const GuildPtr& guild, UserPtr user, const PayloadObject& data);

    std::vector<Snowflake> role_ids;  // without the default role
    std::optional<TimePoint> joined_at;
    bool pending = false;

    std::optional<std::string> nick() const;
    std::optional<std::string> guild_avatar_hash() const;
    std::optional<TimePoint> premium_since() const;
    // When the member's timeout ends (communication disabled until).
    std::optional<TimePoint> timed_out_until() const;

    UserPtr user() const override { return user_; }
    bool bot() const { return user_->bot; }
    State* state() const { return user_->state(); }
    GuildPtr guild() const;  // throws MissingObject when the guild left the cache
    Snowflake guild_id() const { return guild_id_; }

    // Roles in ascending hierarchy order, the default role first.
    std::vector<RolePtr> roles() const;
    RolePtr top_role() const;
    bool has_role(Snowflake role_id) const;
    Permissions guild_permissions() const;
    std::string display_name() const override;
    Asset display_avatar() const override;
    AvatarSource display_avatar_source() const override;
    bool is_bot() const override { return user_->bot; }
    // The account name, as its user reads.
    std::string to_string() const override;
    bool is_timed_out(TimePoint now) const;
    // A copy that keeps this member as it is now, its account's fields included, while the
    // cached member (and the shared user) change: the `before` of an update.
    MemberPtr snapshot() const;

    // Applies a member payload (GUILD_MEMBER_UPDATE or a REST answer) in one pass over its keys;
    // its user goes to the account's user. Throws MalformedPayload, having changed nothing, for
    // a payload it cannot read.
    void update(const PayloadObject& data);
    // The same, giving back the member as it was (a snapshot()); the account's user is copied
    // only when the payload changed it.
    MemberPtr update_keeping_before(const PayloadObject& data);

    Async<MessagePtr> send(MessageSend message) override;
    Async<void> kick(std::optional<std::string> reason = std::nullopt);
    Async<void> ban(BanOptions options = {});
    // One member edit each, so a refusal leaves the roles as they were.
    Async<void> add_roles(std::vector<Snowflake> roles, std::optional<std::string> reason = std::nullopt);
    Async<void> remove_roles(std::vector<Snowflake> roles, std::optional<std::string> reason = std::nullopt);
    Async<void> edit(MemberEdit edit);
    // none lifts the timeout.
    Async<void> timeout(std::optional<TimePoint> until, std::optional<std::string> reason = std::nullopt);

private:
    // update(), and when `before` is given, hands it what the update replaces.
    void apply(const PayloadObject& data, Member* before);

    // What most members leave unset, kept apart as the user's are (see User::Rare).
    struct Rare {
        std::optional<std::string> nick;
        std::optional<std::string> guild_avatar_hash;
        std::optional<TimePoint> premium_since;
        std::optional<TimePoint> communication_disabled_until;
        bool operator==(const Rare&) const = default;
    };

    UserPtr user_;
    std::weak_ptr<Guild> guild_;
    Snowflake guild_id_ = 0;
    std::shared_ptr<const Rare> rare_;  // none: all unset
};

}  // namespace host
