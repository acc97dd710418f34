#pragma once

#include <atomic>
#include <utility>

#include "drivers/run_interrupt.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_control.hpp"

namespace tarvex::v1 {

// The run control of an analysis run from Python: polled between steps, it stops the run
// once the run's interrupt holds a KeyboardInterrupt (Ctrl-C, which the poll lets Python
// handle, or one a callback raised) or once the caller's cancel flag is set, and leaves the
// circuit as any stopped run does; it never pauses. lock_held says whether the run keeps
// the interpreter lock; a run that released it has the lock taken for each signal poll.
class InterruptControl final : public tarvex::SimulationControl {
public:
    InterruptControl(RunInterrupt& interrupt, bool lock_held, const std::atomic<bool>* cancel = nullptr)
        : interrupt(interrupt), lock_held(lock_held), cancel(cancel) {}

    bool should_stop() override {
        return (cancel != nullptr && cancel->load(std::memory_order_acquire)) || interrupt.poll(lock_held);
    }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}

private:
    RunInterrupt& interrupt;
    bool lock_held;
    const std::atomic<bool>* cancel;
};

// A circuit held for a run from Python, before the run claims it (AnalysisReservation): from
// here on other threads are refused, and every walk of the circuit asks the run's
// interrupt (RunInterrupt::stop_if_interrupted), so that a Newton solve that would not end
// stops at a Ctrl-C too.
class InterruptibleHold {
public:
    InterruptibleHold(const Circuit& circuit, RunInterrupt& interrupt, bool lock_held)
        : interrupt(interrupt), lock_held(lock_held), reservation(circuit.analysis_flag(), {&stop, this}) {}
    InterruptibleHold(const InterruptibleHold&) = delete;
    InterruptibleHold& operator=(const InterruptibleHold&) = delete;

private:
    static void stop(void* hold) {
        auto* self = static_cast<InterruptibleHold*>(hold);
        self->interrupt.stop_if_interrupted(self->lock_held);
    }

    RunInterrupt& interrupt;
    bool lock_held;
    AnalysisReservation reservation;
};

// analysis(&control) on circuit for a run that keeps the interpreter lock throughout; the
// KeyboardInterrupt that stopped it, if one did, is raised once it has returned.
template <typename Analysis>
auto run_interruptible(const Circuit& circuit, Analysis&& analysis) {
    RunInterrupt interrupt;
    const InterruptibleHold hold(circuit, interrupt, true);
    InterruptControl control(interrupt, true);
    auto result = std::forward<Analysis>(analysis)(&control);
    interrupt.raise_if_interrupted();
    return result;
}

}  // namespace tarvex::v1
