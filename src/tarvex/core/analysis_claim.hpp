#pragma once

#include <atomic>
#include <stdexcept>

#include "tarvex/core/busy_scope.hpp"
#include "tarvex/core/messages.hpp"

namespace tarvex::v1 {

// Who holds an object: an analysis (a DC point, a transient, a periodic steady state, a
// driver's run) for its whole length, and the assemblies, steps and solves walking it right
// now (busy_scope.hpp). Atomic, because a second thread may ask while the first runs a
// callback. A copy starts free: nothing holds the copy.
class AnalysisFlag {
public:
    AnalysisFlag() = default;
    AnalysisFlag(const AnalysisFlag&) noexcept {}
    AnalysisFlag& operator=(const AnalysisFlag&) noexcept { return *this; }

    bool taken() const noexcept { return flag.load(std::memory_order_acquire); }
    const BusyCount& walks() const noexcept { return walking; }
    bool held() const noexcept { return taken() || walking.busy(); }

    // The rule for a caller's change to what an analysis or a walk reads (structure, time,
    // timestep, histories, bindings, mixed-domain state): refused while anything holds the
    // object, from any thread and from the holder's own callbacks.
    void refuse_change() const {
        if (held()) {
            throw std::runtime_error(circuit_busy_message());
        }
    }

    // What a claim taken now would throw, without taking it.
    void refuse_claim() const {
        if (taken()) {
            throw std::runtime_error(circuit_analysed_message());
        }
        if (walking.busy()) {
            throw std::runtime_error(circuit_busy_message());
        }
    }

private:
    friend class AnalysisClaim;
    mutable std::atomic<bool> flag{false};
    BusyCount walking;
};

// Holds the flag for as long as it lives. Claims do not nest, and none starts inside a walk:
// a second claim, from another thread or from a callback of the running analysis or walk,
// throws std::runtime_error, so that one analysis never starts inside another and
// overwrites its time, step and histories.
class AnalysisClaim {
public:
    explicit AnalysisClaim(const AnalysisFlag& flag) : flag(flag) {
        bool expected = false;
        if (!flag.flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            throw std::runtime_error(circuit_analysed_message());
        }
        if (flag.walking.busy()) {
            flag.flag.store(false, std::memory_order_release);
            throw std::runtime_error(circuit_busy_message());
        }
    }
    ~AnalysisClaim() { flag.flag.store(false, std::memory_order_release); }
    AnalysisClaim(const AnalysisClaim&) = delete;
    AnalysisClaim& operator=(const AnalysisClaim&) = delete;

    bool holds(const AnalysisFlag& other) const noexcept { return &flag == &other; }

private:
    const AnalysisFlag& flag;
};

}  // namespace tarvex::v1
