// Gateway dispatches into a bot that already caches a guild, so updates and deletes land on
// cached objects. The input is one event per line, "NAME {payload}"; a name the bot does not
// handle stands for one it does (picked by the name's bytes), so every line reaches a handler.
// Listeners and a final walk read the cache the way the protection does. Checked: no crash, no
// sanitizer report, and a cache no larger than the input can account for.
#include "fuzz/bot_harness.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <numeric>

namespace {

using namespace fuzz;
using host::Async;

constexpr std::size_t kMaxEvents = 64;
// Members whose permissions are worked out in every channel during the walk: enough to cover the
// seeded ones and a few the input adds, without a large member chunk making one run quadratic.
constexpr std::size_t kMembersWalked = 16;
// The virtual clock's start, for timeouts.
const host::TimePoint kNow = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767268800);

void read_member(const host::Member& m) {
    (void)m.display_name();
    (void)m.display_avatar();
    (void)m.mention();
    (void)m.is_timed_out(kNow);
    (void)m.top_role();
    (void)m.guild_permissions();
}

void read_channel(const host::GuildChannel& ch) {
    (void)ch.mention();
    (void)ch.category();
    (void)ch.permissions_synced();
    if (auto guild = ch.guild()) {
        std::size_t n = 0;
        for (const auto& m : guild->members()) {
            if (n++ == kMembersWalked) break;
            (void)ch.permissions_for(*m);
        }
    }
}

// The listeners the protection's monitors resemble: each reads what it is handed.
Async<void> on_channel(host::ChannelPtr ch) {
    read_channel(*ch);
    co_return;
}
Async<void> on_channel_pair(host::ChannelPtr before, host::ChannelPtr after) {
    read_channel(*before);
    read_channel(*after);
    co_return;
}
Async<void> on_thread(host::ThreadPtr t) {
    read_channel(*t);
    (void)t->parent();
    co_return;
}
Async<void> on_role(host::RolePtr role) {
    (void)role->mention();
    (void)role->icon();
    (void)role->guild();
    co_return;
}
Async<void> on_role_pair(host::RolePtr before, host::RolePtr after) {
    co_await on_role(std::move(before));
    co_await on_role(std::move(after));
}
Async<void> on_member(host::MemberPtr m) {
    read_member(*m);
    co_return;
}
Async<void> on_member_pair(host::MemberPtr before, host::MemberPtr after) {
    read_member(*before);
    read_member(*after);
    co_return;
}
Async<void> on_ban(host::GuildPtr guild, host::UserPtr user) {
    (void)user->display_name();
    (void)guild->get_member(user->id);
    co_return;
}
Async<void> on_message(host::MessagePtr message) {
    (void)message->to_string();
    (void)message->channel_mentions();
    (void)message->jump_url();
    co_return;
}
Async<void> on_audit_entry(std::shared_ptr<host::AuditLogEntry> entry) {
    if (entry->user) (void)entry->user->display_name();
    if (entry->target) (void)entry->target->to_string();
    co_return;
}
Async<void> on_invite(host::InvitePtr invite) {
    (void)invite->to_string();
    co_return;
}
Async<void> on_guild_pair(host::GuildPtr before, host::GuildPtr after) {
    (void)before->icon();
    (void)after->icon();
    (void)after->roles();
    co_return;
}

void listen(host::Bot& bot) {
    bot.add_listener<host::ChannelPtr>("guild_channel_create", &on_channel);
    bot.add_listener<host::ChannelPtr>("guild_channel_delete", &on_channel);
    bot.add_listener<host::ChannelPtr, host::ChannelPtr>("guild_channel_update", &on_channel_pair);
    bot.add_listener<host::ChannelPtr>("webhooks_update", &on_channel);
    bot.add_listener<host::ThreadPtr>("thread_create", &on_thread);
    bot.add_listener<host::ThreadPtr>("thread_delete", &on_thread);
    bot.add_listener<host::RolePtr>("guild_role_create", &on_role);
    bot.add_listener<host::RolePtr>("guild_role_delete", &on_role);
    bot.add_listener<host::RolePtr, host::RolePtr>("guild_role_update", &on_role_pair);
    bot.add_listener<host::MemberPtr>("member_join", &on_member);
    bot.add_listener<host::MemberPtr>("member_remove", &on_member);
    bot.add_listener<host::MemberPtr, host::MemberPtr>("member_update", &on_member_pair);
    bot.add_listener<host::GuildPtr, host::UserPtr>("member_ban", &on_ban);
    bot.add_listener<host::GuildPtr, host::UserPtr>("member_unban", &on_ban);
    bot.add_listener<host::MessagePtr>("message", &on_message);
    bot.add_listener<std::shared_ptr<host::AuditLogEntry>>("audit_log_entry_create", &on_audit_entry);
    bot.add_listener<host::InvitePtr>("invite_create", &on_invite);
    bot.add_listener<host::GuildPtr, host::GuildPtr>("guild_update", &on_guild_pair);
}

// Reads the whole cache the way a backup does, and counts what it holds.
std::size_t walk(host::Bot& bot) {
    std::size_t objects = bot.state().users.size();
    for (const auto& guild : bot.guilds()) {
        ++objects;
        (void)guild->me();
        (void)guild->owner();
        (void)guild->default_role();
        (void)guild->icon();
        (void)guild->text_channels();
        (void)guild->voice_channels();
        (void)guild->stage_channels();
        (void)guild->categories();
        (void)guild->forums();
        (void)guild->bitrate_limit();
        (void)guild->emoji_limit();
        (void)guild->sticker_limit();
        (void)guild->filesize_limit();
        for (const auto& ch : guild->channels()) {
            ++objects;
            read_channel(*ch);
        }
        for (const auto& t : guild->threads()) {
            ++objects;
            read_channel(*t);
        }
        for (const auto& r : guild->roles()) {
            ++objects;
            (void)r->mention();
        }
        for (const auto& m : guild->members()) {
            ++objects;
            read_member(*m);
        }
        objects += guild->emojis().size() + guild->stickers().size();
    }
    return objects;
}

// The handled name a line's name stands for.
std::string event_name(std::string_view name, const std::vector<std::string_view>& handled) {
    for (auto h : handled)
        if (h == name) return std::string(h);
    auto sum = std::accumulate(name.begin(), name.end(), std::size_t{0},
                               [](std::size_t acc, char c) { return acc + static_cast<unsigned char>(c); });
    return std::string(handled[sum % handled.size()]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string_view> handled = host::Bot::handled_events();
    FuzzBot fb;
    listen(fb.bot());
    const std::size_t seeded = walk(fb.bot());

    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t events = 0; !input.empty() && events < kMaxEvents; ++events) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        std::size_t space = line.find(' ');
        std::string_view name = line.substr(0, space);
        std::string_view payload = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        fb.deliver(event_name(name, handled), payload);
        fb.loop().run_until_idle();
    }

    // Every cached object came from the seed or from some bytes of the input; more than that is
    // growth no input accounts for.
    const std::size_t cached = walk(fb.bot());
    if (cached > seeded + size) {
        std::fprintf(stderr, "cache grew to %zu objects from %zu seeded and %zu input bytes\n", cached, seeded, size);
        std::abort();
    }
    return 0;
}
