// The setup panel's typed-reply dialogs: the log channel and the whitelist. Replies come from the
// author of the command that opened the panel, in that command's channel, and are taken only while
// that author may still change settings (the whitelist: while they own the server).
#include "dovaraze/views/views.hpp"

#include "dovaraze/enforcement/settings_gate.hpp"

#include "host/bot.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>

using namespace std::chrono_literals;

namespace dovaraze {

namespace {

// Runs the setup panel's conversations by typed reply. A button handler answers the press, builds
// a TypedDialog through dialog() and waits up to this long for a reply, which admit_reply must let
// through. The log channel takes a single reply, while the whitelist loops, so there the time
// starts afresh with each one. After a wait the handlers check cog_alive() before going on, and an
// accepted change is put in config, saved and then confirmed.
constexpr host::Duration kReplyTimeout = 60s;

// A whole decimal number with an optional sign, as typed; none for anything else.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    // from_chars reads a leading minus but not a plus, so the plus is taken off here: "+42" gives
    // 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses empty text (also a lone "+"), text without digits or beyond 64 bits (ec), and
    // trailing characters: "12x" stops at the x, short of the end.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The result is a view into the caller's characters, not a copy, so the text behind it must
// outlive it.
std::string_view strip(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The second piece of the text split at every single blank, stripped: "add  1" gives "".
std::optional<std::string_view> second_word(std::string_view text) {
    auto first = text.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(first + 1);
    // With no further blank, find gives npos and substr takes all that is left: "add 42" and "add
    // 42 now" both give "42".
    return strip(rest.substr(0, rest.find(' ')));
}

}  // namespace

// ---------------------------------------------------------------- log channel

TypedDialog DovaRazeSetupView::dialog(std::string what, Change change) {
    // The description is copied on each call, not moved out, because the whitelist dialog checks
    // many replies with the same function. It also captures this, so the panel must outlive the
    // dialog.
    TypedDialog::AuthorCheck check = [this, what = std::move(what), change](host::MessagePtr reply) {
        return admit_reply(std::move(reply), what, change);
    };
    return TypedDialog(cog.bot(), ctx->author->id, ctx->channel_id, std::move(check));
}

host::Async<bool> DovaRazeSetupView::admit_reply(host::MessagePtr reply, std::string what, Change change) {
    // The cog may have gone while the dialog was waiting, and the gate is reached through it, so
    // this test comes first.
    if (!cog_alive()) co_return false;
    co_return co_await cog.gate().admit_reply(ctx, std::move(reply), std::move(what), administrator_refusal(), change);
}

host::Async<void> DovaRazeSetupView::set_log_channel(InteractionPtr interaction, host::Button&) {
    co_await interaction->response().send_message(
        "📝 Please mention or provide the ID of the channel you want to use for DovaRaze logs.", true);

    TypedDialog log_dialog = dialog("a reply to the log channel dialog of the setup panel");
    const TypedDialog::Reply answer = co_await log_dialog.next(kReplyTimeout);
    // A refused reply ends the dialog without another message from here; a missing one is the
    // timeout handled below.
    if (!cog_alive() || answer.refused) co_return;
    const host::MessagePtr& reply = answer.message;
    if (!reply) {
        co_await ctx->send(std::string(kClockMark) + " Timed out waiting for response.");
        co_return;
    }

    host::ChannelPtr channel;
    auto mentioned = reply->channel_mentions();
    // A mention wins over a typed ID. Zero and negative numbers are stopped before the cast and
    // end up as an invalid channel.
    if (!mentioned.empty()) {
        channel = mentioned.front();
    } else if (auto id = parse_integer(strip(reply->content)); id && *id > 0) {
        channel = guild->get_channel(static_cast<Snowflake>(*id));
    }
    // Compares the guild as well, because a message can mention a channel that belongs to another
    // server.
    if (!channel || channel->guild_id() != guild->id) {
        co_await ctx->send(std::string(kWarningMark) +
                           " Invalid channel. Please try again with a valid channel mention or ID.");
        co_return;
    }
    // Reports go to this channel from now on: one that holds no messages would lose them all.
    if (!channel->is_messageable()) {
        co_await ctx->send(std::string(kWarningMark) + " " + channel->mention() +
                           " cannot hold messages. Please choose a text channel.");
        co_return;
    }
    auto me = guild->me();
    // If the bot's own member is not at hand, it is taken to have no permissions and the channel
    // is refused.
    host::Permissions perms = me ? channel->permissions_for(*me) : host::Permissions::none();
    if (!perms.send_messages() || !perms.embed_links()) {
        co_await ctx->send(std::string(kWarningMark) + " I need permissions to send messages and embed links in " +
                           channel->mention() + "!");
        co_return;
    }

    // Reached only after all the checks, so a refused channel leaves the earlier setting in place.
    config.log_channel_id = channel->id;
    const bool saved = co_await save_settings(guild->id);
    co_await ctx->send(confirm_saved("DovaRaze logs will now be sent to " + channel->mention(), saved));
    co_await refresh();

    host::Embed test_embed(std::string(kFireball) + " DovaRaze Test Alert",
                           "This is a test message to confirm DovaRaze alerts are properly configured.",
                           host::Color::blue(), cog.context().clock().now());
    test_embed.add_field("Status", std::string(kCheckMark) + " Logging configured successfully by " +
                                       ctx->author->mention(),
                         false);
    // Sent last: if this fails, the channel is already stored and confirmed.
    co_await channel->send(host::MessageSend(std::move(test_embed)));
}

// ---------------------------------------------------------------- whitelist

host::Async<void> DovaRazeSetupView::manage_whitelist(InteractionPtr interaction, host::Button&) {
    host::Embed embed(std::string(kFireball) + " DovaRaze Whitelist Management", "Add or remove users from the whitelist",
                      host::Color::blue());
    std::vector<std::string> lines;
    for (Snowflake id : config.whitelist) {
        auto member = guild->get_member(id);
        // An ID the guild cannot resolve is still listed, so that it can be read off and removed
        // by number.
        lines.push_back(member ? fmt::format("{} ({})", member->mention(), id) : fmt::format("Unknown User ({})", id));
    }
    std::string listing = "No users whitelisted";
    if (!lines.empty()) {
        // Lists at most ten: with 13 entries it shows 10 lines and "... and 3 more", while the
        // field's title still counts all 13.
        std::size_t shown = std::min<std::size_t>(lines.size(), 10);
        listing = fmt::format("{}", fmt::join(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown), "\n"));
        if (lines.size() > 10) listing += fmt::format("\n... and {} more", lines.size() - 10);
    }
    embed.add_field(fmt::format("Current Whitelist ({} users)", config.whitelist.size()), listing, false);
    embed.add_field("Instructions",
                    "To add a user: `add @user`\nTo remove a user: `remove @user`\nType `done` when finished", false);
    co_await interaction->response().send_message(host::MessageSend(std::move(embed)), true);

