// Threads: their fields, and permissions taken from the parent channel.
#include "host/models/channel.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

Thread::Thread(State* state, const GuildPtr& guild) : GuildChannel(state, guild) {}

// Returns whether the key was recognised, so a caller can tell a handled field from an unknown
// one.
bool Thread::apply_field(std::string_view key, const simdjson::dom::element& v) {
    namespace dj = detail;
    // The base class goes first, and a key it takes never reaches the checks below.
    if (GuildChannel::apply_field(key, v)) return true;
    if (key == "owner_id") {
        owner_id = dj::opt_snowflake(v, key);
    } else if (key == "rate_limit_per_user") {
        slowmode_delay = dj::integer_or<int>(v, key);
    } else if (key == "message_count") {
        message_count = dj::integer_or<int>(v, key);
    } else if (key == "member_count") {
        member_count = dj::integer_or<int>(v, key);
    } else if (key == "thread_metadata") {
        auto m = dj::as_object(v);
        // The key is known even when it holds no object, so it counts as handled and the held
        // metadata stays.
        if (!m) return true;
        for (auto [k, value] : *m) {
            if (k == "archived") {
                // The held value is passed as the fallback, here and for the next fields, so an
                // unusable value such as null does not reset it.
                archived = dj::bool_or(value, archived);
            } else if (k == "locked") {
                locked = dj::bool_or(value, locked);
            } else if (k == "invitable") {
                invitable = dj::bool_or(value, invitable);
            } else if (k == "auto_archive_duration") {
                auto_archive_duration = dj::integer_or<int>(value, k, auto_archive_duration);
            } else if (k == "archive_timestamp") {
                archive_timestamp = dj::time_value(value, k, dj::BadTime::malformed);
            }
        }
    } else {
        return false;
    }
    return true;
}

// Copies as a Thread, so the thread's own fields are kept when the caller holds only a base
// pointer.
ChannelPtr Thread::clone() const { return std::make_shared<Thread>(*this); }
// The reference cast throws std::bad_cast when the other channel is not a Thread, before anything
// is assigned.
void Thread::assign(const GuildChannel& other) { *this = dynamic_cast<const Thread&>(other); }

// Gives null when the guild is gone or no parent is set, so callers must check.
ChannelPtr Thread::parent() const {
    auto g = guild_.lock();
    if (!g || !parent_id) return nullptr;
    return g->get_channel(*parent_id);
}

// Permissions come from the parent channel; the thread's own base calculation serves only when no
// parent can be found.
Permissions Thread::permissions_for(const Member& member) const {
    auto p = parent();
    if (!p) return GuildChannel::permissions_for(member);
    return p->permissions_for(member);
}

}  // namespace host
