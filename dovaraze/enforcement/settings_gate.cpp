#include "dovaraze/enforcement/settings_gate.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

std::string settings_refusal() {
    return fmt::format(
        "{} Only the server owner and whitelisted administrators can change DovaRaze settings. The server owner "
        "can trust an administrator by adding them to the whitelist.",
        kWarningMark);
}

SettingsGate::SettingsGate(const Context& context, ConfigStore& configs, Enforcement& enforcement)
    : context_(context), configs_(configs), enforcement_(enforcement) {}

SettingsGate::Access SettingsGate::access(const host::Guild& guild, const host::Member* member) {
    if (!member) return Access::not_administrator;
    if (member->id == guild.owner_id) return Access::granted;
    if (!member->guild_permissions().administrator()) return Access::not_administrator;
    const std::vector<Snowflake>& whitelist = configs_.get_guild_config(guild.id).whitelist;
    if (std::find(whitelist.begin(), whitelist.end(), member->id) == whitelist.end()) return Access::not_trusted;
    return Access::granted;
}

host::Check SettingsGate::check() {
    return [this](const host::Context& ctx) {
        host::MemberPtr member = ctx.member();
        if (!ctx.guild || !member) throw host::NoPrivateMessage();
        switch (access(*ctx.guild, member.get())) {
        case Access::granted:
            return true;
        case Access::not_administrator:
            throw host::MissingPermissions({"administrator"});
        case Access::not_trusted:
            break;
        }
        throw SettingsRefused();
    };
}

host::Async<void> SettingsGate::on_command_error(host::ContextPtr ctx, std::exception_ptr error) {
    bool refused = false;
    try {
        std::rethrow_exception(error);
    } catch (const SettingsRefused&) {
        refused = true;
    } catch (...) {
    }
    if (!refused || !ctx || !ctx->guild || !ctx->command) co_return;
    co_await report(ctx->guild, ctx->author, "`" + ctx->prefix + ctx->command->qualified_name() + "`",
                    ctx->channel_id);
}

host::Async<bool> SettingsGate::admit_reply(host::ContextPtr ctx, host::MessagePtr reply, std::string what,
                                            std::string administrator_text) {
    auto member = std::dynamic_pointer_cast<host::Member>(reply->author);
    const Access verdict = access(*ctx->guild, member.get());
    if (verdict == Access::granted) co_return true;
    const bool untrusted = verdict == Access::not_trusted;
    std::string refusal = untrusted ? settings_refusal() : std::move(administrator_text);
    const std::weak_ptr<const bool> alive = alive_;
    co_await ctx->send(std::move(refusal));
    if (untrusted && !alive.expired()) co_await report(ctx->guild, reply->author, std::move(what), reply->channel_id);
    co_return false;
}

host::Async<void> SettingsGate::report(host::GuildPtr guild, host::AccountPtr who, std::string what,
                                       Snowflake channel_id) {
    const Snowflake who_id = who ? who->id : 0;
    context_.log->warn("Refused {} from user {} in channel {} of guild {}: neither the owner nor whitelisted", what,
                       who_id, channel_id, guild->id);
    const double now = context_.clock().monotonic();
    // Members who have not been refused for a while are forgotten, but for attempts still to be
    // told of.
    std::erase_if(refusal_reports_, [now](const auto& item) {
        return item.second.held_back == 0 && now - item.second.last >= kReportInterval;
    });
    auto [reports, first] = refusal_reports_.try_emplace(std::make_pair(guild->id, who_id));
    if (!first && now - reports->second.last < kReportInterval) {
        ++reports->second.held_back;
        co_return;
    }
    const int held_back = reports->second.held_back;
    reports->second = RefusalReports{now, 0};

    const std::string mention = fmt::format("<@{}>", who_id);
    std::vector<host::EmbedField> fields{
        {"User", fmt::format("{} ({})", mention, who_id), true},
        {"Attempted", what, true},
        {"Channel", fmt::format("<#{}>", channel_id), true},
    };
    if (held_back > 0)
        fields.push_back({"Earlier Attempts",
                          fmt::format("{} more refused since the last report about them", held_back), false});
    co_await enforcement_.log_action(guild, fmt::format("{} Settings Change Refused", kWarningMark),
                                     mention +
                                         " tried to change DovaRaze settings but is neither the server owner nor "
                                         "whitelisted. An administrator trying to weaken the protection can be the "
                                         "start of an attack.",
                                     host::Color::orange(), std::move(fields), std::move(who));
}

}  // namespace dovaraze
