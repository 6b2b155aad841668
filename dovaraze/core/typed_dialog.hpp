// A dialog held in chat: the replies one member types in one channel. Each reply is waited for up
// to a time of its own, the whole dialog closes a fixed time after it opened however many replies
// arrive, and every reply it takes is first put to a check of its author, so a member who may no
// longer answer it (demoted, or taken off the whitelist since) ends it instead of changing anything.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/models/base.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace host {
class Bot;
}

namespace dovaraze {

using host::Snowflake;

// How long any typed dialog stays open, from its first question to its last reply.
inline constexpr host::Duration kDialogLifetime = std::chrono::minutes(10);

class TypedDialog {
public:
    // Asked about each reply the dialog takes, before the reply is handed on: true lets it
    // through; false ends the dialog, the author already told why.
    using AuthorCheck = std::function<host::Async<bool>(host::MessagePtr)>;
    // Which of the author's messages are replies (all of them when empty), from their text as typed.
    using Accept = std::function<bool(const std::string&)>;

    struct Reply {
        // The reply; none when the dialog ended without one it may take.
        host::MessagePtr message;
        // The dialog ended because the author may no longer answer it.
        bool refused = false;
    };

    TypedDialog(host::Bot& bot, Snowflake author, Snowflake channel, AuthorCheck check,
                host::Duration lifetime = kDialogLifetime);

    // The author's next message in the channel that `accept` takes, waited for at most `timeout`
    // and never past the dialog's close; messages it does not take are ignored and do not restart
    // the time. A dialog that has closed or refused its author takes nothing more.
    host::Async<Reply> next(host::Duration timeout, Accept accept = nullptr);

private:
    host::Bot& bot_;
    Snowflake author_;
    Snowflake channel_;
    AuthorCheck check_;
    // The monotonic reading at which the dialog closes.
    double closes_at_;
    bool refused_ = false;
};

}  // namespace dovaraze
