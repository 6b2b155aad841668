#include "host/socket_deadline.hpp"

#include <chrono>

namespace host {

RealIoGuard::RealIoGuard(Clock& clock, Duration grace) : timer_(clock.executor()) {
    if (!clock.is_virtual()) return;
    work_ = std::make_shared<std::optional<Clock::ExternalWork>>();
    work_->emplace(clock);
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        grace > Duration::zero() ? grace : Duration::zero()));
    // The handler may run after this guard is gone; it shares the slot, not the guard.
    timer_.async_wait([work = work_](boost::system::error_code ec) {
        if (!ec) work->reset();
    });
}

RealIoGuard::~RealIoGuard() {
    if (work_) work_->reset();
    timer_.cancel();
}

namespace detail {

Async<void> expire_after(Clock& clock, Duration limit, std::shared_ptr<AbortableIo> io) {
    try {
        co_await clock.sleep(limit);
    } catch (const Cancelled&) {
        if (!io->phase_done) io->abort();
        throw;
    }
    io->abort();
}

}  // namespace detail

}  // namespace host
