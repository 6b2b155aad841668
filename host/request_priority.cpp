#include "host/request_priority.hpp"

#include <boost/asio/io_context.hpp>

namespace host {

namespace {
// The loop's own executor, marked: what almost every mark wraps.
using Marked = detail::PrioritizedExecutor<asio::io_context::executor_type>;
// Any other executor, marked.
using MarkedAny = detail::PrioritizedExecutor<Executor>;
}  // namespace

Priority priority_of(const Executor& executor) {
    if (const auto* marked = executor.target<Marked>()) return marked->priority();
    if (const auto* marked = executor.target<MarkedAny>()) return marked->priority();
    return Priority::normal;
}

Executor detail::prioritized(const Executor& executor, Priority priority) {
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) return Marked(*loop, priority);
    if (const auto* marked = executor.target<Marked>()) return Marked(marked->inner(), priority);
    if (const auto* marked = executor.target<MarkedAny>()) return MarkedAny(marked->inner(), priority);
    return MarkedAny(executor, priority);
}

}  // namespace host
