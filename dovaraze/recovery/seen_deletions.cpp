#include "dovaraze/recovery/seen_deletions.hpp"

#include "dovaraze/recovery/recovery_run.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace dovaraze {

std::string SeenDeletions::line(const Seen& seen) {
    return fmt::format("{} {} ({})", seen.role ? "Role" : "Channel", seen.name, seen.id);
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

std::vector<std::string> SeenDeletions::not_undone(const RecoveryRun& run) const {
    std::vector<std::string> lines;
    auto seen = seen_.find(run.guild->id);
    if (seen == seen_.end()) return lines;
    const host::Guild& guild = *run.guild;
    auto channel_there = [&guild](Snowflake id) { return guild.get_channel(id) != nullptr; };
    auto role_there = [&guild](Snowflake id) { return guild.get_role(id) != nullptr; };
    std::set<Snowflake> named;
    for (const Seen& deletion : seen->second) {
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

std::vector<std::string> SeenDeletions::lately(Snowflake guild_id, double window) const {
    std::vector<std::string> lines;
    auto seen = seen_.find(guild_id);
    if (seen == seen_.end()) return lines;
    const double since = context_.clock().monotonic() - window;
    for (const Seen& deletion : seen->second)
        if (deletion.at >= since) lines.push_back(line(deletion));
    return lines;
}

void SeenDeletions::note(Snowflake guild_id, Seen seen) {
    // Only the window a recovery reads is kept, and no more of it than a guild can hold.
    constexpr std::size_t kMostKept = 1000;
    const double since = seen.at - kRecoveryWindowSeconds;
    auto& seen_here = seen_[guild_id];
    while (!seen_here.empty() && (seen_here.front().at < since || seen_here.size() >= kMostKept)) seen_here.pop_front();
    seen_here.push_back(std::move(seen));
    // The other guilds' lists are pruned as they go by, so that a guild attacked once keeps nothing.
    for (auto it = seen_.begin(); it != seen_.end();) {
        while (!it->second.empty() && it->second.front().at < since) it->second.pop_front();
        it = it->second.empty() ? seen_.erase(it) : std::next(it);
    }
}

host::Async<void> SeenDeletions::on_guild_channel_delete(host::ChannelPtr channel) {
    if (!channel) co_return;
    if (host::GuildPtr guild = channel->guild())
        note(guild->id, Seen{context_.clock().monotonic(), channel->id, channel->name, false});
}

host::Async<void> SeenDeletions::on_guild_role_delete(host::RolePtr role) {
    if (!role) co_return;
    if (host::GuildPtr guild = role->guild())
        note(guild->id, Seen{context_.clock().monotonic(), role->id, role->name, true});
}

}  // namespace dovaraze
