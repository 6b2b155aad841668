#include "dovaraze/enforcement/settings_gate.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>

namespace dovaraze {

std::string settings_refusal() {
    return fmt::format(
        "{} Only the server owner and whitelisted administrators can change DovaRaze settings. The server owner "
        "can trust an administrator by adding them to the whitelist.",
        kWarningMark);
}

std::string trust_refusal() {
    return fmt::format(
        "{} Only the server owner can add users to or remove them from the DovaRaze whitelist: trust is granted by "
        "the owner.",
        kWarningMark);
}

SettingsGate::SettingsGate(const Context& context, ConfigStore& configs, Enforcement& enforcement)
    : context_(context), configs_(configs), enforcement_(enforcement) {}

SettingsGate::Access SettingsGate::access(const host::Guild& guild, const host::Member* member, Change change) {
    if (!member) return Access::not_administrator;
    if (member->id == guild.owner_id) return Access::granted;
    if (!member->guild_permissions().administrator()) return Access::not_administrator;
    if (change == Change::trust) return Access::not_owner;
    const std::vector<Snowflake>& whitelist = configs_.get_guild_config(guild.id).whitelist;
    if (std::find(whitelist.begin(), whitelist.end(), member->id) == whitelist.end()) return Access::not_trusted;
    return Access::granted;
}

std::string SettingsGate::refusal(Access verdict) {
    return verdict == Access::not_owner ? trust_refusal() : settings_refusal();
}

host::Check SettingsGate::check(Change change) {
    return [this, change](const host::Context& ctx) {
        host::MemberPtr member = ctx.member();
        if (!ctx.guild || !member) throw host::NoPrivateMessage();
        switch (access(*ctx.guild, member.get(), change)) {
        case Access::granted:
            return true;
        case Access::not_administrator:
            throw host::MissingPermissions({"administrator"});
        case Access::not_trusted:
        case Access::not_owner:
            break;
        }
        throw SettingsRefused(change);
    };
}

host::Async<void> SettingsGate::on_command_error(host::ContextPtr ctx, std::exception_ptr error) {
    std::optional<Access> refused;
    try {
        std::rethrow_exception(error);
    } catch (const SettingsRefused& e) {
        refused = e.change == Change::trust ? Access::not_owner : Access::not_trusted;
    } catch (...) {
    }
    if (!refused || !ctx || !ctx->guild || !ctx->command) co_return;
    co_await report(ctx->guild, ctx->author, "`" + ctx->prefix + ctx->command->qualified_name() + "`",
                    ctx->channel_id, *refused);
}

host::Async<bool> SettingsGate::admit_reply(host::ContextPtr ctx, host::MessagePtr reply, std::string what,
                                            std::string administrator_text, Change change) {
    auto member = std::dynamic_pointer_cast<host::Member>(reply->author);
    const Access verdict = access(*ctx->guild, member.get(), change);
    if (verdict == Access::granted) co_return true;
    const bool reported = verdict != Access::not_administrator;
    std::string answer = reported ? refusal(verdict) : std::move(administrator_text);
    const std::weak_ptr<const bool> alive = alive_;
    co_await ctx->send(std::move(answer));
    if (reported && !alive.expired())
        co_await report(ctx->guild, reply->author, std::move(what), reply->channel_id, verdict);
    co_return false;
}

host::Async<void> SettingsGate::report(host::GuildPtr guild, host::AccountPtr who, std::string what,
                                       Snowflake channel_id, Access verdict) {
    const Snowflake who_id = who ? who->id : 0;
    const bool trust = verdict == Access::not_owner;
    context_.log->warn("Refused {} from user {} in channel {} of guild {}: {}", what, who_id, channel_id, guild->id,
                       trust ? "only the owner changes the whitelist" : "neither the owner nor whitelisted");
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
    std::string description =
        trust ? mention +
                    " tried to change who DovaRaze trusts but is not the server owner: trust is granted by the owner "
                    "alone. An administrator trying to trust someone else can be planting a back door."
              : mention +
                    " tried to change DovaRaze settings but is neither the server owner nor whitelisted. An "
                    "administrator trying to weaken the protection can be the start of an attack.";
    std::vector<host::EmbedField> fields{
        {"User", fmt::format("{} ({})", mention, who_id), true},
        {"Attempted", what, true},
        {"Channel", fmt::format("<#{}>", channel_id), true},
    };
    if (held_back > 0)
        fields.push_back({"Earlier Attempts",
                          fmt::format("{} more refused since the last report about them", held_back), false});
    co_await enforcement_.log_action(guild, fmt::format("{} Settings Change Refused", kWarningMark),
                                     std::move(description), host::Color::orange(), std::move(fields), std::move(who));
}

}  // namespace dovaraze
