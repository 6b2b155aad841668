#include "host/clock.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace host {

namespace {

// A virtual wait: what the clock's queue (or a wakeup) finishes. Nothing but finish() or the
// waiting task's cancellation ends it, so it holds no timer: a loop on virtual time registers
// nothing with the kernel, and polling it for ready work never asks the kernel anything.
class Parked {
public:
    virtual ~Parked() = default;
    // Hands the waiter its answer on its own executor; `aborted` when its task was cancelled.
    virtual void complete(bool aborted) = 0;
};

// The waits parked on one io_context: they belong to it as its timers would, and go with it,
// their tasks with them, when it shuts down.
class Parking : public asio::execution_context::service {
public:
    using key_type = Parking;
    explicit Parking(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Its number: never given twice, so a finish that comes late ends nobody else's wait.
    std::uint64_t add(std::unique_ptr<Parked> parked) {
        const std::uint64_t number = ++last_;
        parked_.emplace(number, std::move(parked));
        return number;
    }
    // Ends the wait, once: a second finish (a cancellation racing a wake) does nothing.
    void finish(std::uint64_t number, bool aborted) {
        auto it = parked_.find(number);
        if (it == parked_.end()) return;
        std::unique_ptr<Parked> mine = std::move(it->second);
        parked_.erase(it);
        mine->complete(aborted);
    }

private:
    void shutdown() override {
        // A task destroyed here may end others' waits: each round takes what is left.
        while (!parked_.empty()) {
            std::map<std::uint64_t, std::unique_ptr<Parked>> going = std::move(parked_);
            parked_.clear();
        }
    }
    std::map<std::uint64_t, std::unique_ptr<Parked>> parked_;
    std::uint64_t last_ = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
public:
    ParkedHandler(Handler handler, asio::cancellation_slot slot, Executor loop)
        : handler_(std::move(handler)), slot_(slot), loop_(std::move(loop)) {}
    void complete(bool aborted) override {
        // On the loop unless the handler names an executor of its own, as a timer's would run it.
        auto executor = asio::get_associated_executor(handler_, loop_);
        asio::post(executor, [handler = std::move(handler_), slot = slot_, aborted]() mutable {
            // The cancellation handler installed for this wait is done with before the task goes on.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(aborted ? boost::system::error_code(asio::error::operation_aborted)
                                       : boost::system::error_code());
        });
    }

private:
    Handler handler_;
    asio::cancellation_slot slot_;
    Executor loop_;
};

Parking& parking_of(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    return asio::use_service<Parking>(context);
}

// Parks the calling task until `*ticket` is finished; `*ticket` names its wait meanwhile.
template <class CompletionToken>
auto park(Parking& parking, const Executor& loop, std::uint64_t* ticket, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [&parking, &loop, ticket](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            auto parked = std::make_unique<ParkedHandler<Handler>>(std::move(handler), slot, loop);
            const std::uint64_t number = parking.add(std::move(parked));
            *ticket = number;
            if (slot.is_connected())
                slot.assign([&parking, number](asio::cancellation_type) { parking.finish(number, true); });
        },
        token);
}

struct Sleeper {
    std::uint64_t ticket = 0;  // its parked wait, once parked
    bool fired = false;
};

}  // namespace

struct Clock::Impl {
    Executor executor;
    Parking* parking = nullptr;  // virtual
    bool virtual_mode = false;
    // virtual state
    double mono = 0;
    double wall_offset = 0;  // wall = mono + wall_offset
    std::uint64_t seq = 0;
    std::multimap<std::pair<double, std::uint64_t>, Sleeper*> sleepers;
    int external = 0;
    // time() less monotonic(): where Discord's clock stands against the loop's.
    double offset = 0;
    // The other offset answers have voted for, and how many in a row.
    double voted = 0;
    std::vector<double> votes;
    // monotonic() when an answer last showed the clock right (or it was started).
    double confirmed = 0;
    // Whether any answer has (Clock::confirmed).
    bool ever_confirmed = false;
    std::uint64_t last_listener = 0;
    std::map<std::uint64_t, std::function<void(const Clock::Step&)>> step_listeners;
    // real state
    std::chrono::steady_clock::time_point real_base;
};

Clock::Clock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), confirming_(std::make_unique<Wakeup>(*this)) {}
Clock::~Clock() = default;

std::unique_ptr<Clock> Clock::make_real(Executor executor) {
    auto impl = std::make_shared<Impl>();
    impl->executor = std::move(executor);
    auto clock = std::unique_ptr<Clock>(new Clock(std::move(impl)));
    // The machine's clock is all there is to go by until Discord answers.
    clock->impl_->confirmed = clock->monotonic();
    clock->impl_->offset = clock->machine_time() - clock->impl_->confirmed;
    return clock;
}

