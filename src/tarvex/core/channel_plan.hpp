#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// What a component's channel adds to the component's name.
enum class ChannelSuffix : unsigned char {
    None,
    Duty,
    Carrier,
    TripTimer,
    I2t,
    State,
    NoState,
    NcState,
    Trigger,
    CurrentEstimate,
    Coupling,
    Mutual,
    EffectiveInductance,
};

std::string_view channel_suffix_text(ChannelSuffix suffix);

// The channel writes of a mixed-domain step, in the order the step makes them, and where the
// kept result holds each. A step that makes the same writes as the last one into the same
// result writes through those places: it neither empties the result nor builds, hashes or
// compares a channel name. Any other step writes by name and plans anew; so does a step whose
// writes turn out to differ, which first empties the result and writes again what it had
// written, so the result always holds exactly this step's channels.
//
// The result is recognised by the plan's number, which it keeps in its spare entries (a copy
// starts without one, a moved-from result loses it), and by its channel count: a caller that
// empties the result, or adds or drops channels, is written by name again.
class ChannelPlan {
public:
    // True when the step goes through the plan.
    bool begin(MixedDomainStepResult& result, const std::vector<VirtualComponent>& components);
    void write(std::size_t component, ChannelSuffix suffix, double value) { add({component, suffix, false}, value); }
    // result.add_channel_if_absent under the component's own name.
    void write_if_absent(std::size_t component, double value) {
        add({component, ChannelSuffix::None, true}, value);
    }
    void end();
    // After a step that threw: the result holds what the step wrote before it threw, and the
    // next step plans anew.
    void abandon();
    // The components or their names may have changed: the next step plans anew.
    void forget() { valid = false; }

private:
    struct Write {
        std::size_t component = 0;
        ChannelSuffix suffix = ChannelSuffix::None;
        bool if_absent = false;
        bool operator==(const Write&) const = default;
    };
    struct Planned {
        Write write;
        double* value = nullptr;  // nullptr for a write_if_absent that found its channel
    };
    struct Written {
        Write write;
        double value = 0.0;
    };

    void add(const Write& write, double value);
    void write_by_name(const Write& write, double value);
    void write_again_by_name();

    MixedDomainStepResult* result = nullptr;
    const std::vector<VirtualComponent>* components = nullptr;
    std::vector<Planned> plan;
    std::vector<Written> written;  // this step's writes so far
    std::size_t next = 0;          // the planned write the step has reached
    bool through_plan = false;
    bool valid = false;
    std::uint64_t number = 0;
    std::size_t channels = 0;  // the result's channel count after the planned step
    std::string key;
};

}  // namespace tarvex::v1
