#pragma once

#include <chrono>
#include <optional>

#include <pybind11/pybind11.h>

#include "tarvex/simulation/simulation_control.hpp"

namespace tarvex::v1 {

// The run control of an analysis that keeps the interpreter lock for its whole length, so
// that Ctrl-C still reaches it. Polled between steps, it lets Python run its pending signal
// handlers, at most once per check interval of wall time, and reads the clock only every
// polls_per_clock_read polls, so a step pays next to nothing for it; when a handler raises
// (KeyboardInterrupt from the default SIGINT handler), it keeps that exception and asks the
// run to stop, which leaves the circuit as any stopped run does. After the run,
// raise_if_interrupted() raises the exception in the caller.
//
// Only for a run on the thread that holds the interpreter lock; Python handles signals on
// its main thread only, elsewhere the control never stops a run.
class InterruptControl final : public tarvex::SimulationControl {
public:
    static constexpr std::chrono::milliseconds check_interval{20};
    static constexpr unsigned polls_per_clock_read = 16;

    bool should_stop() override;
    bool is_paused() override { return false; }
    void wait_while_paused() override {}

    // Throws the exception that a signal handler raised during the run, if one did.
    void raise_if_interrupted();

private:
    unsigned polls = 0;
    std::chrono::steady_clock::time_point next_check{};
    std::optional<pybind11::error_already_set> interrupt;
};

}  // namespace tarvex::v1
