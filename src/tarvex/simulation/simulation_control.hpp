#pragma once

namespace tarvex {

// How a caller steers a running transient: the loop polls should_stop once per step and,
// while is_paused holds and no stop is asked for, calls wait_while_paused, which blocks or
// sleeps for a while. An implementation stopped from another thread must make should_stop
// safe to call concurrently with the run.
class SimulationControl {
public:
    virtual ~SimulationControl() = default;
    virtual bool should_stop() = 0;
    virtual bool is_paused() = 0;
    virtual void wait_while_paused() = 0;
};

}  // namespace tarvex
