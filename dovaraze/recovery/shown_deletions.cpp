#include "dovaraze/recovery/shown_deletions.hpp"

#include "dovaraze/recovery/recovery_run.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace dovaraze {

std::string ShownDeletions::line(const Shown& shown) {
    return fmt::format("{} {} ({})", shown.role ? "Role" : "Channel", shown.name, shown.id);
}

namespace {

// The id the run's backup holds the deleted item `id` by: its own, or that of an item it was made
// again in place of; none when the backup holds neither.
std::optional<Snowflake> backed_up_in(const RecoveryRun& run, Snowflake id, bool role) {
    auto held = [&run, role](Snowflake candidate) {
        if (role) return find_backup_record(run.backup(), "roles", candidate) != nullptr;
        for (const char* list : {"text_channels", "voice_channels", "categories", "forum_channels"})
            if (find_backup_record(run.backup(), list, candidate)) return true;
        return false;
    };
    std::optional<Snowflake> candidate = id;
    for (int step = 0; candidate && step <= MadeRecord::kMostRemakes; ++step) {
        if (held(*candidate)) return candidate;
        candidate = run.made->made_in_place_of(*candidate);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> ShownDeletions::not_undone(const RecoveryRun& run) const {
    std::vector<std::string> lines;
    auto shown = shown_.find(run.guild->id);
    if (shown == shown_.end()) return lines;
    const host::Guild& guild = *run.guild;
    auto channel_there = [&guild](Snowflake id) { return guild.get_channel(id) != nullptr; };
    auto role_there = [&guild](Snowflake id) { return guild.get_role(id) != nullptr; };
    std::set<Snowflake> named;
    for (const Shown& deletion : shown->second) {
        if (deletion.at < run.window_start || run.deletions_handled.count(deletion.id) || run.removed.count(deletion.id) ||
            named.count(deletion.id))
            continue;
        // Owed to a repair already: the reports name it from the debt.
        if (const Loss* loss = run.debt->find(deletion.id); loss && loss->owed()) continue;
        // An item made again that went again stands for what the backup holds of the one it was
        // made for.
        const std::optional<Snowflake> backed_up = backed_up_in(run, deletion.id, deletion.role);
        if (!backed_up) continue;
        const bool there = deletion.role ? run.made->standing(*backed_up, role_there).has_value()
                                         : run.made->standing(*backed_up, channel_there).has_value();
        if (there) continue;
        named.insert(deletion.id);
        lines.push_back(line(deletion));
    }
    return lines;
}

std::vector<std::string> ShownDeletions::lately(Snowflake guild_id, double window) const {
    std::vector<std::string> lines;
    auto shown = shown_.find(guild_id);
    if (shown == shown_.end()) return lines;
    const double since = context_.clock().monotonic() - window;
    for (const Shown& deletion : shown->second)
        if (deletion.at >= since) lines.push_back(line(deletion));
    return lines;
}

void ShownDeletions::note(Snowflake guild_id, Shown shown) {
    // Only the window a recovery reads is kept, and no more of it than a guild can hold.
    constexpr std::size_t kMostKept = 1000;
    const double since = shown.at - kRecoveryWindowSeconds;
    auto& shown_here = shown_[guild_id];
    while (!shown_here.empty() && (shown_here.front().at < since || shown_here.size() >= kMostKept))
        shown_here.pop_front();
    shown_here.push_back(std::move(shown));
    // The other guilds' lists are pruned as they go by, so that a guild attacked once keeps nothing.
    for (auto it = shown_.begin(); it != shown_.end();) {
        while (!it->second.empty() && it->second.front().at < since) it->second.pop_front();
        it = it->second.empty() ? shown_.erase(it) : std::next(it);
    }
}

host::Async<void> ShownDeletions::on_guild_channel_delete(host::ChannelPtr channel) {
    if (!channel) co_return;
    if (host::GuildPtr guild = channel->guild())
        note(guild->id, Shown{context_.clock().monotonic(), channel->id, channel->name, false});
}

host::Async<void> ShownDeletions::on_guild_role_delete(host::RolePtr role) {
    if (!role) co_return;
    if (host::GuildPtr guild = role->guild())
        note(guild->id, Shown{context_.clock().monotonic(), role->id, role->name, true});
}

}  // namespace dovaraze
