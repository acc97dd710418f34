#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/same_text.hpp"

namespace tarvex::v1 {

namespace {

constexpr std::array<std::string_view, 4> phase_names = {"electrical", "control", "events", "instrumentation"};

}  // namespace

double& MixedDomainStepResult::channel(const std::string& key) {
    if (const auto found = channel_values.find(key); found != channel_values.end()) {
        return found->second;
    }
    return new_channel(key);
}

double& MixedDomainStepResult::new_channel(const std::string& key) {
    if (spares.entries.empty()) {
        return channel_values.emplace(key, 0.0).first->second;
    }
    // The entry that held this channel last step, when there is one, already holds its name.
    std::vector<ChannelMap::node_type>& entries = spares.entries;
    const auto last = entries.end() - 1;
    auto spare = std::find_if(entries.begin(), last, [&](const auto& e) { return e.key() == key; });
    ChannelMap::node_type entry = std::move(*spare);
    if (spare != last) {
        *spare = std::move(*last);
    }
    entries.pop_back();
    entry.key() = key;
    entry.mapped() = 0.0;
    return channel_values.insert(std::move(entry)).position->second;
}

void MixedDomainStepResult::add_channel_if_absent(const std::string& key, double value) {
    if (!channel_values.contains(key)) {
        new_channel(key) = value;
    }
}

void MixedDomainStepResult::clear_for_reuse() {
    for (auto it = channel_values.begin(); it != channel_values.end();) {
        spares.entries.push_back(channel_values.extract(it++));
    }
}

std::vector<std::string> Circuit::mixed_domain_phase_order() { return {phase_names.begin(), phase_names.end()}; }

MixedDomainStepResult Circuit::execute_mixed_domain_step(const Vector& x, double sample_time) {
    // A step on its own, outside a run: the components' types may have been edited since the
    // last one. (Parsed lists stay until a run starts or the component is re-added, so that a
    // series of lone steps allocates nothing beyond its results.)
    virtual_bound.resolve(*this);
    MixedDomainStepResult result;
    execute_mixed_domain_step_into(result, x, sample_time);
    return result;
}

void Circuit::save_mixed_domain_memory(MixedDomainMemory& memory) {
    if (!virtual_bound.current_for(*this)) {
        virtual_bound.resolve(*this);
    }
    memory.save(*this, virtual_bound.generator_duties);
}

void Circuit::restore_mixed_domain_memory(MixedDomainMemory& memory) {
    // An entry a step added since is gone again, and so is the place a binding found it at.
    if (!memory.restore(*this, virtual_bound.generator_duties)) {
        virtual_bound.forget_state();
    }
}

void Circuit::observe_mixed_domain_step_into(MixedDomainStepResult& result, MixedDomainMemory& memory,
                                             const Vector& x, double sample_time) {
    save_mixed_domain_memory(memory);
    const double saved_time = time;
    const auto undo = [&] {
        observing_channels = false;
        time = saved_time;
        restore_mixed_domain_memory(memory);
    };
    observing_channels = true;
    // The drivers switch nothing while the step observes.
    switch_drivers_current = true;
    try {
        execute_mixed_domain_step_into(result, x, sample_time);
    } catch (...) {
        undo();
        throw;
    }
    undo();
}

void Circuit::execute_mixed_domain_step_into(MixedDomainStepResult& result, const Vector& x, double sample_time) {
    const bool drivers_current = std::exchange(switch_drivers_current, false);
    const bool inputs_current = std::exchange(mixed_domain_inputs_current, false);
    // Rejected before anything is written, so a bad call leaves the circuit as it was.
    check_state_length(x.size(), "State vector");
    const BusyScope busy = busy_scope();
    time = sample_time;
    if (!inputs_current) {
        refresh_numbering();
        // A result reused from step to step holds the order already: comparing costs less
        // than copying the names again.
        if (!std::equal(result.phase_order.begin(), result.phase_order.end(), phase_names.begin(),
                        phase_names.end(),
                        [](const std::string& kept, std::string_view name) { return same_text(kept, name); })) {
            result.phase_order.assign(phase_names.begin(), phase_names.end());
        }
        if (!virtual_bound.current_for(*this)) {
            virtual_bound.resolve(*this);
        }
        virtual_bound.resolve_targets(*this);
    }
    // Only control blocks and event devices keep entries in the state maps; the record is
    // checked in full whenever such a component is in the list.
    const bool keeps_state = virtual_bound.any_control_block || virtual_bound.any_event_device;
    // A state map that is not as the last step left it may have lost the entries the
    // bindings point at.
    if (keeps_state && !virtual_bound.state_maps.matches(*this)) {
        virtual_bound.forget_state();
        virtual_bound.state_maps.take(*this);
    }
    ChannelPlan& channels = virtual_bound.channels;
    if (!channels.begin(result, virtual_component_list)) {
        // Only a step written by name may change the result's buckets: a step through the
        // plan leaves its channels where and in the order they were.
        result.channel_values.reserve(2 * virtual_component_list.size());
    }
    try {
        if (virtual_bound.any_control_block) {
            run_control_phase(x, sample_time);
        }
        // Drivers and event devices act through switch states, so the network sees their
        // decisions from the next solve on.
        if (!drivers_current) {
            run_switch_driver_phase(sample_time);
        }
        if (virtual_bound.any_event_device) {
            run_event_phase(x, sample_time);
        }
        run_instrumentation_phase(x);
        if (virtual_bound.any_scope_or_modifier) {
            run_scope_and_electrical_phase(x);
        }
    } catch (...) {
        channels.abandon();
        throw;
    }
    channels.end();
    // A step only adds entries: with the sizes as they were, the record still holds.
    if (keeps_state && virtual_bound.state_maps.sizes_differ(*this)) {
        virtual_bound.state_maps.take(*this);
    }
}

}  // namespace tarvex::v1
