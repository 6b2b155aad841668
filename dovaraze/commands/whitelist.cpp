// The guild's whitelist: the users whose actions protection ignores, listed, added and removed.
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dovaraze {

namespace {

using namespace answers;

// A line is a mention and an id, under 50 characters, so ten lines stay near 500, well inside the
// 1024 characters Discord allows in a field's value.
constexpr std::size_t kLinesPerPage = 10;
// Discord's limits on one embed.
constexpr std::size_t kMaxFields = 25;
constexpr std::size_t kMaxEmbedLength = 6000;

// Someone who is no longer found in the guild still gets a line, and its number is what
// whitelist_remove can take for a user without a member.
std::string entry_line(const host::Guild& guild, Snowflake id) {
    if (auto member = guild.get_member(id)) return fmt::format("{} ({})", member->mention(), member->id);
    return fmt::format("Unknown User ({})", id);
}

// whitelist_add relies on this to avoid adding an id twice, and whitelist_remove relies on it
// before it erases.
bool listed(const DovaRazeConfig& config, Snowflake id) {
    return std::find(config.whitelist.begin(), config.whitelist.end(), id) != config.whitelist.end();
}

std::string total_footer(const DovaRazeConfig& config) {
    return fmt::format("Total whitelisted users: {}", config.whitelist.size());
}

// The listing: pages of ten entries, one field each, as many as one embed holds. A whitelist too
// long for that ends with a field that counts the entries left out, so the answer always reaches
// the channel.
host::Embed listing(const host::Guild& guild, const DovaRazeConfig& config) {
    host::Embed embed(std::string(kTitle) + "DovaRaze Whitelist", "Users exempt from DovaRaze protection",
                      host::Color::blue());
    embed.set_footer(total_footer(config));

    std::vector<std::string> pages;
    std::string page;
    std::size_t in_page = 0;
    for (Snowflake id : config.whitelist) {
        // A full page is closed only when another entry follows, so 25 entries make pages of 10,
        // 10 and 5, and 20 entries leave no empty third page.
        if (in_page == kLinesPerPage) {
            pages.push_back(std::move(page));
            page.clear();
            in_page = 0;
        }
        if (in_page) page += "\n";
        page += entry_line(guild, id);
        ++in_page;
    }
    if (in_page) pages.push_back(std::move(page));

    // Builds the closing field for a listing that stops after the given number of pages: with 25
    // entries and two pages shown, 20 count as shown and the field says 5 more.
    auto rest_field = [&](std::size_t shown_pages) {
        const std::size_t shown_entries = std::min(shown_pages * kLinesPerPage, config.whitelist.size());
        return host::EmbedField{"More Users",
                                fmt::format("... and {} more not shown", config.whitelist.size() - shown_entries),
                                false};
    };
    for (std::size_t k = 0; k < pages.size(); ++k) {
        host::EmbedField field{fmt::format("Whitelisted Users {}/{}", k + 1, pages.size()), pages[k], false};
        const bool last = k + 1 == pages.size();
        // Room is kept for the closing count unless this page is the last one.
        std::size_t needed = field.name.size() + field.value.size();
        std::size_t fields_needed = 1;
        if (!last) {
            const host::EmbedField rest = rest_field(k + 1);
            needed += rest.name.size() + rest.value.size();
            ++fields_needed;
        }
        // By field count alone, with 26 pages the 25th would need 24 + 2 = 26 fields, so the
        // listing stops at 24 pages and the closing field takes the 25th place.
        if (embed.fields.size() + fields_needed > kMaxFields || embed.length() + needed > kMaxEmbedLength) {
            // From the second page on, this is the same field the previous pass measured as
            // rest_field(k + 1) and kept room for, so it fits without a further check.
            const host::EmbedField rest = rest_field(k);
            embed.add_field(rest.name, rest.value, false);
            break;
        }
        embed.add_field(field.name, field.value, false);
    }
    return embed;
}

}  // namespace

host::Async<void> Commands::dovaraze_whitelist(host::ContextPtr ctx) {
    // A subcommand sends its own answer, so the listing goes out here for the bare command alone.
    if (ctx->invoked_subcommand) co_return;
    co_await send_whitelist(std::move(ctx));
}

host::Async<void> Commands::whitelist_list(host::ContextPtr ctx) { co_await send_whitelist(std::move(ctx)); }

host::Async<void> Commands::send_whitelist(host::ContextPtr ctx) {
    const DovaRazeConfig& config = configs_.get_guild_config(ctx->guild->id);
    if (config.whitelist.empty()) {
        co_await ctx->send(std::string(kShowing) + "No users are currently whitelisted.");
        co_return;
    }
    co_await ctx->send(listing(*ctx->guild, config));
}

host::Async<void> Commands::whitelist_add(host::ContextPtr ctx, host::MemberPtr user) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    // A second entry for the same user would outlive whitelist_remove, which erases one entry per
    // call.
    if (listed(config, user->id)) {
        co_await ctx->send(std::string(kWarning) + user->mention() + " is already whitelisted!");
        co_return;
    }
    // The record changes before the file is written, so a failed save leaves the user whitelisted
    // in memory; the result goes to add_not_saved for the answer.
    config.whitelist.push_back(user->id);
    const bool saved = co_await configs_.save_config(guild_id);

    host::Embed embed(std::string(kTitle) + "DovaRaze Whitelist Updated",
                      user->mention() + " has been added to the whitelist", host::Color::blue());
    embed.add_field("Permissions",
                    "This user can now perform administrative actions without triggering DovaRaze protection.", false);
    embed.set_footer(total_footer(config));
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

host::Async<void> Commands::whitelist_remove(host::ContextPtr ctx, host::MemberOrId user) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    // This points into the parameter, which lives in the coroutine's own frame, so it stays valid
    // across the awaits below.
    const host::MemberPtr* member = std::get_if<host::MemberPtr>(&user);
    // A negative number names nobody, and no stored id can equal it.
    const std::int64_t typed = member ? 0 : std::get<std::int64_t>(user);
    const std::string user_id_text = member ? std::to_string((*member)->id) : std::to_string(typed);
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615, the
    // largest unsigned 64-bit number.
    const std::optional<Snowflake> user_id =
        member ? std::optional<Snowflake>((*member)->id)
               : (typed >= 0 ? std::optional<Snowflake>(static_cast<Snowflake>(typed)) : std::nullopt);

    // Being absent is answered first, so the owner and bot refusals below are reached only for ids
    // that are listed.
    if (!user_id || !listed(config, *user_id)) {
        co_await ctx->send(std::string(kWarning) + "User (ID: " + user_id_text + ") is not in the whitelist!");
        co_return;
    }
    if (*user_id == ctx->guild->owner_id) {
        co_await ctx->send(std::string(kWarning) + "You cannot remove the server owner from the whitelist!");
        co_return;
    }
    const host::UserPtr me = context_.bot.user();
    if ((me && me->id == *user_id) || (context_.app_id && *context_.app_id == *user_id)) {
        co_await ctx->send(std::string(kWarning) + "You cannot remove the DovaRaze bot from the whitelist!");
        co_return;
    }
    // The search cannot come back empty: listed found the id above, and nothing on this path has
    // been awaited since.
    config.whitelist.erase(std::find(config.whitelist.begin(), config.whitelist.end(), *user_id));
    const bool saved = co_await configs_.save_config(guild_id);

    const std::string user_display = member ? (*member)->mention() : "User ID: " + user_id_text;
    host::Embed embed(std::string(kTitle) + "DovaRaze Whitelist Updated",
                      user_display + " has been removed from the whitelist", host::Color::blue());
    embed.add_field("Permissions", "This user's administrative actions can now trigger DovaRaze protection.", false);
    embed.set_footer(total_footer(config));
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

}  // namespace dovaraze
