#include "host/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include <cmath>
#include <map>

namespace host {

namespace {
struct Sleeper {
    asio::steady_timer* timer = nullptr;
    bool fired = false;
};
}  // namespace

struct Clock::Impl {
    Executor executor;
    bool virtual_mode = false;
    // virtual state
    double mono = 0;
    double wall_offset = 0;  // wall = mono + wall_offset
    std::uint64_t seq = 0;
    std::multimap<std::pair<double, std::uint64_t>, Sleeper*> sleepers;
    int external = 0;
    // real state
    std::chrono::steady_clock::time_point real_base;
};

Clock::Clock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clock::~Clock() = default;

std::unique_ptr<Clock> Clock::make_real(Executor executor) {
    auto impl = std::make_shared<Impl>();
    impl->executor = std::move(executor);
    return std::unique_ptr<Clock>(new Clock(std::move(impl)));
}

std::unique_ptr<Clock> Clock::make_virtual(Executor executor, VirtualStart start) {
    auto impl = std::make_shared<Impl>();
    impl->executor = std::move(executor);
    impl->virtual_mode = true;
    impl->mono = start.monotonic;
    impl->wall_offset = start.wall_epoch - start.monotonic;
    return std::unique_ptr<Clock>(new Clock(std::move(impl)));
}

bool Clock::is_virtual() const noexcept { return impl_->virtual_mode; }
Executor Clock::executor() const { return impl_->executor; }

double Clock::monotonic() const {
    if (impl_->virtual_mode) return impl_->mono;
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Clock::time() const {
    if (impl_->virtual_mode) return impl_->mono + impl_->wall_offset;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point Clock::now() const {
    using namespace std::chrono;
    if (!impl_->virtual_mode) return system_clock::now();
    auto micros = static_cast<long long>(std::llround(time() * 1e6));
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

namespace {

// A virtual wait's place in the clock's queue, left however the waiting frame ends: woken,
// cancelled, or destroyed unresumed.
class QueuedSleeper {
public:
    QueuedSleeper(Clock::Impl& impl, asio::steady_timer& timer, Duration wait);
    ~QueuedSleeper();
    QueuedSleeper(const QueuedSleeper&) = delete;
    QueuedSleeper& operator=(const QueuedSleeper&) = delete;
    // Whether the clock reached the deadline (rather than the wait being cancelled).
    bool fired() const { return sleeper_.fired; }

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
    asio::steady_timer timer(impl->executor, asio::steady_timer::time_point::max());
    QueuedSleeper queued(*impl, timer, wait);
    boost::system::error_code ec;
    try {
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        throw Cancelled{};
    }
    if (!queued.fired()) throw Cancelled{};
}

void Clock::set_wall_time(double epoch_seconds) {
    if (impl_->virtual_mode) impl_->wall_offset = epoch_seconds - impl_->mono;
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
        node.mapped()->timer->cancel();
    }
}

namespace {

QueuedSleeper::QueuedSleeper(Clock::Impl& impl, asio::steady_timer& timer, Duration wait) : impl_(impl) {
    sleeper_.timer = &timer;
    pos_ = impl.sleepers.emplace(std::make_pair(impl.mono + wait.count(), impl.seq++), &sleeper_);
}

QueuedSleeper::~QueuedSleeper() {
    if (!sleeper_.fired) impl_.sleepers.erase(pos_);
}

}  // namespace

struct Wakeup::Waiter {
    asio::steady_timer* timer = nullptr;
    bool woken = false;
};

Wakeup::Wakeup(Clock& clock) : clock_(clock.impl_), waiters_(std::make_shared<std::list<Waiter*>>()) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify_all() {
    std::list<Waiter*> waking;
    waking.swap(*waiters_);
    for (Waiter* waiter : waking) {
        waiter->woken = true;
        waiter->timer->cancel();
    }
}

Async<bool> Wakeup::wait_for(Duration limit) {
    const Duration wait = limit > Duration::zero() ? limit : Duration::zero();
    auto impl = clock_;        // the clock's queue and this list outlive the frame, however it ends
    auto waiters = waiters_;
    asio::steady_timer timer(impl->executor, asio::steady_timer::time_point::max());
    Waiter me{&timer};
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
        QueuedSleeper queued(*impl, timer, wait);
        try {
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            throw Cancelled{};
        }
        timed_out = queued.fired();
    } else {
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
