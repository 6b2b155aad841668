// The events the host knows with their argument types, and the bus that delivers them.
#include "host/events.hpp"

#include "host/models/base.hpp"
#include "host/models/misc.hpp"
#include "host/light_spawn.hpp"
#include "host/spawn.hpp"
#include "host/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>

namespace host {

// ---------------------------------------------------------------- event signatures

namespace {

struct KnownEvent {
    std::string_view name;
    std::vector<std::type_index> types;
};

// In the order of Event's numbers.
const std::vector<KnownEvent>& known_events() {
    // A row's index is its event's number, so a new event needs the same position here and in
    // Event. The constructor's assertion compares the enum's count with 29 and does not notice two
    // rows swapped.
    static const std::vector<KnownEvent> table = {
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
        {"guild_resync", signature_of<GuildPtr>()},
        {"guild_resumed", signature_of<GuildPtr, double>()},
    };
    return table;
}

// Scans the table by name: "message" gives 1, and a custom name gives nullopt.
std::optional<std::uint32_t> known_number(std::string_view event) {
    const auto& table = known_events();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].name == event) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

}  // namespace

// The pointer leads into the static table, so it stays valid after the call.
const std::vector<std::type_index>* event_signature(const std::string& event) {
    auto n = known_number(event);
    return n ? &known_events()[*n].types : nullptr;
}

// The separator goes before each type but the first, so an event without arguments reads "()".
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
    : executor_(std::move(executor)),
      clock_(clock),
      log_(std::move(log)) {
    static_assert(static_cast<std::size_t>(Event::count_) == 29, "every known event has its row");
    // Numbers 0 to 28 get their slots here, so the first custom event is number 29.
    listeners_.resize(static_cast<std::size_t>(Event::count_));
}

EventBus::~EventBus() = default;

// A known name keeps its table index. A new custom name takes the current size of listeners_ and
// its slot is appended at once, so each number handed out is a valid index. The append may move
// the outer vector, so no reference into listeners_ should be held across this call.
std::uint32_t EventBus::number_of(const std::string& event) {
    if (auto n = known_number(event)) return *n;
    auto [it, fresh] = custom_.try_emplace(event, static_cast<std::uint32_t>(listeners_.size()));
    if (fresh) listeners_.emplace_back();
    return it->second;
}

// Lives in the frame of wait_event, with the bus holding a plain pointer to it. Whoever ends the
// wait fills in result or error, sets done and cancels the timer; done then keeps a later event
// from overwriting the outcome.
struct EventBus::Waiter {
    std::uint32_t event = 0;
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
    waiter.event = number_of(event);
    waiter.check = std::move(check);
    // Set to the furthest time point, the timer serves as a signal: cancelling it is what resumes
    // the frame.
    asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
    waiter.timer = &timer;
    auto list = waiters_;
    list->push_back(&waiter);
    // A std::list iterator stays valid while other waiters are added and erased, so the entry can
    // be removed later without a search.
    auto pos = std::prev(list->end());
    // Unlinks the waiter however the frame ends, cancellation and destruction included.
    struct Unlink {
        std::shared_ptr<std::list<Waiter*>> list;
        std::list<Waiter*>::iterator pos;
        ~Unlink() { list->erase(pos); }
    } unlink{list, pos};
    boost::system::error_code ec;
    try {
        // A cancelled timer reports an error code, which goes into ec instead of being thrown; ec
        // itself is not read, as done tells how the wait ended.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        // An exception here after the event was delivered is dropped, so the result still reaches
        // the caller.
        if (!waiter.done) throw Cancelled{};
    }
    // The timer ended although neither wake() nor fail_waiters() had marked the waiter, so the
    // wait itself was cancelled.
    if (!waiter.done) throw Cancelled{};
    if (waiter.error) std::rethrow_exception(waiter.error);
    co_return std::move(waiter.result);
}

// Without a timeout this is wait_event alone. With one, an empty result from with_timeout means
// that time ran out, and it becomes TimeoutError.
Async<EventArgs> EventBus::wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                                    std::optional<Duration> timeout) {
    if (!timeout) co_return co_await wait_event(std::move(event), std::move(check));
    auto waiting = wait_event(std::move(event), std::move(check));
    std::optional<EventArgs> result = co_await with_timeout(clock_, std::move(waiting), *timeout);
    if (!result) throw TimeoutError();
    co_return std::move(*result);
}

EventBus::ListenerId EventBus::add_listener(std::string event, std::vector<std::type_index> types,
                                            ErasedListener call, std::shared_ptr<void> owner,
                                            std::shared_ptr<TypedListener> typed) {
    // Checked before anything is stored, so a refused listener leaves the bus unchanged. Types
    // must match in number and order; a custom event has no signature and skips the check.
    const auto* expected = event_signature(event);
    if (expected && *expected != types)
        throw std::invalid_argument(fmt::format("a listener for '{}' must take {}, not {}", event,
                                                describe_signature(*expected), describe_signature(types)));
    // Only known events are delivered typed; a custom event's arguments are whatever its
    // dispatcher passed.
    if (!expected) typed.reset();
    ListenerId id = next_listener_++;
    // Must come before event is moved into the Listener below.
    std::uint32_t number = number_of(event);
    auto listener = std::make_shared<const Listener>(
        Listener{std::move(event), std::move(call), std::move(typed), std::move(owner), log_});
    listeners_[number].emplace_back(id, std::move(listener));
    return id;
}

