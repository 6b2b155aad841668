#include "host/loop.hpp"

#include <chrono>

namespace host {

EventLoop::EventLoop(Mode mode, VirtualStart start)
    : clock_(mode == Mode::real ? Clock::make_real(ctx_.get_executor())
                                : Clock::make_virtual(ctx_.get_executor(), start)) {}

EventLoop::~EventLoop() = default;

std::size_t EventLoop::poll_once() {
    if (ctx_.stopped()) ctx_.restart();
    return ctx_.poll();
}

void EventLoop::run_until_idle() {
    for (;;) {
        if (poll_once() > 0) continue;
        if (clock_->external_work() > 0 || !clock_->is_virtual()) {
            // Real I/O is still on its way: wait for it briefly in real time.
            if (ctx_.stopped()) ctx_.restart();
            if (ctx_.run_one_for(std::chrono::milliseconds(20)) > 0) continue;
            if (clock_->external_work() > 0) continue;
        }
        return;
    }
}

void EventLoop::run_for(double seconds) {
    double end = clock_->monotonic() + seconds;
    run_until([] { return false; }, seconds);
    if (clock_->is_virtual()) clock_->advance_to(end);
    run_until_idle();
}

bool EventLoop::run_until(const std::function<bool()>& done, double limit) {
    double end = clock_->monotonic() + limit;
    for (;;) {
        run_until_idle();
        if (done()) return true;
        if (!clock_->is_virtual()) {
            if (clock_->monotonic() >= end) return false;
            if (ctx_.stopped()) ctx_.restart();
            ctx_.run_one_for(std::chrono::milliseconds(10));
            continue;
        }
        double next = 0;
        if (!clock_->next_deadline(next) || next > end) return done();
        clock_->advance_to(next);
    }
}

}  // namespace host