    // The owner's alone, reply by reply: one who hands the server over mid-dialog is refused.
    TypedDialog whitelist_dialog = dialog("a reply to the whitelist dialog of the setup panel", Change::trust);
    bool waiting = true;
    while (waiting) {
        const TypedDialog::Reply reply = co_await whitelist_dialog.next(kReplyTimeout);
        if (!cog_alive() || reply.refused) co_return;
        if (!reply.message) {
            co_await ctx->send(std::string(kClockMark) + " Whitelist management timed out.");
            co_return;
        }
        // False comes back for "done" alone; a mistyped command or an unknown user keeps the
        // dialog open.
        waiting = co_await whitelist_reply(reply.message);
    }
}

host::Async<bool> DovaRazeSetupView::whitelist_reply(host::MessagePtr reply) {
    // Lowercased as a whole, so "ADD 42" works too. The commands are matched with their blank, so
    // a bare "add" falls through to the invalid command answer at the end.
    const std::string content = host::lower(reply->content);
    const std::string invalid_user =
        std::string(kWarningMark) + " Invalid user. Please mention a valid user or provide their ID.";

    if (content == "done") {
        co_await ctx->send(std::string(kCheckMark) + " Whitelist management completed.");
        co_await refresh();
        co_return false;
    }

    if (content.starts_with("add ")) {
        host::AccountPtr user;
        if (!reply->mentions.empty()) {
            user = reply->mentions.front();
        } else if (auto word = second_word(content)) {
            // Looked up among the guild's members, so the ID of someone who is not in the server
            // counts as invalid unless they are mentioned.
            if (auto id = parse_integer(*word); id && *id > 0) user = guild->get_member(static_cast<Snowflake>(*id));
        }
        if (!user) {
            // Refusing an ID that is already listed keeps entries unique, so that removing one
            // takes a single erase.
            co_await ctx->send(invalid_user);
        } else if (std::find(config.whitelist.begin(), config.whitelist.end(), user->id) != config.whitelist.end()) {
            co_await ctx->send(std::string(kWarningMark) + " " + user->mention() + " is already whitelisted!");
        } else {
            config.whitelist.push_back(user->id);
            const bool saved = co_await save_settings(guild->id);
            co_await ctx->send(confirm_saved("Added " + user->mention() + " to the whitelist.", saved));
        }
        co_return true;
    }

    if (content.starts_with("remove ")) {
        // Kept as a number and not looked up as a member, so someone who has left the server can
        // still be removed.
        std::optional<std::int64_t> id;
        if (!reply->mentions.empty())
            id = static_cast<std::int64_t>(reply->mentions.front()->id);
        else if (auto word = second_word(content))
            id = parse_integer(*word);
        // A negative number passes this test but matches nobody in is(): "remove -5" is answered
        // with "User (ID: -5) is not in the whitelist!".
        if (!id || *id == 0) {
            co_await ctx->send(invalid_user);
            co_return true;
        }
        auto bot_user = cog.bot().user();
        auto is = [&](std::optional<Snowflake> other) {
            return other && *id > 0 && static_cast<Snowflake>(*id) == *other;
        };
        auto listed = std::find_if(config.whitelist.begin(), config.whitelist.end(),
                                   [&](Snowflake entry) { return is(entry); });
        // The owner and the bot are ruled out before the list is consulted, so the erase below
        // cannot reach them. The bot is known by its user, if there is one, or by APP_ID.
        if (is(guild->owner_id)) {
            co_await ctx->send(std::string(kWarningMark) + " You cannot remove the server owner from the whitelist!");
        } else if (is(bot_user ? std::optional<Snowflake>(bot_user->id) : std::nullopt) || is(cog.APP_ID())) {
            co_await ctx->send(std::string(kWarningMark) + " You cannot remove the DovaRaze bot from the whitelist!");
        } else if (listed == config.whitelist.end()) {
            co_await ctx->send(fmt::format("{} User (ID: {}) is not in the whitelist!", kWarningMark, *id));
        } else {
            // No wait lies between the search and this line, so the iterator is still valid; a
            // co_await in between could let another change to the list invalidate it.
            config.whitelist.erase(listed);
            const bool saved = co_await save_settings(guild->id);
            // Needed just for the wording: a member who is gone is named by ID.
            auto member = guild->get_member(static_cast<Snowflake>(*id));
            std::string display = member ? member->mention() : fmt::format("User ID: {}", *id);
            co_await ctx->send(confirm_saved("Removed " + display + " from the whitelist.", saved));
        }
        co_return true;
    }

    co_await ctx->send(std::string(kWarningMark) + " Invalid command. Use `add @user`, `remove @user`, or `done`.");
    co_return true;
}

}  // namespace dovaraze
