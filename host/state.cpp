// The bot's cache: users, guilds, and what REST answers changed before their gateway event came.
#include "host/state.hpp"

#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host {

using namespace detail;

// Keeps shared user and guild objects and pairs what a REST answer changed with the gateway event
// that follows. User payloads go through store_user, which updates an existing object in place, so
// pointers already handed out see the change; it checks self_user first and adds no map entry for
// it. Messages and members held as JSON are dumped and parsed again, so they are built from the
// same payload type as the rest. The remember methods park an object under kind, scope and id, and
// the matching take method hands each one out once.
State::State(Executor executor, Clock& clock, RestClient& rest, std::string cdn_base,
             std::shared_ptr<spdlog::logger> log)
    : executor(std::move(executor)),
      clock(clock),
      rest(rest),
      cdn_base(std::move(cdn_base)),
      views(std::make_shared<ViewStore>(this->executor, clock, std::move(log))),
      parser_(std::make_unique<detail::PayloadParser>()) {
    while (!this->cdn_base.empty() && this->cdn_base.back() == '/') this->cdn_base.pop_back();
}

// Defined here because the header only forward-declares PayloadParser, and unique_ptr needs the
// complete type to delete it.
State::~State() = default;

GuildPtr State::get_guild(Snowflake id) const {
    auto it = guilds.find(id);
    return it == guilds.end() ? nullptr : it->second;
}

// Looks in the map alone, not at self_user, so it can return null for the bot's own account where
// account() finds it.
UserPtr State::get_user(Snowflake id) const {
    auto it = users.find(id);
    return it == users.end() ? nullptr : it->second;
}

UserPtr State::store_user(const json& data) {
    Snowflake id = to_snowflake(data.at("id"));
    if (self_user && self_user->id == id) {
        self_user->update_user(data);
        return self_user;
    }
    auto it = users.find(id);
    if (it != users.end()) {
        it->second->update_user(data);
        return it->second;
    }
    auto user = std::make_shared<User>(this, data);
    users.emplace(id, user);
    return user;
}

UserPtr State::store_user(const PayloadObject& data) {
    Snowflake id = detail::id_of(data);
    if (self_user && self_user->id == id) {
        self_user->update_user(data);
        return self_user;
    }
    auto [it, fresh] = users.try_emplace(id);
    if (fresh)
        it->second = std::make_shared<User>(this, data);
    else
        it->second->update_user(data);
    return it->second;
}

UserPtr State::account(Snowflake id) {
    if (self_user && self_user->id == id) return self_user;
    if (auto it = users.find(id); it != users.end()) return it->second;
    // Carries only its id and stays out of the map: until keep_user runs, another call for the
    // same id makes a second object.
    auto user = std::make_shared<User>(this);
    user->id = id;
    return user;
}

void State::keep_user(const UserPtr& user) {
    // An id already in the map keeps its first object; the one passed in is then not cached.
    if (user != self_user) users.try_emplace(user->id, user);
}

AccountPtr State::resolve_author(const GuildPtr& guild, const json& user, const json* member) {
    Snowflake id = to_snowflake(user.at("id"));
    if (guild) {
        if (auto cached = guild->get_member(id)) {
            // The cached member wins: only its user is refreshed, and the member payload is not
            // read.
            cached->user()->update_user(user);
            return cached;
        }
        if (member && member->is_object()) {
            UserPtr account = store_user(user);
            // Messages and interactions are read as JSON values; the member goes through the
            // payload reader like any other.
            auto parsed = parser_->parse_owned(member->dump());
            // Nothing here adds this member to the guild, though its user is now cached.
            return std::make_shared<Member>(guild, std::move(account), *parsed.object());
        }
    }
    return store_user(user);
}

ChannelPtr State::find_channel(Snowflake id) const {
    for (const auto& [gid, guild] : guilds)
        if (auto ch = guild->get_channel_or_thread(id)) return ch;
    return nullptr;
}

MessagePtr State::read_message(const PayloadObject& data) { return std::make_shared<Message>(this, data); }

MessagePtr State::make_message(const json& data) {
    // Read through the payload reader like any other message.
    auto parsed = parser_->parse_owned(data.dump());
    auto object = parsed.object();
    if (!object) throw MalformedPayload("malformed payload: a message is not an object");
    return read_message(*object);
}

namespace {
// A gateway event normally follows its REST answer within moments; older leftovers are stale.
constexpr double kPendingLife = 30.0;
// Limits gone_ only; before_ is limited per key, to 8 snapshots.
constexpr std::size_t kPendingCap = 512;
}  // namespace

void State::remember_before(Kind kind, Snowflake scope, Snowflake id, ObjectPtr snapshot) {
    auto& queue = before_[Key{kind, scope, id}];
    queue.emplace_back(clock.monotonic(), std::move(snapshot));
    if (queue.size() > 8) queue.pop_front();
}

ObjectPtr State::take_before(Kind kind, Snowflake scope, Snowflake id) {
    auto it = before_.find(Key{kind, scope, id});
    if (it == before_.end()) return nullptr;
    auto& queue = it->second;
    // Snapshots leave oldest first, matching events to requests in order. With snapshots from 100
    // and 120 taken at 135, the first is 35 seconds old and dropped, the second is returned, and
    // the emptied queue loses its key.
    double now = clock.monotonic();
    while (!queue.empty() && now - queue.front().first > kPendingLife) queue.pop_front();
    ObjectPtr out;
    if (!queue.empty()) {
        out = std::move(queue.front().second);
        queue.pop_front();
    }
    if (queue.empty()) before_.erase(it);
    return out;
}

void State::remember_gone(Kind kind, Snowflake scope, Snowflake id, ObjectPtr last) {
    double now = clock.monotonic();
    if (gone_.size() >= kPendingCap)
        std::erase_if(gone_, [now](const auto& item) { return now - item.second.first > kPendingLife; });
    // When 512 entries are all still fresh the sweep frees none, so all are dropped and their
    // events will find null.
    if (gone_.size() >= kPendingCap) gone_.clear();
    gone_[Key{kind, scope, id}] = {now, std::move(last)};
}

ObjectPtr State::take_gone(Kind kind, Snowflake scope, Snowflake id) {
    auto it = gone_.find(Key{kind, scope, id});
    if (it == gone_.end()) return nullptr;
    ObjectPtr out = std::move(it->second.second);
    gone_.erase(it);
    return out;
}

}  // namespace host
