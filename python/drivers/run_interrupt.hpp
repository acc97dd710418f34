#pragma once

#include <chrono>
#include <optional>

#include <pybind11/pybind11.h>

namespace tarvex::v1 {

// A KeyboardInterrupt that reaches a run: raised by Ctrl-C's handler, which Python runs when
// the run polls for signals or inside any Python code the run calls, or raised by a callback
// itself. Every driver follows one rule with it: the first one is kept, the run stops at its
// next step as a cancelled run does, and the caller raises it once the run is over and the
// circuit released; a run that has not reached its next step one check interval later (a
// solve that would not end) is stopped where it is, by throwing it from a walk of the
// circuit. None is ever dropped: a Ctrl-C that Python has not handled yet when the run ends
// is raised then too. Other exceptions of the run's callbacks are each driver's to discard.
class RunInterrupt {
public:
    static constexpr std::chrono::milliseconds check_interval{20};
    static constexpr unsigned polls_per_clock_read = 16;

    // Made with the interpreter lock held, on the thread that runs the analysis.
    RunInterrupt();

    bool interrupted() const noexcept { return interrupt.has_value(); }

    // Lock held: keeps raised, and answers true, when it is a KeyboardInterrupt (and no
    // interrupt was kept before); false for any other exception.
    bool keep(pybind11::error_already_set& raised) noexcept;

    // Between steps: lets Python run its pending signal handlers, at most once per check
    // interval of wall time and reading the clock only every polls_per_clock_read polls, so
    // a step pays next to nothing for it. A run that released the lock (lock_held false)
    // takes it for the poll, briefly; an exception a handler raises is kept. Python runs
    // handlers on its main thread only, so elsewhere the poll never takes the lock. True
    // once an interrupt is kept.
    bool poll(bool lock_held) noexcept;

    // Inside a walk of the circuit: polls as poll does, and throws the kept interrupt once
    // it has waited a check interval for the run to stop on its own. The exception leaves
    // the run wherever it is.
    void stop_if_interrupted(bool lock_held);

    // Lock held: throws the kept exception, or the KeyboardInterrupt of a Ctrl-C whose
    // handler has not run yet (on the main thread), if there is one.
    void raise_if_interrupted();

private:
    // Throws the kept exception, which the run no longer holds.
    [[noreturn]] void throw_kept();

    bool signals_here = false;
    unsigned polls = 0;
    std::chrono::steady_clock::time_point next_check{};
    std::optional<pybind11::error_already_set> interrupt;
    std::optional<std::chrono::steady_clock::time_point> forced_stop;
};

}  // namespace tarvex::v1
