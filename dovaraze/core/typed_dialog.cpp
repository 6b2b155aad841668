/*
 * Waits for one chat reply at a time under two limits, the caller's timeout and a closing moment
 * fixed at construction, and puts what arrives to the author check before handing it on. A refusal
 * is remembered, so later calls end at once.
 */
#include "dovaraze/core/typed_dialog.hpp"

#include "host/bot.hpp"
#include "host/models.hpp"
#include "host/timeout.hpp"

#include <algorithm>

namespace dovaraze {

TypedDialog::TypedDialog(host::Bot& bot, Snowflake author, Snowflake channel, AuthorCheck check,
                         host::Duration lifetime)
    : bot_(bot),
      author_(author),
      channel_(channel),
      check_(std::move(check)),
      closes_at_(bot.clock().monotonic() + lifetime.count()) {}

host::Async<TypedDialog::Reply> TypedDialog::next(host::Duration timeout, Accept accept) {
    Reply out;
    if (refused_) {
        out.refused = true;
        co_return out;
    }
    const double left = closes_at_ - bot_.clock().monotonic();
    if (left <= 0) co_return out;
    // With 600 seconds of life and 590 of them gone, a timeout of 60 waits only 10.
    const host::Duration wait(std::min(timeout.count(), left));

    std::function<bool(const host::MessagePtr&)> is_reply = [author = author_, channel = channel_,
                                                             accept](const host::MessagePtr& msg) {
        if (!msg || !msg->author || msg->author->id != author) return false;
        if (msg->channel_id != channel) return false;
        return !accept || accept(msg->content);
    };
    host::MessagePtr reply;
    try {
        reply = co_await bot_.wait_for<host::MessagePtr>("message", std::move(is_reply), wait);
    } catch (const host::TimeoutError&) {
        co_return out;
    }
    // The check runs after the wait and is not bounded by it; an empty check lets the reply
    // through.
    if (check_ && !co_await check_(reply)) {
        refused_ = true;
        out.refused = true;
        co_return out;
    }
    out.message = std::move(reply);
    co_return out;
}

}  // namespace dovaraze
