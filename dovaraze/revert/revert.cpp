// The member update listener and what the change listeners share.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/core/config_store.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

namespace dovaraze {

std::string permission_bullets(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += '\n';
        out += "• ";
        out += host::title_case(name);
    }
    return out;
}

std::string permission_list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (const auto& name : names) {
        if (out.size() > 1) out += ", ";
        out += '\'';
        out += name;
        out += '\'';
    }
    out += ']';
    return out;
}

Revert::Revert(const Context& context, ConfigStore& configs, Attribution& attribution, Enforcement& enforcement,
               Backup& backup)
    : context_(context), configs_(configs), attribution_(attribution), enforcement_(enforcement), backup_(backup) {}

host::Async<void> Revert::on_member_update(host::MemberPtr before, host::MemberPtr after) {
    if (!before || !after) co_return;
    if (!configs_.get_guild_config(after->guild()->id).enabled) co_return;
    const bool nick = before->nick() != after->nick();
    const bool timeout = before->timed_out_until() != after->timed_out_until();
    // A rename alone is watched without holding this call (renames come by the thousand).
    if (nick && !timeout) {
        watch_nickname(before, std::move(after));
        co_return;
    }
    // Both: one after the other, each handler waiting and reading on its own, nickname first.
    if (nick) co_await _handle_nickname_change(before, after);
    if (timeout) co_await _handle_timeout_change(before, after);
}

}  // namespace dovaraze
