// The events the host knows with their argument types, and the bus that delivers them.
#include "host/events.hpp"

#include "host/models/base.hpp"
#include "host/models/misc.hpp"
#include "host/spawn.hpp"
#include "host/timeout.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>

namespace host {

// ---------------------------------------------------------------- event signatures

const std::vector<std::type_index>* event_signature(const std::string& event) {
    static const std::unordered_map<std::string, std::vector<std::type_index>> table = {
        {"ready", {}},
        {"message", signature_of<MessagePtr>()},
        {"guild_channel_create", signature_of<ChannelPtr>()},
        {"guild_channel_delete", signature_of<ChannelPtr>()},
        {"guild_channel_update", signature_of<ChannelPtr, ChannelPtr>()},
        {"thread_create", signature_of<ThreadPtr>()},
        {"thread_delete", signature_of<ThreadPtr>()},
        {"thread_update", signature_of<ThreadPtr, ThreadPtr>()},
        {"guild_role_create", signature_of<RolePtr>()},
        {"guild_role_delete", signature_of<RolePtr>()},
        {"guild_role_update", signature_of<RolePtr, RolePtr>()},
        {"member_ban", signature_of<GuildPtr, UserPtr>()},
        {"member_unban", signature_of<GuildPtr, UserPtr>()},
        {"member_remove", signature_of<MemberPtr>()},
        {"member_join", signature_of<MemberPtr>()},
        {"member_update", signature_of<MemberPtr, MemberPtr>()},
        {"webhooks_update", signature_of<ChannelPtr>()},
        {"guild_integrations_update", signature_of<GuildPtr>()},
        {"invite_create", signature_of<InvitePtr>()},
        {"invite_delete", signature_of<InvitePtr>()},
        {"guild_update", signature_of<GuildPtr, GuildPtr>()},
        {"guild_join", signature_of<GuildPtr>()},
        {"guild_remove", signature_of<GuildPtr>()},
        {"guild_emojis_update", signature_of<GuildPtr, std::vector<EmojiPtr>, std::vector<EmojiPtr>>()},
        {"guild_stickers_update", signature_of<GuildPtr, std::vector<StickerPtr>, std::vector<StickerPtr>>()},
        {"interaction", signature_of<InteractionPtr>()},
        {"audit_log_entry_create", signature_of<std::shared_ptr<AuditLogEntry>>()},
    };
    auto it = table.find(event);
    return it == table.end() ? nullptr : &it->second;
}

std::string describe_signature(const std::vector<std::type_index>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        out += boost::core::demangle(types[i].name());
    }
    return out + ")";
}

// ---------------------------------------------------------------- the bus

EventBus::EventBus(Executor executor, Clock& clock, std::shared_ptr<spdlog::logger> log)
    : executor_(std::move(executor)), clock_(clock), log_(std::move(log)) {}

EventBus::~EventBus() = default;

struct EventBus::Waiter {
    std::string event;
    std::function<bool(const EventArgs&)> check;
    asio::steady_timer* timer = nullptr;
    bool done = false;
    EventArgs result;
    std::exception_ptr error;
    void timer_cancel() {
        if (timer) timer->cancel();
    }
};

Async<EventArgs> EventBus::wait_event(std::string event, std::function<bool(const EventArgs&)> check) {
    Waiter waiter;
    waiter.event = std::move(event);
    waiter.check = std::move(check);
    asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
    waiter.timer = &timer;
    auto list = waiters_;
    list->push_back(&waiter);
    auto pos = std::prev(list->end());
    // Unlinks the waiter however the frame ends, cancellation and destruction included.
    struct Unlink {
        std::shared_ptr<std::list<Waiter*>> list;
        std::list<Waiter*>::iterator pos;
        ~Unlink() { list->erase(pos); }
    } unlink{list, pos};
    boost::system::error_code ec;
    try {
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        if (!waiter.done) throw Cancelled{};
    }
    if (!waiter.done) throw Cancelled{};
    if (waiter.error) std::rethrow_exception(waiter.error);
    co_return std::move(waiter.result);
}

Async<EventArgs> EventBus::wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                                    std::optional<Duration> timeout) {
    if (!timeout) co_return co_await wait_event(std::move(event), std::move(check));
    auto waiting = wait_event(std::move(event), std::move(check));
    std::optional<EventArgs> result = co_await with_timeout(clock_, std::move(waiting), *timeout);
    if (!result) throw TimeoutError();
    co_return std::move(*result);
}

EventBus::ListenerId EventBus::add_listener(std::string event, std::vector<std::type_index> types,
                                            ErasedListener call, std::shared_ptr<void> owner) {
    if (const auto* expected = event_signature(event); expected && *expected != types)
        throw std::invalid_argument(fmt::format("a listener for '{}' must take {}, not {}", event,
                                                describe_signature(*expected), describe_signature(types)));
    ListenerId id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(event), std::make_shared<ErasedListener>(std::move(call)),
                                    std::move(owner)});
    return id;
}

void EventBus::remove_listener(ListenerId id) { listeners_.erase(id); }

namespace {
Async<void> run_listener(std::shared_ptr<ErasedListener> call, std::shared_ptr<void> owner, EventArgs args) {
    co_await (*call)(args);
}
}  // namespace

void EventBus::fail_waiters(const std::string& event, std::exception_ptr error) {
    for (Waiter* w : *waiters_) {
        if (w->done || w->event != event) continue;
        w->error = error;
        w->done = true;
        w->timer_cancel();
    }
}

void EventBus::dispatch(const std::string& event, EventArgs args) {
    for (Waiter* w : *waiters_) {
        if (w->done || w->event != event) continue;
        try {
            if (!w->check || w->check(args)) {
                w->result = args;
                w->done = true;
            }
        } catch (...) {
            w->error = std::current_exception();
            w->done = true;
        }
        if (w->done) w->timer_cancel();
    }
    for (const auto& [id, l] : listeners_) {
        if (l.event != event) continue;
        spawn(executor_, run_listener(l.call, l.owner, args), "on_" + event, log_);
    }
}

}  // namespace host
