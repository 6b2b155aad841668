// Message protection: every message in a protected guild is cached for replay and scored for
// mention raids.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/messages/recent_messages.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

namespace dovaraze {

class MessageProtection {
public:
    explicit MessageProtection(const Context& context);

    host::Async<void> on_message(host::MessagePtr message);

    // guild id -> author id -> the last texts they sent.
    RecentMessageContents& recent_message_contents() noexcept { return recent_message_contents_; }

private:
    const Context& context_;
    RecentMessageContents recent_message_contents_;
};

}  // namespace dovaraze
