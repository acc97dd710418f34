/*
 * Builds a linear state-space model of the circuit for one step attempt, but only when no device
 * in it is nonlinear. A topology signature is hashed first from the node and branch counts, the
 * stepping flags, and each device's kind and switch state. Any diode, MOSFET or IGBT makes the
 * model inadmissible, and the build stops there. Otherwise the shared assembler fills the Jacobian
 * and residual at x over the step. These are copied into a state space reused between calls, and
 * the signature is recorded in a registry whose repeats mark cache hits.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/services/segment_hashing.hpp"

namespace tarvex::v1 {
namespace {

// Sizes of the last model built under one signature, and how many builds have shared that
// signature.
struct SegmentTopologyEntry {
    int state_size = 0;
    int jacobian_nonzeros = 0;
    std::uint64_t uses = 0;
};

// Starts from the shared hash seed; nonlinear is set once any diode, MOSFET or IGBT is visited.
struct TopologySignature {
    std::uint64_t value = segment_hash_start;
    bool nonlinear = false;
};

// Each device mixes its kind and, for a switch, its current state. Diodes, MOSFETs and IGBTs
// make the circuit nonlinear within a segment.
struct TopologySignatureVisitor {
    // Held by reference, so the const call operators can still update the caller's signature.
    TopologySignature& signature;
    const std::vector<int>& nodes;
    // The state the controlled switches read their control voltage from.
    const Eigen::VectorXd& x;

    void mix(std::uint64_t v) const { signature.value = segment_hash_mix(signature.value, v); }

    void operator()(const IdealDiode&) const { nonlinear(); }
    void operator()(const MOSFET&) const { nonlinear(); }
    void operator()(const IGBT&) const { nonlinear(); }
    void operator()(const IdealSwitch& s) const {
        mix(0x11);
        mix(s.closed ? 1 : 0);
    }
    // The control node is the first terminal; exactly at the threshold the switch is off.
    void operator()(const VoltageControlledSwitch& s) const {
        double v_ctrl = 0.0;
        // A negative or out-of-range control node leaves v_ctrl at 0.0 instead of reading outside
        // x.
        if (!nodes.empty() && nodes.front() >= 0 && nodes.front() < x.size()) {
            v_ctrl = x[nodes.front()];
        }
        mix(0x10);
        mix(v_ctrl > s.v_threshold ? 1 : 0);
    }
    // Every other kind mixes one shared tag, so its parameters never change the signature; only
    // its kind class and its position do.
    void operator()(const auto&) const { mix(0x30); }

    void nonlinear() const {
        mix(0x20);
        signature.nonlinear = true;
    }
};

class DefaultSegmentModelService final : public SegmentModelService {
public:
    DefaultSegmentModelService(const Circuit& circuit, std::shared_ptr<EquationAssemblerService> assembler)
        : circuit(&circuit), assembler(std::move(assembler)) {}

    SegmentModel build_model(const Eigen::VectorXd& x, const StepAttemptContext& context) override {
        SegmentModel model;
        model.time = context.time;
        model.target_time = context.target_time;
        model.dt = context.dt;

        const TopologySignature signature = topology_signature(x, context);
        model.topology_signature = signature.value;
        model.admissible = !signature.nonlinear;
        if (signature.nonlinear) {
            model.reason = "segment_not_admissible_nonlinear_device";
            return model;
        }
        // The step's own length, however short: a step integrated as a longer one ends elsewhere.
        const double h = context.dt;
        // The first test also catches NaN, since NaN > 0.0 is false; isfinite rejects +inf.
        if (!(h > 0.0) || !std::isfinite(h)) {
            model.reason = "segment_invalid_dt";
            return model;
        }

        // The assembler writes the whole n x n Jacobian; handing it the matrix of the last step
        // lets the circuit refill a known pattern in place.
        const Eigen::Index n = x.size();
        // Sized to n and zeroed before assembly, so the assembler starts from a clean residual
        // even if n changed since the last step.
        residual.setZero(n);
        assembler->assemble_system(x, jacobian, residual, context.target_time, h);
        // Only the residual's finiteness and the Jacobian's shape are checked before the model is
        // accepted.
        if (!residual.allFinite() || jacobian.rows() != n || jacobian.cols() != n) {
            model.reason = "segment_assembly_non_finite";
            return model;
        }

        // The model's E and A are both the step Jacobian, there are no inputs (B is n x 0 and u is
        // empty), and c is the negated residual.
        SegmentLinearStateSpace& space = reusable_state_space();
        space.E = jacobian;
        space.A = jacobian;
        // Resized only when the shape differs, so a reused space keeps its storage.
        if (space.B.rows() != n || space.B.cols() != 0) {
            space.B.resize(n, 0);
        }
        space.c = -residual;
        space.u.resize(0);
        // This shares the pointer, so while the caller holds the model, the next call's use_count
        // check sees a second owner.
        model.state_space = state_space;
        model.reason = "piecewise_linear_segment";
        // Only successful builds reach the registry; nonlinear and failed attempts are never
        // recorded.
        record_topology(signature.value, static_cast<int>(n), static_cast<int>(jacobian.nonZeros()), model);
        return model;
    }

private:
    TopologySignature topology_signature(const Eigen::VectorXd& x, const StepAttemptContext& context) const {
        TopologySignature signature;
        signature.value = segment_hash_mix(signature.value, static_cast<std::int64_t>(circuit->num_nodes()));
        signature.value = segment_hash_mix(signature.value, static_cast<std::int64_t>(circuit->num_branches()));
        // The stepping mode and the event-end flag are hashed too. The same devices under fixed or
        // variable steps, or ending at an event or not, give different signatures.
        signature.value = segment_hash_mix(signature.value, std::uint64_t{context.variable_step != 0 ? 0xA5U : 0xF1U});
        signature.value = segment_hash_mix(signature.value, std::uint64_t{context.ends_at_event ? 0xE1U : 0xE0U});
        // Devices and connections are paired by index; any surplus entries in the longer list are
        // ignored.
        const std::size_t count = std::min(circuit->devices.size(), circuit->connections.size());
        for (std::size_t i = 0; i < count; ++i) {
            // Mixing i + 1 before each device makes the signature depend on device order.
            signature.value = segment_hash_mix(signature.value, static_cast<std::uint64_t>(i) + 1);
            visit_device(circuit->devices[i], TopologySignatureVisitor{signature, circuit->connections[i].nodes, x});
        }
        return signature;
    }

    // The state space of the last model, reused once no caller holds it any more, so that
    // steps of a run keep their storage.
    SegmentLinearStateSpace& reusable_state_space() {
        // The first call has no state space yet. A use_count above 1 means a returned model still
        // holds the old one, so a fresh one is made rather than overwriting that caller's data.
        if (!state_space || state_space.use_count() > 1) {
            state_space = std::make_shared<SegmentLinearStateSpace>();
        }
        return *state_space;
    }

    // A known signature has its sizes overwritten with the latest values and its use count
    // incremented, and the model is marked a cache hit. A new signature is inserted with one use,
    // and cache_hit is not set here.
    void record_topology(std::uint64_t signature, int state_size, int nonzeros, SegmentModel& model) {
        const auto found = topology_registry.find(signature);
        if (found != topology_registry.end()) {
            found->second.state_size = state_size;
            found->second.jacobian_nonzeros = nonzeros;
            found->second.uses += 1;
            model.cache_hit = true;
            return;
        }
        topology_registry.emplace(signature, SegmentTopologyEntry{state_size, nonzeros, 1});
    }

    // Not owned; the circuit must outlive the service.
    const Circuit* circuit;
    std::shared_ptr<EquationAssemblerService> assembler;
    std::unordered_map<std::uint64_t, SegmentTopologyEntry> topology_registry;
    // Kept between calls so the assembler can refill the previous step's matrix in place.
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> jacobian;
    Eigen::VectorXd residual;
    std::shared_ptr<SegmentLinearStateSpace> state_space;
};

}  // namespace

std::shared_ptr<SegmentModelService> make_default_segment_model_service(
    const Circuit& circuit, std::shared_ptr<EquationAssemblerService> assembler) {
    return std::make_shared<DefaultSegmentModelService>(circuit, std::move(assembler));
}

}  // namespace tarvex::v1
