#include "emulator/gateway.hpp"

#include "emulator/permissions.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace emulator {

namespace {

class SessionTransport final : public host::GatewayTransport {
public:
    SessionTransport(std::shared_ptr<Gateway::Session> session, std::weak_ptr<Gateway*> gateway)
        : session_(std::move(session)), gateway_(std::move(gateway)) {}
    ~SessionTransport() override { session_->receiver = nullptr; }

    void connect(host::GatewayReceiver& receiver) override {
        session_->receiver = &receiver;
        if (auto g = gateway_.lock()) (*g)->greet(session_);
    }
    void disconnect() override { session_->receiver = nullptr; }

private:
    std::shared_ptr<Gateway::Session> session_;
    std::weak_ptr<Gateway*> gateway_;
};

host::Async<void> send_later(host::Clock& clock, host::Duration delay, std::weak_ptr<Gateway*> gateway,
                             Snowflake guild_id, std::string name, json data, std::uint64_t required) {
    co_await clock.sleep(delay);
    auto g = gateway.lock();
    if (!g) co_return;
    World& world = (*g)->world();
    if (auto* guild = world.find_guild(guild_id)) (*g)->to_guild(*guild, name, std::move(data), required);
}

}  // namespace

Gateway::Gateway(host::Clock& clock, host::Executor executor, World& world)
    : clock_(clock), executor_(std::move(executor)), world_(world), self_(std::make_shared<Gateway*>(this)) {}

Gateway::~Gateway() = default;

std::unique_ptr<host::GatewayTransport> Gateway::open(Snowflake bot) {
    auto session = std::make_shared<Session>();
    session->bot = bot;
    session->session_id = fmt::format("emulated-session-{}-{}", bot, ++session_counter_);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& w) { return w.expired(); }),
                    sessions_.end());
    sessions_.push_back(session);
    return std::make_unique<SessionTransport>(session, self_);
}

void Gateway::greet(const std::shared_ptr<Session>& session) {
    json guilds = json::array();
    auto ids = world_.guild_ids_of(session->bot);
    for (Snowflake id : ids) guilds.push_back({{"id", id_str(id)}, {"unavailable", true}});
    json ready;
    ready["v"] = 10;
    ready["user"] = world_.user_json(session->bot);
    ready["user"]["verified"] = true;
    ready["user"]["mfa_enabled"] = false;
    ready["user"]["flags"] = 0;
    ready["user"]["email"] = nullptr;
    ready["guilds"] = guilds;
    ready["session_id"] = session->session_id;
    ready["resume_gateway_url"] = "wss://gateway.discord.gg";
    ready["shard"] = json::array({0, 1});
    ready["application"] = {{"id", id_str(session->bot)}, {"flags", 0}};
    ready["private_channels"] = json::array();
    ready["relationships"] = json::array();
    ready["presences"] = json::array();
    ready["guild_join_requests"] = json::array();
    ready["geo_ordered_rtc_regions"] = json::array();
    post({session}, "READY", std::move(ready));
    for (Snowflake id : ids) post({session}, "GUILD_CREATE", world_.guild_create_json(world_.guilds.at(id)));
}

std::vector<std::shared_ptr<Gateway::Session>> Gateway::sessions_of(const std::vector<Snowflake>& users) {
    std::vector<std::shared_ptr<Session>> out;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver) continue;
        if (std::find(users.begin(), users.end(), s->bot) != users.end()) out.push_back(std::move(s));
    }
    return out;
}

void Gateway::to_guild(const Guild& guild, const std::string& name, json data, std::uint64_t required) {
    std::vector<std::shared_ptr<Session>> targets;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver || !guild.members.count(s->bot)) continue;
        if (required && (perm::base(world_, guild, s->bot) & required) != required) continue;
        targets.push_back(std::move(s));
    }
    post(std::move(targets), name, std::move(data));
}

void Gateway::to_channel(const Channel& channel, const std::string& name, json data) {
    if (!channel.guild_id) {
        post(sessions_of(channel.recipients), name, std::move(data));
        return;
    }
    const Guild* guild = world_.find_guild(*channel.guild_id);
    if (!guild) return;
    std::vector<std::shared_ptr<Session>> targets;
    for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s || !s->receiver || !guild->members.count(s->bot)) continue;
        if (!(perm::in_channel(world_, *guild, channel, s->bot) & perm::view_channel)) continue;
        targets.push_back(std::move(s));
    }
    post(std::move(targets), name, std::move(data));
}

void Gateway::to_users(const std::vector<Snowflake>& users, const std::string& name, json data) {
    post(sessions_of(users), name, std::move(data));
}

void Gateway::to_guild_later(host::Duration delay, Snowflake guild_id, std::string name, json data,
                             std::uint64_t required) {
    host::spawn(executor_, send_later(clock_, delay, self_, guild_id, std::move(name), std::move(data), required),
                "emulated gateway dispatch");
}

void Gateway::withhold(std::string name, Snowflake bot) { withheld_.emplace_back(std::move(name), bot); }

void Gateway::post(std::vector<std::shared_ptr<Session>> targets, const std::string& name, json data) {
    std::erase_if(targets, [&](const std::shared_ptr<Session>& s) {
        return std::any_of(withheld_.begin(), withheld_.end(),
                           [&](const auto& w) { return w.first == name && (w.second == 0 || w.second == s->bot); });
    });
    if (targets.empty()) return;
    auto event = std::make_shared<host::GatewayEvent>(host::GatewayEvent{name, std::move(data)});
    std::weak_ptr<Gateway*> self = self_;
    boost::asio::post(executor_, [targets = std::move(targets), event, self]() {
        for (const auto& s : targets) {
            if (!s->receiver) continue;
            if (auto g = self.lock()) (*g)->sent_.push_back({s->bot, *event});
            s->receiver->receive(*event);
        }
    });
}

}  // namespace emulator
