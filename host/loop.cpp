#include "host/loop.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>

namespace host {

namespace {

// The loop's logger, kept as a service of its io_context so that code holding no more than an
// executor (a detached task reporting an escaped error) finds it. Services are owned by their
// context and go with it.
class LoopLog : public asio::execution_context::service {
public:
    // Asio tells services apart by this type.
    using key_type = LoopLog;

    explicit LoopLog(asio::execution_context& context) : LoopLog(context, nullptr) {}
    LoopLog(asio::execution_context& context, std::shared_ptr<spdlog::logger> logger)
        : asio::execution_context::service(context),
          logger_(logger ? std::move(logger)
                         : std::make_shared<spdlog::logger>(kHostLogger,
                                                            std::make_shared<spdlog::sinks::stdout_color_sink_mt>())) {}

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

private:
    void shutdown() override {}
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

EventLoop::EventLoop(Mode mode, VirtualStart start, std::shared_ptr<spdlog::logger> logger)
    : clock_(mode == Mode::real ? Clock::make_real(ctx_.get_executor())
                                : Clock::make_virtual(ctx_.get_executor(), start)) {
    asio::make_service<LoopLog>(ctx_, std::move(logger));
}

std::shared_ptr<spdlog::logger> EventLoop::logger() {
    // The io_context overload of use_service wants a service id; the type tells this one apart.
    return asio::use_service<LoopLog>(static_cast<asio::execution_context&>(ctx_)).logger();
}

std::shared_ptr<spdlog::logger> loop_logger(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    return asio::use_service<LoopLog>(context).logger();
}

EventLoop::~EventLoop() = default;

std::size_t EventLoop::poll_once() {
    // A context that found no work stopped itself.
    if (ctx_.stopped()) ctx_.restart();
    return ctx_.poll();
}

void EventLoop::run_until_idle() {
    for (;;) {
        const std::size_t ran = poll_once();
        if (clock_->external_work() > 0 || !clock_->is_virtual()) {
            if (ran > 0) continue;
            // Real I/O is still on its way: wait for it briefly in real time.
            if (ctx_.stopped()) ctx_.restart();
            if (ctx_.run_one_for(std::chrono::milliseconds(20)) > 0) continue;
            if (clock_->external_work() > 0) continue;
        }
        // On virtual time nothing becomes ready but through a handler, and the poll ran those
        // the handlers it ran made ready: the loop is idle.
        return;
    }
}

void EventLoop::run_for(Duration span) {
    double end = clock_->monotonic() + span.count();
    run_until([] { return false; }, span);
    if (clock_->is_virtual()) clock_->advance_to(end);
    run_until_idle();
}

void EventLoop::run() {
    // Kept running while nothing is pending (between a socket's close and the next connection,
    // say): only stop() ends it.
    auto work = asio::make_work_guard(ctx_);
    if (ctx_.stopped()) ctx_.restart();
    if (!stop_requested_.exchange(false)) ctx_.run();
    stop_requested_ = false;
}

void EventLoop::stop() {
    stop_requested_ = true;
    ctx_.stop();
}

bool EventLoop::run_until(const std::function<bool()>& done, Duration limit) {
    double end = clock_->monotonic() + limit.count();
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
