#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::v1 {

class Circuit;

// Where one virtual component's remembered values live in the circuit's name-keyed state
// maps (control_values, discrete_states, delay_buffers, the parsed-list caches): an entry
// is found by name at its first use after the bindings resolve and reached through the
// pointer from then on, so a step hashes no name. The maps stay the record that callers
// read and that components of one name share. Entries of an unordered map keep their place
// while others come and go; only losing an entry frees one, which the step notices by the
// maps' record (StateMapRecord) and answers by finding every entry again.
struct VirtualState {
    double* output = nullptr;          // control_values[name]
    double* previous_input = nullptr;  // control_previous_inputs[name]
    double* last_update = nullptr;     // control_last_update_times[name], once it exists
    // control_last_update_times[name + ".sample_origin"], once it exists: a sampled block's
    // first instant, from which its clock counts its periods (SampleClock).
    double* sample_origin = nullptr;
    bool* discrete = nullptr;          // discrete_states[name], once it exists
    double* integral = nullptr;        // control_values[name + ".integral"]
    double* previous_error = nullptr;  // control_previous_inputs[name + ".prev_error"]
    double* held_value = nullptr;      // control_values[name + ".held_value"]
    double* held_time = nullptr;       // control_values[name + ".held_time"], once it exists
    double* trip_timer = nullptr;      // control_values[name + ".trip_timer"]
    double* i2t = nullptr;             // control_values[name + ".i2t"]
    // A PWM generator's duty channel in control_values, once it exists; while it does not,
    // the size of control_values at the last search, which only a new entry can change.
    const double* duty_source = nullptr;
    std::size_t duty_source_missing_at = std::numeric_limits<std::size_t>::max();
    std::deque<std::pair<double, double>>* delay_buffer = nullptr;
    std::deque<double>* transfer_input = nullptr;
    std::deque<double>* transfer_output = nullptr;
    const std::vector<std::pair<double, double>>* lookup_points = nullptr;
    const std::vector<double>* numerator = nullptr;
    const std::vector<double>* denominator = nullptr;
};

// A sampled block's clock origin (last_update set): its kept first instant, or, for a state
// kept without one, its last sample.
inline double sample_origin(const VirtualState& s) {
    return s.sample_origin != nullptr ? *s.sample_origin : *s.last_update;
}

// What the circuit's state maps held when a step last looked: for each map, in the map's
// own order, where each entry's value lives and under which key. A caller may erase an
// entry and insert another between two steps, leaving the size as it was and perhaps the
// freed node in the new entry's place; while every map still lists the same places under
// the same keys, each pointer the bindings hold still reaches the entry of its own key.
// Checking walks the entries and compares keys, but hashes none.
class StateMapRecord {
public:
    // True when every map lists what the record took, in the same order.
    bool matches(const Circuit& circuit) const;
    // True when a map gained or lost entries since the record was taken.
    bool sizes_differ(const Circuit& circuit) const;
    // Reuses the record's storage: once warmed up, taking it again allocates nothing.
    void take(const Circuit& circuit);

private:
    struct Entries {
        std::vector<const void*> places;
        std::vector<std::string> keys;
    };
    std::array<Entries, 9> maps;
    bool taken = false;
};

}  // namespace tarvex::v1
