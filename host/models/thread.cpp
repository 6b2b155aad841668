// Threads: their fields, and permissions taken from the parent channel.
#include "host/models/channel.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

Thread::Thread(State* state, const GuildPtr& guild, const json& data) : GuildChannel(state, guild, data) {
    Thread::update(data);
}

void Thread::update(const json& d) {
    update_common(d);
    if (d.contains("owner_id")) owner_id = opt_snowflake(d, "owner_id");
    if (d.contains("rate_limit_per_user")) slowmode_delay = int_as<int>(d, "rate_limit_per_user");
    if (d.contains("message_count")) message_count = int_as<int>(d, "message_count");
    if (d.contains("member_count")) member_count = int_as<int>(d, "member_count");
    if (const json* m = field(d, "thread_metadata")) {
        archived = bool_of(*m, "archived", archived);
        locked = bool_of(*m, "locked", locked);
        invitable = bool_of(*m, "invitable", invitable);
        auto_archive_duration = int_as<int>(*m, "auto_archive_duration", auto_archive_duration);
        if (m->contains("archive_timestamp")) archive_timestamp = opt_time(*m, "archive_timestamp");
    }
}

ChannelPtr Thread::clone() const { return std::make_shared<Thread>(*this); }

ChannelPtr Thread::parent() const {
    auto g = guild_.lock();
    if (!g || !parent_id) return nullptr;
    return g->get_channel(*parent_id);
}

Permissions Thread::permissions_for(const Member& member) const {
    auto p = parent();
    if (!p) return GuildChannel::permissions_for(member);
    return p->permissions_for(member);
}

}  // namespace host
