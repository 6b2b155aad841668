// A guild of 1,000 members, 100 roles and 200 channels as the gateway delivers it (JSON text),
// fed to a bot with no REST behind it: the ground the gateway benchmarks stand on.
#pragma once
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/transport.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

inline constexpr std::uint64_t kGuild = 1000;
inline constexpr std::uint64_t kBot = 1;
inline constexpr int kMembers = 1000;
inline constexpr int kChannels = 200;
inline constexpr int kRoles = 100;
inline constexpr std::uint64_t kFirstMember = 100000;
inline constexpr std::uint64_t kFirstRole = 5000;
inline constexpr std::uint64_t kFirstChannel = 20000;

// A member as GUILD_MEMBER_UPDATE (`with_guild`) and the member lists carry it.
std::string member_json(std::uint64_t id, std::uint64_t role, const std::string& nick, bool with_guild);
// `count` GUILD_MEMBER_UPDATE payloads, each renaming a member and moving it to another role, as a
// moderator's edit would.
std::vector<std::string> member_updates(std::size_t count);
// A member's user, as the member lists carry it.
std::string user_json(std::uint64_t id);
// A text channel of the guild with two overwrites, as CHANNEL_CREATE and CHANNEL_DELETE carry it.
std::string channel_json(std::uint64_t id, int position);
// The guild as GUILD_CREATE carries it, with as much of it as asked.
std::string guild_create_json(bool members = true, bool channels = true, bool roles = true);

class NoRest : public host::RestTransport {
public:
    host::Async<host::RestResponse> send(host::RestRequest) override;
    std::size_t requests = 0;  // how many were sent
};

// Hands the bot each event as the gateway delivers it: a name and JSON text.
class DirectGateway : public host::GatewayTransport {
public:
    void connect(host::GatewayReceiver& receiver, host::intents::Intents) override { receiver_ = &receiver; }
    void disconnect() override { receiver_ = nullptr; }
    void request_guild_members(const host::MemberRequest&) override {}
    void emit(const host::GatewayEvent& event) { receiver_->receive(event); }

private:
    host::GatewayReceiver* receiver_ = nullptr;
};

// A bot that has seen READY and the guild's GUILD_CREATE, with as much of the guild as asked.
struct GatewayFixture {
    explicit GatewayFixture(bool members = true, bool channels = true, bool roles = true)
        : GatewayFixture(host::BotOptions{}, members, channels, roles) {}
    GatewayFixture(host::BotOptions options, bool members, bool channels, bool roles);
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    NoRest rest;
    DirectGateway gateway;
    host::Bot bot;
};

}  // namespace bench_support
