#pragma once

#include <cstddef>
#include <optional>

#include "tarvex/core/devices.hpp"
#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/source_params.hpp"
#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

class Circuit;

namespace mixed_domain {
enum class VirtualKind : unsigned char;
}

// Every source whose edges (or sample instants) end steps answers for itself when asked for
// the earliest of them in an EdgeSearch: PWM and pulse sources among the devices, the
// pwm_generators and the sampled blocks (PI and PID controllers at the control sample
// period, sample_holds) among the virtual components. The event scheduler only gathers
// them and takes the earliest answer.

// What a source's search leaves for the next one: a span in which the source has no edge
// while it holds the numbers kept with it, so that a search lying inside the span is
// answered without looking. Most steps of a switching run lie between edges. Only a PWM
// source without a duty callback learns one; the other sources look every time.
struct EdgeMemo {
    bool valid = false;
    double from = 0.0;
    double until = 0.0;
    PWMParams numbers;
};

// A PWM source's period starts, the end of its rise ramp and, at a fixed duty, its turn-off
// and the end of its fall ramp; with a duty callback the turn-off lies where the duty read
// at that instant places it (PWMVoltageSource::duty_edge), the fall ramp's end after it.
double next_edge(const PWMVoltageSource& source, const EdgeSearch& search, EdgeMemo& memo);
// A pulse source's delay and the ends of its rise, width and fall, once or every period.
double next_edge(const PulseVoltageSource& source, const EdgeSearch& search);

// The same for any device, by a table in DeviceVariant order: EdgeSearch::none for the
// kinds without edges, which has_edges tells apart.
bool has_edges(const DeviceVariant& device);
double device_next_edge(const DeviceVariant& device, const EdgeSearch& search, EdgeMemo& memo);

// The kind by which a virtual component ends steps (as the bindings read it from its type),
// none for a component that does not.
std::optional<mixed_domain::VirtualKind> edge_source_kind(const VirtualComponent& component);
// The earliest edge or sample instant of component i of the circuit, of that kind. Within
// an analysis a pwm_generator's edges are those of the rule its evaluations follow
// (Circuit::generator_rule); a lone call outside one reads its parameters as stored now,
// as before its first evaluation. A sampled block's instants are those of its clock since
// its last sample in the running analysis; outside one, or before that sample, it has none.
double component_next_edge(const Circuit& circuit, std::size_t i, mixed_domain::VirtualKind kind,
                           const EdgeSearch& search);

// The earliest turning point of a sine source in the search: where its voltage peaks or
// dips. No edge, nothing jumps there; a variable step ends on it all the same, so that no
// step passes over what the source does in between (a peak rectifier's diode conducts only
// around the peaks, and a step across a whole peak would miss it). EdgeSearch::none for the
// other kinds and for a sine that does not turn.
double next_turning_point(const DeviceVariant& device, const EdgeSearch& search);
bool has_turning_points(const DeviceVariant& device);

// How closely the edges of a source follow each other, as next_edge places them: the
// shorter of the times it spends at either level (the period, where a duty callback, a duty
// channel or a generator's input may place its turn-off anywhere), 0 for a source whose
// edges do not repeat. For a sampled block, its sample period.
double edge_spacing(const DeviceVariant& device);
double edge_spacing(const VirtualComponent& component, double control_sample_period);

}  // namespace tarvex::v1
