/*
 * Reads the mark off an executor and makes executors that carry a changed one. target<T>() finds
 * only the exact type held, so the two marked forms are each tried, and an executor matching
 * neither counts as unmarked.
 */
#include "host/request_priority.hpp"

#include <boost/asio/io_context.hpp>

namespace host {

namespace {
// The loop's own executor, marked: what almost every mark wraps.
using Marked = detail::MarkedExecutor<asio::io_context::executor_type>;
// Any other executor, marked.
using MarkedAny = detail::MarkedExecutor<Executor>;
}  // namespace

RequestMark mark_of(const Executor& executor) {
    if (const auto* marked = executor.target<Marked>()) return marked->mark();
    if (const auto* marked = executor.target<MarkedAny>()) return marked->mark();
    return RequestMark{};
}

Priority priority_of(const Executor& executor) { return mark_of(executor).priority; }

std::shared_ptr<WaitAside> wait_aside_of(const Executor& executor) { return mark_of(executor).aside; }

// Starts from the mark already there, so what is not given is kept. A marked executor is unwrapped
// to its inner one before it is marked again, so nested calls do not pile up wrappers.
Executor detail::remarked_executor(const Executor& executor, std::optional<Priority> priority,
                                   std::shared_ptr<WaitAside> aside) {
    RequestMark mark = mark_of(executor);
    if (priority) mark.priority = *priority;
    if (aside) mark.aside = std::move(aside);
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) return Marked(*loop, std::move(mark));
    if (const auto* marked = executor.target<Marked>()) return Marked(marked->inner(), std::move(mark));
    if (const auto* marked = executor.target<MarkedAny>()) return MarkedAny(marked->inner(), std::move(mark));
    return MarkedAny(executor, std::move(mark));
}

}  // namespace host