// Ids are not reused, so the search stops at the first list that held this one; an unknown id
// changes nothing. A call already started or held has its own reference to the listener and still
// runs.
void EventBus::remove_listener(ListenerId id) {
    for (auto& list : listeners_)
        if (std::erase_if(list, [id](const auto& item) { return item.first == id; })) return;
}

void EventBus::start(ListenerPtr listener, Async<void> call) {
    if (holding_) {
        // The call is already made and waits here beside its listener, so removing the listener
        // before start_held() does not drop it.
        held_.push_back(HeldStart{std::move(listener), std::move(call)});
        return;
    }
    // Never inside the dispatcher: the cache update that raised the event finishes first. The
    // task holds the listener (and so its owner) until the call ends.
    spawn_light(executor_, std::move(call), [listener = std::move(listener)](std::exception_ptr e) {
        log_escaped_error(*listener->log, "on_" + listener->event, e);
    });
}

void EventBus::hold_starts() { holding_ = true; }

void EventBus::start_held() {
    if (!holding_) return;
    holding_ = false;
    // Taken out first: a listener that raises an event while it starts has its calls started on
    // a later turn, as ever.
    std::vector<HeldStart> starts;
    // Swapping also keeps the loop below safe: calls held meanwhile go into held_, not into the
    // vector being walked.
    starts.swap(held_);
    for (auto& s : starts)
        spawn_light_now(executor_, std::move(s.call), [listener = std::move(s.listener)](std::exception_ptr e) {
            log_escaped_error(*listener->log, "on_" + listener->event, e);
        });
    // The room goes back for the next event, unless a start held calls of its own meanwhile.
    starts.clear();
    if (held_.empty()) held_.swap(starts);
}

namespace {
// The arguments live in the call's frame: an erased listener may read them after its first wait.
Async<void> run_erased(const ErasedListener* call, EventArgs args) { co_await (*call)(args); }
}  // namespace

void EventBus::start_erased(ListenerPtr listener, EventArgs args) {
    // Taken before the listener pointer is moved on. Moving a shared_ptr leaves the object in
    // place, and the started or held call keeps it alive, so the address stays good.
    const ErasedListener* call = &listener->call;
    start(std::move(listener), run_erased(call, std::move(args)));
}

// The bound comes first, as custom numbers have no row in the table; for them the answer is false.
bool EventBus::signature_matches(std::uint32_t event, const std::vector<std::type_index>& types) {
    return event < known_events().size() && known_events()[event].types == types;
}

// Lets emit() skip boxing its arguments when nobody waits. Finished waiters stay listed until
// their frames resume and unlink, so they are passed over.
bool EventBus::waited_for(std::uint32_t event) const {
    for (const Waiter* w : *waiters_)
        if (!w->done && w->event == event) return true;
    return false;
}

// Each matching waiter gets its own copy of the arguments, so one event can end several waits. The
// list is not changed here: cancelling a timer only queues the frame's resumption, and the frame
// unlinks itself later.
void EventBus::wake(std::uint32_t event, const EventArgs& args) {
    for (Waiter* w : *waiters_) {
        if (w->done || w->event != event) continue;
        try {
            // An empty check accepts the next event of that number.
            if (!w->check || w->check(args)) {
                w->result = args;
                w->done = true;
            }
        } catch (...) {
            // A check that throws ends its own wait with that exception; the other waiters are
            // still tried.
            w->error = std::current_exception();
            w->done = true;
        }
        if (w->done) w->timer_cancel();
    }
}

void EventBus::fail_waiters(const std::string& event, std::exception_ptr error) {
    auto number = known_number(event);
    // Looks the name up without number_of(), so a name not used before gets no number. UINT32_MAX
    // then stands for "no such event" and matches no waiter.
    std::uint32_t n = number ? *number : (custom_.count(event) ? custom_.at(event) : UINT32_MAX);
    for (Waiter* w : *waiters_) {
        if (w->done || w->event != n) continue;
        w->error = error;
        w->done = true;
        w->timer_cancel();
    }
}

// Uses the erased form even for a listener that has a typed one; typed calls are made by emit().
// Each listener gets its own copy of the arguments, and the slot is indexed anew on each pass
// instead of being held by reference.
void EventBus::dispatch(const std::string& event, EventArgs args) {
    std::uint32_t number = number_of(event);
    if (waited_for(number)) wake(number, args);
    for (std::size_t i = 0; i < listeners_[number].size(); ++i) start_erased(listeners_[number][i].second, args);
}

}  // namespace host
