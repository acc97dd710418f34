#pragma once

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tarvex/core/messages.hpp"

namespace tarvex::v1 {

class AnalysisClaim;
class AnalysisReservation;
class BusyScope;

// What every walk of a reserved object asks first, for a caller that lets its user stop a
// long analysis (Ctrl-C): check(context) throws to stop the analysis there, wherever it is,
// inside a Newton solve of any length included. Called on the holding thread only.
struct InterruptionCheck {
    void (*check)(void* context) = nullptr;
    void* context = nullptr;
};

// Who holds an object, and the one rule every entry point asks of it, from every thread. A
// thread holds it while it runs an analysis on it (an AnalysisClaim: a DC point, a transient,
// a periodic steady state, a driver's run), while it walks it (a BusyScope: an assembly, a
// step, a solve) and while it has reserved it for the analysis it is about to start (an
// AnalysisReservation). While it is held:
// - every other thread is refused every use (refuse_other_threads, and the two below):
//   "Circuit is in use by a running transient";
// - on the holding thread, whose code includes the analysis's own callbacks, a change of
//   what the analysis or the walk reads is refused (refuse_change: "Circuit is busy: ..."),
//   and so is another analysis (refuse_claim: "Circuit is being analysed: ...", or "Circuit
//   is busy: ..." inside a walk). Reading stays allowed, and so do the parameter changes of
//   a control loop (a duty, a duty callback, a switch state).
// Atomic, because other threads ask while the holder runs; only the holding thread writes
// the counts. A copy starts free: nothing holds the copy.
class AnalysisFlag {
public:
    AnalysisFlag() = default;
    AnalysisFlag(const AnalysisFlag&) noexcept {}
    AnalysisFlag& operator=(const AnalysisFlag&) noexcept { return *this; }

    // An analysis runs, or something walks the object.
    bool taken() const noexcept { return claimed.load(std::memory_order_acquire); }
    bool walked() const noexcept { return walks.load(std::memory_order_acquire) != 0; }

    void refuse_other_threads() const {
        const std::thread::id current = holder.load(std::memory_order_acquire);
        if (current != std::thread::id{} && current != std::this_thread::get_id()) {
            throw std::runtime_error(circuit_in_use_message());
        }
    }

    void refuse_change() const {
        refuse_other_threads();
        if (holder.load(std::memory_order_relaxed) != std::thread::id{}) {
            throw std::runtime_error(circuit_busy_message());
        }
    }

    // What a claim taken now would throw, without taking it.
    void refuse_claim() const {
        refuse_other_threads();
        if (taken()) {
            throw std::runtime_error(circuit_analysed_message());
        }
        if (walked()) {
            throw std::runtime_error(circuit_busy_message());
        }
    }

private:
    friend class AnalysisClaim;
    friend class AnalysisReservation;
    friend class BusyScope;

    // Makes this thread the holder; false when it held the object already. Another holder
    // is refused.
    bool enter() const {
        const std::thread::id self = std::this_thread::get_id();
        if (holder.load(std::memory_order_relaxed) == self) {
            return false;
        }
        std::thread::id expected{};
        if (holder.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
        if (expected != self) {
            throw std::runtime_error(circuit_in_use_message());
        }
        return false;
    }

    // Called by the holder when one of its holds ends: the last one lets the object go,
    // publishing what the holder wrote to the thread that takes it next.
    void leave_if_idle() const noexcept {
        if (!taken() && !walked() && !reserved.load(std::memory_order_relaxed)) {
            holder.store(std::thread::id{}, std::memory_order_release);
        }
    }

    mutable std::atomic<std::thread::id> holder{};
    mutable std::atomic<bool> claimed{false};
    mutable std::atomic<int> walks{0};
    mutable std::atomic<bool> reserved{false};
    // Only the holding thread reads or writes it.
    mutable InterruptionCheck interruption;
};

// Holds the flag for an analysis for as long as it lives. Claims do not nest, and none
// starts inside a walk: a second claim, from another thread or from a callback of the
// running analysis or walk, throws std::runtime_error, so that one analysis never starts
// inside another and overwrites its time, step and histories. A claim taken on the thread
// that reserved the object becomes the analysis the reservation was for.
class AnalysisClaim {
public:
    explicit AnalysisClaim(const AnalysisFlag& flag) : flag(flag) {
        if (!flag.enter()) {
            flag.refuse_claim();
        }
        flag.claimed.store(true, std::memory_order_release);
    }
    ~AnalysisClaim() {
        flag.claimed.store(false, std::memory_order_release);
        flag.leave_if_idle();
    }
    AnalysisClaim(const AnalysisClaim&) = delete;
    AnalysisClaim& operator=(const AnalysisClaim&) = delete;

    bool holds(const AnalysisFlag& other) const noexcept { return &flag == &other; }

private:
    const AnalysisFlag& flag;
};

// Holds the flag against other threads, from before the calling thread lets them run (a
// driver that releases a global lock) until the analysis it starts then has claimed the
// object and ended: that claim, taken on this thread, is allowed. Refused where a claim
// would be. With an interruption check, every walk meanwhile asks it first.
class AnalysisReservation {
public:
    explicit AnalysisReservation(const AnalysisFlag& flag, InterruptionCheck interruption = {}) : flag(flag) {
        if (!flag.enter()) {
            flag.refuse_claim();
            if (flag.reserved.load(std::memory_order_relaxed)) {
                throw std::runtime_error(circuit_analysed_message());
            }
        }
        flag.reserved.store(true, std::memory_order_relaxed);
        flag.interruption = interruption;
    }
    ~AnalysisReservation() {
        flag.interruption = {};
        flag.reserved.store(false, std::memory_order_relaxed);
        flag.leave_if_idle();
    }
    AnalysisReservation(const AnalysisReservation&) = delete;
    AnalysisReservation& operator=(const AnalysisReservation&) = delete;

private:
    const AnalysisFlag& flag;
};

}  // namespace tarvex::v1
