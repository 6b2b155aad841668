// Message text typed by an administrator in the guild's general channel, routed through a command
// tree that uses every argument converter (member, text channel, role, integers of several
// widths, member-or-id, one word, the rest of the message, and their optional forms) with groups
// that run before and instead of their entries. Handlers and the default error handler answer in
// the channel. Checked: no crash, no sanitizer report, and every invocation finishes.
#include "fuzz/bot_harness.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

namespace {

using namespace fuzz;
using host::Async;
using host::ContextPtr;

// The registered handlers are bound to this one object through its pointer, so it has to stay at
// the same address for as long as the loop may run one of them; a copy would leave them pointing
// at the first object.
class Commands {
public:
    explicit Commands(host::CommandRegistry& registry) {
        auto admin = host::has_permissions({{"administrator", true}});
        // The last argument decides when the group's own handler runs. With true, mod answers only
        // instead of an entry; config below passes false, so its handler also runs ahead of its
        // entry and has to test for one.
        auto mod = std::make_shared<host::Group>("mod", bound(&Commands::mod), std::vector<host::ParamSpec>{},
                                                 "Moderation", true);
        mod->check(admin);
        // The names go by position with the handler's parameters after the context, so a change to
        // a handler's signature needs the same change here.
        mod->command("kick", this, &Commands::kick, "Kick a member", {"member", "reason"});
        mod->command("ban", this, &Commands::ban, "Ban a member or an id", {"user", "days", "reason"});
        mod->command("timeout", this, &Commands::timeout, "Time a member out", {"member", "minutes"});
        mod->command("say", this, &Commands::say, "Say something", {"text"});
        // Taken by reference, so the five settings entries land in the group that mod holds and
        // not in a copy.
        auto& config = mod->group("config", this, &Commands::config, "Settings", {}, false);
        config.command("log", this, &Commands::log, "Set the log channel", {"channel"});
        config.command("role", this, &Commands::role, "Set the quarantine role", {"role"});
        config.command("threshold", this, &Commands::threshold, "Set a limit", {"action", "count"});
        config.command("whitelist", this, &Commands::whitelist, "Whitelist a member or id", {"user"});
        registry.add(mod);
        // Built by hand at the top level, outside mod, so it carries its own permission check and
        // needs both halves of the binding: the handler and its parameter list.
        auto count = std::make_shared<host::Command>("count", bound(&Commands::count), params_of(&Commands::count),
                                                     "Count");
        count->check(host::has_permissions({{"manage_guild", true}}));
        registry.add(count);
    }

