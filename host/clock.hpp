// One clock service for the whole process: loop-monotonic time, wall-clock time, sleeps and
// time-outs. The virtual form moves time only when the loop has nothing ready to run, so an
// hourly loop or a 30-second reply window runs in microseconds and always the same way.
#pragma once
#include "host/async.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace host {

class Wakeup;

// A span of time on the host clock: sleeps, time-outs, loop intervals. Seconds held as a double,
// so any std::chrono duration converts without a cast (250ms, 30s, std::chrono::hours{1}) and a
// fractional wait Discord names (retry_after 0.337) is kept exactly as given; a bare number does
// not convert, so no call can leave its unit unsaid.
using Duration = std::chrono::duration<double>;

// The longest wait the host takes from a number Discord sent (Retry-After,
// X-RateLimit-Reset-After, a body's retry_after): whatever an answer says, the bot is never put
// to sleep for longer, nor for ever.
inline constexpr Duration kLongestNamedWait = std::chrono::hours{1};

// A wait in seconds read from an answer, as the host may sleep it: never negative (NaN reads as
// no wait), never longer than `longest` (infinity included). Every such number passes here before
// it becomes a Duration: a timer given infinity or NaN is undefined behaviour.
inline Duration bounded_wait(double seconds, Duration longest = kLongestNamedWait) {
    if (!(seconds > 0)) return Duration::zero();
    return seconds < longest.count() ? Duration(seconds) : longest;
}

// Where virtual time begins.
struct VirtualStart {
    double monotonic = 1'000'000.0;       // far from zero, as on a machine that has been up a while
    double wall_epoch = 1'767'268'800.0;  // 2026-01-01T12:00:00Z
};

class Clock {
public:
    struct Impl;

    static std::unique_ptr<Clock> make_real(Executor executor);
    static std::unique_ptr<Clock> make_virtual(Executor executor, VirtualStart start = {});

    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    bool is_virtual() const noexcept;
    Executor executor() const;

    // Readings, in seconds: kept as numbers because they are stored and compared as data (journal
    // entries, rate-limit windows, action histories, files).
    // Seconds on the loop's monotonic clock.
    double monotonic() const;
    // Wall-clock seconds since the Unix epoch, as Discord's clock reads them: the loop's monotonic
    // clock carried from the moment the machine's clock was read at the start, and moved only when
    // several of Discord's answers agree that it is off (keep_to). A step of the machine's clock
    // (an NTP step, a manual change) moves nothing until Discord's answers confirm it, so every
    // moment the bot keeps and compares is on Discord's time, the audit log's included, and one
    // answer dated wrong cannot move it.
    double time() const;
    std::chrono::system_clock::time_point now() const;
    // The machine's own wall clock, uncorrected (what a server process on it reads).
    double machine_time() const;

    // What one of Discord's answers said of the clock.
    struct Reading {
        double off = 0;       // the answer's time less the clock's, seconds
        bool agrees = true;   // within the precision it was given to
        // Answers in a row (this one included) that put Discord's clock at the same other time;
        // 0 when this one agrees.
        int agreeing = 0;
        bool stepped = false;  // the clock moved to the time they agree on
    };
    // A move of the clock to the time Discord's answers agree on.
    struct Step {
        double by = 0;  // seconds, positive forwards
        // The last moment (on the clock as it now reads) at which an answer showed it right, or
        // it was started: the moments it gave from then until the step may be off by `by`.
        double since = 0;
        int answers = 0;  // how many agreed
    };
    // How many answers in a row must agree on another time before the clock moves to it.
    static constexpr int kAgreeingAnswers = 3;
    // Discord's clock reads `discord_time` (wall seconds) at this moment, to within `precision`.
    // An answer that differs by more is one vote: the clock steps to the time only once
    // kAgreeingAnswers answers in a row agree on it (to within `precision`), and an answer that
    // agrees with the clock as it is sets the votes aside.
    Reading keep_to(double discord_time, double precision);
    // Told of every step, on the loop, as it is made; must not wait. Kept while the returned
    // handle lives.
    class StepListener;
    [[nodiscard]] StepListener on_step(std::function<void(const Step&)> listener);
    // Whether Discord's answers have confirmed the clock since it was started: one agreed with it,
    // or several agreed on another time and it stepped to theirs. Until then time() is the
    // machine's clock as it read at the start, which may be off by any amount (a board that
    // restores the time it saved last, a hardware clock kept in local time, a virtual machine
    // restored from a snapshot): what is judged by age waits for it.
    bool confirmed() const noexcept;
    // Waits until confirmed() or until `limit` has passed: confirmed() then. Throws Cancelled when
    // the waiting task is cancelled.
    Async<bool> until_confirmed(Duration limit);

    // Waits `delay` (zero or less still yields once). Throws Cancelled when the waiting task is
    // cancelled.
    Async<void> sleep(Duration delay);

    // --- virtual time control (no effect on a real clock) ---
    // Steps the machine's wall clock alone, as an NTP correction or a manual change would: time()
    // follows once Discord's answers confirm it.
    void set_wall_time(double epoch_seconds);
    // As a process started anew on this machine finds the clock: time() reads the machine's wall
    // clock again, and nothing of Discord's answers is known (not confirmed, no votes).
    void start_again();
    // Earliest pending deadline, as a monotonic() reading, if any sleep is pending.
    bool next_deadline(double& out) const;
    // Moves monotonic and wall time to the monotonic() reading `target` (never backwards) and
    // wakes every sleep due by then.
    void advance_to(double target);

    // Real I/O in flight (a socket round trip) that virtual time must not run ahead of.
    class ExternalWork {
    public:
        explicit ExternalWork(Clock& clock);
        ~ExternalWork();
        ExternalWork(const ExternalWork&) = delete;
        ExternalWork& operator=(const ExternalWork&) = delete;

    private:
        // Shared with the clock, so a guard in a frame destroyed after the clock stays valid.
        std::shared_ptr<Impl> impl_;
    };
    int external_work() const noexcept;

private:
    friend class Wakeup;
    explicit Clock(std::shared_ptr<Impl> impl);
    // Shared with pending sleeps, whose frames may be destroyed after the clock.
    std::shared_ptr<Impl> impl_;
    // Wakes the waits for the clock's confirmation.
    std::unique_ptr<Wakeup> confirming_;
};

// Keeps a step listener registered while it lives; the clock may go first.
class Clock::StepListener {
public:
    StepListener() = default;
    StepListener(std::weak_ptr<Impl> impl, std::uint64_t id) : impl_(std::move(impl)), id_(id) {}
    StepListener(StepListener&& other) noexcept;
    StepListener& operator=(StepListener&& other) noexcept;
    ~StepListener();

private:
    void reset();
    std::weak_ptr<Impl> impl_;
    std::uint64_t id_ = 0;
};

// Wakes every task waiting on it at once; each wait is also bounded by a time on the clock. How a
// wait ended comes back as a value: waiters that are woken or reach their limit many times a
// second would pay more for an exception at each ending than for the wait itself.
class Wakeup {
public:
    explicit Wakeup(Clock& clock);
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Ends every wait in progress (each reports that it was woken); a wait begun later waits afresh.
    void notify_all();
    // Waits until notify_all() or until `limit` has passed: true when woken. Throws Cancelled
    // when the waiting task is cancelled.
    Async<bool> wait_for(Duration limit);

    struct Waiter;

private:
    std::shared_ptr<Clock::Impl> clock_;
    // Shared with the waits, whose frames may be destroyed after this.
    std::shared_ptr<std::list<Waiter*>> waiters_;
};

}  // namespace host
