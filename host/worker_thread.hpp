// A thread of its own for blocking work (a file written and flushed to disk) that must not hold
// up the event loop. Jobs run there one at a time, in the order they were given; the task that
// awaits a job resumes on the loop with its result or its error. While a job is out, the clock
// counts it as real work in flight, so virtual time does not run ahead of it.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>

namespace host {

class WorkerThread {
public:
    // `clock`, when given, is told of each job in flight.
    explicit WorkerThread(Clock* clock) : clock_(clock) {}
    // Jobs already given finish first.
    ~WorkerThread() { pool_.join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `job` on the worker thread. `job` must own what it touches or touch only what
    // outlives the wait (and nothing the loop changes meanwhile).
    template <class Job>
    Async<std::invoke_result_t<Job&>> run(Job job) {
        using R = std::invoke_result_t<Job&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        std::optional<Clock::ExternalWork> in_flight;
        if (clock_) in_flight.emplace(*clock_);
        auto loop = co_await asio::this_coro::executor;
        auto start = [this, &job, loop](auto handler) {
            // The loop keeps running (it has work) until the answer is back on it.
            auto busy = asio::prefer(loop, asio::execution::outstanding_work.tracked);
            asio::post(pool_, [job = std::move(job), handler = std::move(handler), busy]() mutable {
                std::exception_ptr error;
                Value value{};
                try {
                    // What the job owns goes with it here, before the answer is posted: the loop
                    // neither frees it nor, at the thread's end, waits for it to be freed.
                    Job owned = std::move(job);
                    if constexpr (std::is_void_v<R>)
                        owned();
                    else
                        value = owned();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(busy, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        };
        Value value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
            start, asio::use_awaitable);
        if constexpr (!std::is_void_v<R>) co_return std::move(value);
    }

    // Blocks the caller until every job given so far has run. Not for the loop's ordinary work:
    // for a final, blocking save.
    void wait_idle() {
        std::promise<void> done;
        asio::post(pool_, [&done] { done.set_value(); });
        done.get_future().wait();
    }

private:
    Clock* clock_;
    asio::thread_pool pool_{1};
};

}  // namespace host
