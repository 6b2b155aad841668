// Bans: banning and unbanning, and reading one ban or the whole list.
#include "host/models/guild.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host {

using namespace detail;
using Kind = State::Kind;

namespace {
// One ban as Discord lists it: the user (cached on the way) and the reason given.
BanEntry ban_entry_from(State& state, const json& data) {
    return BanEntry{state.store_user(data.at("user")), opt_str(data, "reason")};
}
}  // namespace

Async<void> Guild::ban(Snowflake user_id, BanOptions o) {
    auto keep = weak_from_this().lock();
    json body = {{"delete_message_seconds", std::clamp(o.delete_message_seconds, 0, 604800)}};
    co_await state_->rest.put(fmt::format("/guilds/{}/bans/{}", id, user_id), body, o.reason);
    if (auto m = get_member(user_id)) {
        state_->remember_gone(Kind::member, id, user_id, m);
        remove_member(user_id);
    }
}

Async<void> Guild::unban(Snowflake user_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/bans/{}", id, user_id), reason);
}

Async<BanEntry> Guild::fetch_ban(Snowflake user_id) {
    auto keep = weak_from_this().lock();
    json answer = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/bans/{}", id, user_id)));
    co_return ban_entry_from(*state_, answer);
}

Async<std::vector<BanEntry>> Guild::bans(std::optional<int> limit) {
    auto keep = weak_from_this().lock();
    std::vector<BanEntry> out;
    std::optional<Snowflake> after;
    while (!limit || static_cast<int>(out.size()) < *limit) {
        int page = limit ? std::min(1000, *limit - static_cast<int>(out.size())) : 1000;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (after) query["after"] = id_text(*after);
        json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/bans", id), query));
        if (!list.is_array() || list.empty()) break;
        // A page is taken whole, so a later failing page leaves no half-read entries behind it.
        for (const auto& b : list) {
            auto entry = ban_entry_from(*state_, b);
            after = std::max(after.value_or(0), entry.user->id);
            out.push_back(std::move(entry));
        }
        if (static_cast<int>(list.size()) < page) break;
    }
    co_return out;
}

}  // namespace host
