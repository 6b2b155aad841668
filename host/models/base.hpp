// The base of every Discord object the bot caches, and the pointer names used everywhere.
#pragma once
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/snowflake.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Payloads are read from simdjson's parse; only the model sources see its definitions.
namespace simdjson::dom {
class element;
class object;
class array;
}  // namespace simdjson::dom

namespace host {

// A payload object as the models read it.
using PayloadObject = simdjson::dom::object;
using PayloadArray = simdjson::dom::array;

class State;
class Object;
class Account;
class User;
class Member;
class Role;
class Guild;
class GuildChannel;
class TextChannel;
class VoiceChannel;
class StageChannel;
class CategoryChannel;
class ForumChannel;
class Thread;
class Message;
class Webhook;
class Invite;
class Emoji;
class Sticker;
class Interaction;

using ObjectPtr = std::shared_ptr<Object>;
using AccountPtr = std::shared_ptr<Account>;
using UserPtr = std::shared_ptr<User>;
using MemberPtr = std::shared_ptr<Member>;
using RolePtr = std::shared_ptr<Role>;
using GuildPtr = std::shared_ptr<Guild>;
using ChannelPtr = std::shared_ptr<GuildChannel>;
using TextChannelPtr = std::shared_ptr<TextChannel>;
using VoiceChannelPtr = std::shared_ptr<VoiceChannel>;
using StageChannelPtr = std::shared_ptr<StageChannel>;
using CategoryPtr = std::shared_ptr<CategoryChannel>;
using ForumPtr = std::shared_ptr<ForumChannel>;
using ThreadPtr = std::shared_ptr<Thread>;
using MessagePtr = std::shared_ptr<Message>;
using WebhookPtr = std::shared_ptr<Webhook>;
using InvitePtr = std::shared_ptr<Invite>;
using EmojiPtr = std::shared_ptr<Emoji>;
using StickerPtr = std::shared_ptr<Sticker>;
using InteractionPtr = std::shared_ptr<Interaction>;

// Anything with an id. A bare Object stands for something the cache does not know (a deleted
// channel named by an audit entry, an id given by a user).
class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    explicit Object(Snowflake id) : id(id) {}
    Object(const Object& other) : std::enable_shared_from_this<Object>(), id(other.id) {}
    Object& operator=(const Object& other) {
        id = other.id;
        return *this;
    }
    virtual ~Object() = default;

    Snowflake id = 0;

    TimePoint created_at() const { return snowflake_time(id); }
    // How the object reads in text ("Object(id)" for a bare one).
    virtual std::string to_string() const;

protected:
    template <class T>
    std::shared_ptr<T> self() {
        return std::static_pointer_cast<T>(shared_from_this());
    }
};

// Raised when a cached object is used in a way that needs something the cache no longer has
// (a member whose guild is gone, a bot user read before login).
class MissingObject : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace host
