// The CPU time the calling thread has spent, for benchmarks that charge a loop's thread alone.
#pragma once
#include <ctime>

namespace bench_support {

inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace bench_support