std::unique_ptr<Clock> Clock::make_virtual(Executor executor, VirtualStart start) {
    auto impl = std::make_shared<Impl>();
    impl->executor = std::move(executor);
    impl->parking = &parking_of(impl->executor);
    impl->virtual_mode = true;
    impl->mono = start.monotonic;
    impl->wall_offset = start.wall_epoch - start.monotonic;
    impl->offset = impl->wall_offset;
    impl->confirmed = start.monotonic;
    return std::unique_ptr<Clock>(new Clock(std::move(impl)));
}

bool Clock::is_virtual() const noexcept { return impl_->virtual_mode; }
Executor Clock::executor() const { return impl_->executor; }

double Clock::monotonic() const {
    if (impl_->virtual_mode) return impl_->mono;
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Clock::machine_time() const {
    if (impl_->virtual_mode) return impl_->mono + impl_->wall_offset;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double Clock::time() const { return monotonic() + impl_->offset; }

Clock::Reading Clock::keep_to(double discord_time, double precision) {
    Impl& impl = *impl_;
    const double mono = monotonic();
    const double offset = discord_time - mono;
    Reading out;
    out.off = offset - impl.offset;
    if (std::abs(out.off) <= precision) {
        impl.votes.clear();
        impl.confirmed = mono;
        if (!std::exchange(impl.ever_confirmed, true)) confirming_->notify_all();
        return out;
    }
    out.agrees = false;
    // A vote for another time: counted with the others in a row that agree with the first of them.
    if (impl.votes.empty() || std::abs(offset - impl.voted) > precision) {
        impl.votes.clear();
        impl.voted = offset;
    }
    impl.votes.push_back(offset);
    out.agreeing = static_cast<int>(impl.votes.size());
    if (out.agreeing < kAgreeingAnswers) return out;
    // They agree: the clock steps to the middle of what they said.
    std::vector<double> said = std::exchange(impl.votes, {});
    std::nth_element(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(said.size() / 2), said.end());
    const double to = said[said.size() / 2];
    Step step;
    step.by = to - impl.offset;
    step.answers = out.agreeing;
    step.since = impl.confirmed + to;
    impl.offset = to;
    impl.confirmed = mono;
    out.stepped = true;
    // A listener may add or drop listeners: each is called from a copy.
    const auto listeners = impl.step_listeners;
    for (const auto& [id, listener] : listeners) listener(step);
    // Those waiting for the confirmation read the clock as it now is.
    if (!std::exchange(impl.ever_confirmed, true)) confirming_->notify_all();
    return out;
}

bool Clock::confirmed() const noexcept { return impl_->ever_confirmed; }

Async<bool> Clock::until_confirmed(Duration limit) {
    if (impl_->ever_confirmed) co_return true;
    co_await confirming_->wait_for(limit);
    co_return impl_->ever_confirmed;
}

Clock::StepListener Clock::on_step(std::function<void(const Step&)> listener) {
    const std::uint64_t id = ++impl_->last_listener;
    impl_->step_listeners.emplace(id, std::move(listener));
    return StepListener(impl_, id);
}

Clock::StepListener::StepListener(StepListener&& other) noexcept
    : impl_(std::move(other.impl_)), id_(std::exchange(other.id_, 0)) {}

Clock::StepListener& Clock::StepListener::operator=(StepListener&& other) noexcept {
    if (this != &other) {
        reset();
        impl_ = std::move(other.impl_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Clock::StepListener::~StepListener() { reset(); }

void Clock::StepListener::reset() {
    if (auto impl = impl_.lock(); impl && id_ != 0) impl->step_listeners.erase(id_);
    impl_.reset();
    id_ = 0;
}

std::chrono::system_clock::time_point Clock::now() const {
    using namespace std::chrono;
    auto micros = static_cast<long long>(std::llround(time() * 1e6));
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

namespace {

// A virtual wait's place in the clock's queue, left however the waiting frame ends: woken,
// cancelled, or destroyed unresumed.
class QueuedSleeper {
public:
    QueuedSleeper(Clock::Impl& impl, Duration wait);
    ~QueuedSleeper();
    QueuedSleeper(const QueuedSleeper&) = delete;
    QueuedSleeper& operator=(const QueuedSleeper&) = delete;
    // Whether the clock reached the deadline (rather than the wait being cancelled).
    bool fired() const { return sleeper_.fired; }
    // Where the wait is parked, once it is.
    std::uint64_t* ticket() { return &sleeper_.ticket; }

private:
    Clock::Impl& impl_;
    Sleeper sleeper_;
    std::multimap<std::pair<double, std::uint64_t>, Sleeper*>::iterator pos_;
};

}  // namespace

Async<void> Clock::sleep(Duration delay) {
    const Duration wait = delay > Duration::zero() ? delay : Duration::zero();
    if (!impl_->virtual_mode) {
        asio::steady_timer timer(impl_->executor);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw Cancelled{};
        co_return;
    }
    auto impl = impl_;  // keeps the queue alive while this frame exists
    QueuedSleeper queued(*impl, wait);
    boost::system::error_code ec;
    try {
        co_await park(*impl->parking, impl->executor, queued.ticket(), asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        throw Cancelled{};
    }
    if (!queued.fired()) throw Cancelled{};
}

void Clock::set_wall_time(double epoch_seconds) {
    if (impl_->virtual_mode) impl_->wall_offset = epoch_seconds - impl_->mono;
}

void Clock::start_again() {
    if (!impl_->virtual_mode) return;
    Impl& impl = *impl_;
    impl.offset = impl.wall_offset;
    impl.confirmed = impl.mono;
    impl.ever_confirmed = false;
    impl.votes.clear();
}

bool Clock::next_deadline(double& out) const {
    if (impl_->sleepers.empty()) return false;
    out = impl_->sleepers.begin()->first.first;
    return true;
}

void Clock::advance_to(double target) {
    if (!impl_->virtual_mode) return;
    if (target > impl_->mono) impl_->mono = target;
    while (!impl_->sleepers.empty() && impl_->sleepers.begin()->first.first <= impl_->mono) {
        auto node = impl_->sleepers.extract(impl_->sleepers.begin());
        node.mapped()->fired = true;
        if (node.mapped()->ticket) impl_->parking->finish(node.mapped()->ticket, false);
    }
}

namespace {

QueuedSleeper::QueuedSleeper(Clock::Impl& impl, Duration wait) : impl_(impl) {
    pos_ = impl.sleepers.emplace(std::make_pair(impl.mono + wait.count(), impl.seq++), &sleeper_);
}

QueuedSleeper::~QueuedSleeper() {
    if (sleeper_.fired) return;
    impl_.sleepers.erase(pos_);
    // Left unresumed (its task destroyed while it waited): nothing of it stays parked.
    if (sleeper_.ticket) impl_.parking->finish(sleeper_.ticket, true);
}

}  // namespace

struct Wakeup::Waiter {
    asio::steady_timer* timer = nullptr;  // real time
    QueuedSleeper* queued = nullptr;      // virtual time
    Clock::Impl* impl = nullptr;
    bool woken = false;
};

Wakeup::Wakeup(Clock& clock) : clock_(clock.impl_), waiters_(std::make_shared<std::list<Waiter*>>()) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify_all() {
    std::list<Waiter*> waking;
    waking.swap(*waiters_);
    for (Waiter* waiter : waking) {
        waiter->woken = true;
        if (waiter->timer)
            waiter->timer->cancel();
        else if (waiter->queued && *waiter->queued->ticket())
            waiter->impl->parking->finish(*waiter->queued->ticket(), false);
    }
}

Async<bool> Wakeup::wait_for(Duration limit) {
    const Duration wait = limit > Duration::zero() ? limit : Duration::zero();
    auto impl = clock_;        // the clock's queue and this list outlive the frame, however it ends
    auto waiters = waiters_;
    Waiter me;
    me.impl = impl.get();
    waiters->push_back(&me);
    struct Leave {
        std::list<Waiter*>& list;
        std::list<Waiter*>::iterator pos;
        const Waiter& me;
        ~Leave() {
            if (!me.woken) list.erase(pos);  // a woken waiter was taken off by notify_all
        }
    } leave{*waiters, std::prev(waiters->end()), me};
    boost::system::error_code ec;
    bool timed_out = false;
    if (impl->virtual_mode) {
        QueuedSleeper queued(*impl, wait);
        me.queued = &queued;
        try {
            co_await park(*impl->parking, impl->executor, queued.ticket(), asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            throw Cancelled{};
        }
        me.queued = nullptr;
        timed_out = queued.fired();
    } else {
        asio::steady_timer timer(impl->executor);
        me.timer = &timer;
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        try {
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            throw Cancelled{};
        }
        timed_out = !ec;
    }
    if (me.woken) co_return true;
    if (timed_out) co_return false;
    throw Cancelled{};  // neither: the waiting task itself was cancelled
}

Clock::ExternalWork::ExternalWork(Clock& clock) : impl_(clock.impl_) { ++impl_->external; }
Clock::ExternalWork::~ExternalWork() { --impl_->external; }
int Clock::external_work() const noexcept { return impl_->external; }

}  // namespace host