    Async<void> mod(ContextPtr ctx) { co_await ctx->send("Moderation commands: kick, ban, timeout, say, config"); }
    Async<void> kick(ContextPtr ctx, host::MemberPtr member, std::optional<host::RestOfMessage> reason) {
        co_await ctx->send(fmt::format("Would kick {} ({})", member->display_name(), reason ? reason->text : "no reason"));
    }
    // The variant holds either a member or a bare id, and std::get throws on the wrong one, hence
    // the test first. An id of 42 with no days given reads "Would ban 42 for 0 days: ".
    Async<void> ban(ContextPtr ctx, host::MemberOrId user, std::optional<int> days, host::RestOfMessage reason) {
        std::string who = std::holds_alternative<host::MemberPtr>(user)
                              ? std::get<host::MemberPtr>(user)->mention()
                              : std::to_string(std::get<std::int64_t>(user));
        co_await ctx->send(fmt::format("Would ban {} for {} days: {}", who, days.value_or(0), reason.text));
    }
    Async<void> timeout(ContextPtr ctx, host::MemberPtr member, std::int64_t minutes) {
        co_await ctx->send(fmt::format("Would time {} out for {} minutes", member->mention(), minutes));
    }
    Async<void> say(ContextPtr ctx, host::RestOfMessage text) { co_await ctx->send(text.text); }
    Async<void> config(ContextPtr ctx) {
        if (!ctx->invoked_subcommand) co_await ctx->send("Settings: log, role, threshold, whitelist");
    }
    Async<void> log(ContextPtr ctx, std::optional<host::TextChannelPtr> channel) {
        co_await ctx->send(channel ? "Log channel: " + (*channel)->mention() : std::string("Log channel cleared"));
    }
    Async<void> role(ContextPtr ctx, host::RolePtr role) { co_await ctx->send("Quarantine role: " + role->mention()); }
    // The test is on the optional and not on the number, so a typed 0 prints as 0 and only an
    // absent count prints "default".
    Async<void> threshold(ContextPtr ctx, std::string action, std::optional<short> count) {
        co_await ctx->send(fmt::format("{} limit: {}", action, count ? std::to_string(*count) : "default"));
    }
    Async<void> whitelist(ContextPtr ctx, std::optional<host::MemberOrId> user) {
        co_await ctx->send(user ? "Whitelisted" : "Nobody named");
    }
    // An absent b prints as -1, the same as a typed -1; the input "5" alone is answered with "5 -1
    // " and an empty word.
    Async<void> count(ContextPtr ctx, unsigned int a, std::optional<long long> b, std::optional<std::string> word) {
        co_await ctx->send(fmt::format("{} {} {}", a, b.value_or(-1), word.value_or("")));
    }

private:
    // P is deduced from the method's own signature, so the converters follow it without being
    // listed twice. The binding yields a pair; this keeps the handler, and params_of binds again
    // for the parameters.
    template <class... P>
    host::Command::Handler bound(Async<void> (Commands::*method)(ContextPtr, P...)) {
        return host::bind_handler<P...>(host::bind_object(this, method)).first;
    }
    template <class... P>
    std::vector<host::ParamSpec> params_of(Async<void> (Commands::*method)(ContextPtr, P...)) {
        return host::bind_handler<P...>(host::bind_object(this, method)).second;
    }
};

// The message a member's typing becomes. Discord's JSON carries text as UTF-8, so bytes that are
// not become the replacement character, as they would on the way in.
std::string message_create(std::string_view text, unsigned serial) {
    // Dumping with the replace handler gives a quoted JSON string in valid UTF-8, parsed back
    // below for the content field. Raw bytes such as a lone 0xFF would make the strict dump at the
    // end throw.
    std::string content = host::json(std::string(text)).dump(-1, ' ', false, host::json::error_handler_t::replace);
    // The serial only sets the id: 1 gives 1190000000000200001, so two messages with the same text
    // stay distinct.
    host::json m = {
        {"id", std::to_string(1190000000000200000 + serial)},
        {"type", 0},
        {"channel_id", std::to_string(kGeneral)},
        {"guild_id", std::to_string(kGuild)},
        {"author", {{"id", std::to_string(kAdmin)}, {"username", "ada"}, {"discriminator", "0"},
                    {"global_name", "Ada"}, {"avatar", nullptr}}},
        {"member", {{"roles", {"1190000000000000020", "1190000000000000022"}}, {"nick", "Ada (admin)"},
                    {"joined_at", "2024-04-01T09:00:00.000000+00:00"}, {"deaf", false}, {"mute", false},
                    {"pending", false}, {"flags", 0}}},
        {"content", host::json::parse(content)},
        {"timestamp", "2026-01-01T12:00:00.000000+00:00"},
        {"edited_timestamp", nullptr},
        {"tts", false},
        {"mention_everyone", false},
        {"mentions", host::json::array()},
        {"mention_roles", host::json::array()},
        {"attachments", host::json::array()},
        {"embeds", host::json::array()},
        {"pinned", false},
        {"flags", 0}};
    return m.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bot, commands and counter are built anew for each input, so a failing input reproduces by
    // itself.
    FuzzBot fb;
    Commands commands(fb.bot().commands());
    // Both listeners count into this local by reference, so a completion and an error weigh the
    // same.
    int finished = 0;
    auto done = [&finished](host::ContextPtr) -> Async<void> {
        ++finished;
        co_return;
    };
    auto failed = [&finished](host::ContextPtr, std::exception_ptr) -> Async<void> {
        ++finished;
        co_return;
    };
    fb.bot().add_listener<host::ContextPtr>("command_completion", done);
    fb.bot().add_listener<host::ContextPtr, std::exception_ptr>("command_error", failed);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    fb.deliver("MESSAGE_CREATE", message_create(text, 1));
    fb.loop().run_until_idle();

    // A message that names a command is answered one way or the other, with no time passing.
    auto message = fb.bot().state().make_message(host::json::parse(message_create(text, 2)));
    // The second message is never dispatched; it only asks the registry whether this same text
    // resolves to a command, where null means it does not.
    bool is_command = fb.bot().commands().get_context(message) != nullptr;
    // Zero means an invocation is still waiting or was lost, two that it was reported twice. Text
    // that names no command is not held to any count.
    if (is_command && finished != 1) {
        std::fprintf(stderr, "a command invocation finished %d times\n", finished);
        std::abort();
    }
    return 0;
}
