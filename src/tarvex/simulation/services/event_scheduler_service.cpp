#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/source_edges.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

// A virtual component whose edges or sample instants end steps, with the kind it answers as.
struct ComponentSource {
    std::size_t index;
    mixed_domain::VirtualKind kind;
};

class DefaultEventSchedulerService final : public EventSchedulerService {
public:
    DefaultEventSchedulerService(const Circuit& circuit, const SimulationOptions& options)
        : circuit(&circuit), options(&options) {
        gather_sources();
    }

    ScheduledStepEnd scheduled_step_end(const StepAttemptContext& context, double proposed_end) override {
        if (gathered_revision != circuit->revision()) {
            gather_sources();
        }
        const double t = context.time;
        const double h = context.dt_min;
        const double tol = edge_search_tolerance(h, t);
        double end = proposed_end;
        const auto apply_bound = [&](double b) {
            if (std::isfinite(b) && t + tol < b && b < end - tol) {
                end = b;
            }
        };
        apply_bound(context.target_time);
        for (const double b : context.extra_bounds) {
            apply_bound(b);
        }
        StepEndKind kind = StepEndKind::proposed;
        if (options->enable_events && t < end) {
            const EdgeSearch search{t, end, tol, h, t + context.dt};
            const ScheduledStepEnd best = next_instant(search, context);
            if (std::isfinite(best.time) && t + tol < best.time && best.time < end - tol) {
                end = best.time;
                kind = best.kind;
            }
        }
        const double result = std::min(end, proposed_end);
        return result <= t + tol ? ScheduledStepEnd{proposed_end, StepEndKind::proposed}
                                 : ScheduledStepEnd{result, kind};
    }

private:
    // The devices and components whose edges, sample instants and turning points end steps,
    // as the circuit holds them now.
    void gather_sources() {
        gathered_revision = circuit->revision();
        edge_devices.clear();
        memos.clear();
        edge_components.clear();
        turning_devices.clear();
        if (!options->enable_events) {
            return;
        }
        for (std::size_t i = 0; i < circuit->devices.size(); ++i) {
            if (has_edges(circuit->devices[i])) {
                edge_devices.push_back(i);
            }
            if (has_turning_points(circuit->devices[i])) {
                turning_devices.push_back(i);
            }
        }
        memos.resize(edge_devices.size());
        const auto& components = circuit->virtual_components();
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (const auto kind = edge_source_kind(components[i])) {
                edge_components.push_back({i, *kind});
            }
        }
    }

    double next_source_edge(const EdgeSearch& search) {
        double best = EdgeSearch::none;
        for (std::size_t k = 0; k < edge_devices.size(); ++k) {
            const std::size_t i = edge_devices[k];
            if (i < circuit->devices.size()) {
                best = std::min(best, device_next_edge(circuit->devices[i], search, memos[k]));
            }
        }
        for (const ComponentSource& source : edge_components) {
            best = std::min(best, component_next_edge(*circuit, source.index, source.kind, search));
        }
        return best;
    }

    // The first instant a step of the context must end on: an edge, or a turning point ahead
    // of every edge. Turning points end variable steps only; nothing jumps there, so one
    // within the shortest piece of a step (split_step) of the step's start, or before an
    // edge, is taken as passed or reached there rather than cutting a sliver off.
    ScheduledStepEnd next_instant(const EdgeSearch& search, const StepAttemptContext& context) {
        const ScheduledStepEnd edge{next_source_edge(search), StepEndKind::edge};
        if (context.variable_step == 0 || turning_devices.empty()) {
            return edge;
        }
        const double reach = minimum_split_step(*options, context.dt);
        EdgeSearch turning = search;
        turning.tol = std::max(search.tol, reach);
        turning.end = search.end + search.tol - turning.tol;
        double first = EdgeSearch::none;
        for (const std::size_t i : turning_devices) {
            if (i < circuit->devices.size()) {
                first = std::min(first, next_turning_point(circuit->devices[i], turning));
            }
        }
        return first < edge.time - reach ? ScheduledStepEnd{first, StepEndKind::turning_point} : edge;
    }

    const Circuit* circuit;
    const SimulationOptions* options;
    std::uint64_t gathered_revision = 0;
    std::vector<std::size_t> edge_devices;
    std::vector<EdgeMemo> memos;  // one per edge device, what its last search learned
    std::vector<ComponentSource> edge_components;
    std::vector<std::size_t> turning_devices;
};

}  // namespace

std::shared_ptr<EventSchedulerService> make_default_event_scheduler_service(const Circuit& circuit,
                                                                            const SimulationOptions& options) {
    return std::make_shared<DefaultEventSchedulerService>(circuit, options);
}

}  // namespace tarvex::v1
