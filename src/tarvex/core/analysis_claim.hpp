#pragma once

#include <atomic>
#include <stdexcept>

#include "tarvex/core/messages.hpp"

namespace tarvex::v1 {

// Whether an analysis runs on an object. Atomic, because a second thread may try to start
// one while the first runs a callback. A copy starts free: no analysis runs on the copy.
class AnalysisFlag {
public:
    AnalysisFlag() = default;
    AnalysisFlag(const AnalysisFlag&) noexcept {}
    AnalysisFlag& operator=(const AnalysisFlag&) noexcept { return *this; }

    bool taken() const noexcept { return flag.load(std::memory_order_acquire); }

private:
    friend class AnalysisClaim;
    mutable std::atomic<bool> flag{false};
};

// Holds the flag for as long as it lives. Claims do not nest: a second claim, from another
// thread or from a callback of the running analysis, throws std::runtime_error, so that
// one analysis never starts inside another and overwrites its time, step and histories.
class AnalysisClaim {
public:
    explicit AnalysisClaim(const AnalysisFlag& flag) : flag(flag) {
        bool expected = false;
        if (!flag.flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            throw std::runtime_error(circuit_analysed_message());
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
