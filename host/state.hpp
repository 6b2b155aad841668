// The bot's cache and the services its models use (REST, clock, CDN address).
#pragma once
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <string>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace host {

class Clock;
class RestClient;
class ViewStore;
namespace detail {
class PayloadParser;
}

class State {
public:
    // `log` takes the errors escaping the views' callbacks.
    State(Executor executor, Clock& clock, RestClient& rest, std::string cdn_base, std::shared_ptr<spdlog::logger> log);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Executor executor;
    Clock& clock;
    RestClient& rest;
    std::string cdn_base;  // no trailing slash, e.g. "https://cdn.discordapp.com"
    // The live views and modals of this process, by message and by user.
    std::shared_ptr<ViewStore> views;

    UserPtr self_user;  // none before READY
    std::map<Snowflake, GuildPtr> guilds;
    std::unordered_map<Snowflake, UserPtr> users;

    GuildPtr get_guild(Snowflake id) const;
    UserPtr get_user(Snowflake id) const;
    // Creates or refreshes the cached user of a user payload.
    UserPtr store_user(const json& data);
    UserPtr store_user(const PayloadObject& data);
    // The one user of the account a member payload names: the cached one, else a new one that
    // `keep_user` caches once the member has read well.
    UserPtr account(Snowflake id);
    void keep_user(const UserPtr& user);
    // The parser payloads and answers are read with; it keeps its buffers between reads.
    detail::PayloadParser& parser() { return *parser_; }
    // The guild member when cached, else the cached (or new) user.
    AccountPtr resolve_author(const GuildPtr& guild, const json& user, const json* member);
    // A guild channel or thread of any cached guild.
    ChannelPtr find_channel(Snowflake id) const;
    // A message read from its payload; throws MalformedPayload for one it cannot read. (Named
    // apart from make_message so that a JSON value never weighs a conversion to the parse's type.)
    MessagePtr read_message(const PayloadObject& data);
    // The same for a message held as a JSON value (an interaction's, a REST answer read as JSON).
    MessagePtr make_message(const json& data);

    // Objects a REST answer changed or removed before their gateway event arrived. The event
    // then hands the listener the state it had before that request (`before`), or the object
    // as it last was (deletes).
    enum class Kind { guild, channel, role, member };
    void remember_before(Kind kind, Snowflake scope, Snowflake id, ObjectPtr snapshot);
    ObjectPtr take_before(Kind kind, Snowflake scope, Snowflake id);
    void remember_gone(Kind kind, Snowflake scope, Snowflake id, ObjectPtr last);
    ObjectPtr take_gone(Kind kind, Snowflake scope, Snowflake id);

private:
    std::unique_ptr<detail::PayloadParser> parser_;
    using Key = std::tuple<Kind, Snowflake, Snowflake>;
    std::map<Key, std::deque<std::pair<double, ObjectPtr>>> before_;
    std::map<Key, std::pair<double, ObjectPtr>> gone_;
};

}  // namespace host
