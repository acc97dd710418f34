#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/segment/segment_hashing.hpp"

namespace tarvex::v1 {
namespace {

struct SegmentTopologyEntry {
    int state_size = 0;
    int jacobian_nonzeros = 0;
    std::uint64_t uses = 0;
};

struct TopologySignature {
    std::uint64_t value = segment_hash_start;
    bool nonlinear = false;
    // A voltage-controlled switch conducts smoothly with its control voltage: the circuit
    // stays admissible, but its residual is not affine in the state.
    bool bends = false;
};

// The control node is the first terminal; exactly at the threshold the switch is off.
bool control_above_threshold(const VoltageControlledSwitch& s, const DeviceConnection& connection,
                             const Eigen::VectorXd& x) {
    double v_ctrl = 0.0;
    if (!connection.nodes.empty() && connection.nodes.front() >= 0 && connection.nodes.front() < x.size()) {
        v_ctrl = x[connection.nodes.front()];
    }
    return v_ctrl > s.v_threshold;
}

// The state a switch contributes to the signature; nullopt for any other device.
std::optional<bool> switch_state(const DeviceVariant& device, const DeviceConnection& connection,
                                 const Eigen::VectorXd& x) {
    if (const auto* s = std::get_if<IdealSwitch>(&device)) {
        return s->closed;
    }
    if (const auto* s = std::get_if<VoltageControlledSwitch>(&device)) {
        return control_above_threshold(*s, connection, x);
    }
    return std::nullopt;
}

// Each device mixes its kind and, for a switch, its current state. Diodes, MOSFETs and IGBTs
// make the circuit nonlinear within a segment.
struct TopologySignatureVisitor {
    TopologySignature& signature;
    const DeviceConnection& connection;
    const Eigen::VectorXd& x;

    void mix(std::uint64_t v) const { signature.value = segment_hash_mix(signature.value, v); }

    void operator()(const IdealDiode&) const { nonlinear(); }
    void operator()(const MOSFET&) const { nonlinear(); }
    void operator()(const IGBT&) const { nonlinear(); }
    void operator()(const IdealSwitch& s) const {
        mix(0x11);
        mix(s.closed ? 1 : 0);
    }
    void operator()(const VoltageControlledSwitch& s) const {
        mix(0x10);
        mix(control_above_threshold(s, connection, x) ? 1 : 0);
        signature.bends = true;
    }
    void operator()(const auto&) const { mix(0x30); }

    void nonlinear() const {
        mix(0x20);
        signature.nonlinear = true;
    }
};

// Unique across services, so that two state spaces never share a version.
std::uint64_t next_matrix_version() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

class DefaultSegmentModelService final : public SegmentModelService {
public:
    DefaultSegmentModelService(const Circuit& circuit, std::shared_ptr<EquationAssemblerService> assembler)
        : circuit(&circuit), assembler(std::move(assembler)) {}
    // A copy's last_entry would point into the original's registry.
    DefaultSegmentModelService(const DefaultSegmentModelService&) = delete;
    DefaultSegmentModelService& operator=(const DefaultSegmentModelService&) = delete;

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
        if (!(h > 0.0) || !std::isfinite(h)) {
            model.reason = "segment_invalid_dt";
            return model;
        }

        const Eigen::Index n = x.size();
        // An affine circuit's Jacobian changes only with what its stamps read besides the
        // state (step, companions, switch states, device values, regularisation): the pass
        // that finds the residual at x proves whether it did, and an unchanged one is neither
        // assembled nor copied again.
        const bool affine = !signature.bends && circuit->assembly_bindings().saturation_laws.empty();
        const bool kept = affine && may_keep_jacobian(signature.value, h, n) &&
                          assembler->assemble_residual_checking_jacobian(x, residual, context.target_time, h);
        if (!state_space || state_space.use_count() > 1) {
            // The last model's state space is still held by a caller: this one gets its own.
            state_space = std::make_shared<SegmentLinearStateSpace>();
            space_holds_jacobian = false;
            space_structure_known = false;
        }
        SegmentLinearStateSpace& space = *state_space;
        if (!kept) {
            // The assembler writes the whole n x n Jacobian; handing it the matrix of the last
            // step lets the circuit refill a known pattern in place.
            jacobian_known = false;
            space_holds_jacobian = false;
            assembler->assemble_system(x, jacobian, residual, context.target_time, h);
            jacobian_known = true;
            jacobian_assembly = circuit->jacobian_assemblies();
            jacobian_signature = signature.value;
            jacobian_step = h;
            jacobian_regularization = assembler->regularization();
        }
        if (!residual.allFinite() || jacobian.rows() != n || jacobian.cols() != n) {
            model.reason = "segment_assembly_non_finite";
            return model;
        }
        space.c = -residual;

        if (!space_holds_jacobian) {
            copy_jacobian_into(space);
            space.matrix_version = next_matrix_version();
            space_holds_jacobian = true;
        }
        if (space.B.rows() != n || space.B.cols() != 0) {
            space.B.resize(n, 0);
        }
        space.u.resize(0);
        space.affine_residual = affine;
        model.state_space = state_space;
        model.reason = "piecewise_linear_segment";
        record_topology(signature.value, static_cast<int>(n), static_cast<int>(jacobian.nonZeros()), model);
        return model;
    }

private:
    // E becomes the Jacobian. While no other structure was built since it took it, the
    // Jacobian still has its structure (the assembly refills a known structure in place), so
    // only the values move: a variable step changes every value but no position.
    void copy_jacobian_into(SegmentLinearStateSpace& space) {
        const std::uint64_t structures = circuit->jacobian_structures();
        const Eigen::Index count = jacobian.nonZeros();
        const bool same_structure = space_structure_known && &space == structured_space &&
                                    structures == space_structures && jacobian.isCompressed() &&
                                    space.E.isCompressed() && space.E.rows() == jacobian.rows() &&
                                    space.E.cols() == jacobian.cols() && space.E.nonZeros() == count;
        if (same_structure) {
            std::copy_n(jacobian.valuePtr(), count, space.E.valuePtr());
            return;
        }
        space.E = jacobian;
        space_structure_known = true;
        structured_space = &space;
        space_structures = structures;
    }

    // Walks every device only when the circuit's size, the context's flags or a switch's
    // state differ from those of the last signature; otherwise that signature stands.
    TopologySignature topology_signature(const Eigen::VectorXd& x, const StepAttemptContext& context) {
        const std::size_t count = std::min(circuit->devices.size(), circuit->connections.size());
        SignatureInputs inputs{count, circuit->num_nodes(), circuit->num_branches(), context.variable_step != 0,
                               context.ends_at_event};
        if (signature_known && inputs == last_inputs && switches_unchanged(x)) {
            return last_signature;
        }
        TopologySignature signature;
        signature.value = segment_hash_mix(signature.value, static_cast<std::int64_t>(inputs.nodes));
        signature.value = segment_hash_mix(signature.value, static_cast<std::int64_t>(inputs.branches));
        signature.value = segment_hash_mix(signature.value, std::uint64_t{inputs.variable_step ? 0xA5U : 0xF1U});
        signature.value = segment_hash_mix(signature.value, std::uint64_t{inputs.ends_at_event ? 0xE1U : 0xE0U});
        switches.clear();
        switch_states.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const DeviceConnection& connection = circuit->connections[i];
            signature.value = segment_hash_mix(signature.value, static_cast<std::uint64_t>(i) + 1);
            visit_device(circuit->devices[i], TopologySignatureVisitor{signature, connection, x});
            if (const std::optional<bool> state = switch_state(circuit->devices[i], connection, x)) {
                switches.push_back(i);
                switch_states.push_back(*state);
            }
        }
        signature_known = true;
        last_inputs = inputs;
        last_signature = signature;
        return signature;
    }

    bool switches_unchanged(const Eigen::VectorXd& x) const {
        for (std::size_t k = 0; k < switches.size(); ++k) {
            const std::size_t i = switches[k];
            if (switch_state(circuit->devices[i], circuit->connections[i], x) != std::optional<bool>(switch_states[k])) {
                return false;
            }
        }
        return true;
    }

    // The Jacobian held is worth checking against this step's: it came from this service's
    // own system assembly, no other Jacobian has been assembled since, and the topology, step
    // and regularisation are those it was assembled for (else it changed for certain).
    bool may_keep_jacobian(std::uint64_t signature, double h, Eigen::Index n) const {
        return jacobian_known && jacobian_assembly == circuit->jacobian_assemblies() &&
               jacobian_signature == signature && jacobian_step == h &&
               jacobian_regularization == assembler->regularization() && jacobian.rows() == n;
    }

    void record_topology(std::uint64_t signature, int state_size, int nonzeros, SegmentModel& model) {
        // Between switch edges every step records the signature of the step before: its entry
        // is kept at hand (entries are never erased, and a node-based map keeps their places).
        SegmentTopologyEntry* entry = last_entry_signature == signature ? last_entry : nullptr;
        if (entry == nullptr) {
            const auto found = topology_registry.find(signature);
            if (found == topology_registry.end()) {
                const auto added =
                    topology_registry.emplace(signature, SegmentTopologyEntry{state_size, nonzeros, 1});
                last_entry = &added.first->second;
                last_entry_signature = signature;
                return;
            }
            entry = &found->second;
            last_entry = entry;
            last_entry_signature = signature;
        }
        entry->state_size = state_size;
        entry->jacobian_nonzeros = nonzeros;
        entry->uses += 1;
        model.cache_hit = true;
    }

    struct SignatureInputs {
        std::size_t devices = 0;
        int nodes = 0;
        int branches = 0;
        bool variable_step = false;
        bool ends_at_event = false;
        bool operator==(const SignatureInputs&) const = default;
    };

    const Circuit* circuit;
    std::shared_ptr<EquationAssemblerService> assembler;
    std::unordered_map<std::uint64_t, SegmentTopologyEntry> topology_registry;
    // The entry recorded last and its signature; null before the first.
    SegmentTopologyEntry* last_entry = nullptr;
    std::uint64_t last_entry_signature = 0;
    // The last signature and what it was computed from: the circuit's size, the context's
    // flags, and the switches (device indices) with their states.
    bool signature_known = false;
    SignatureInputs last_inputs;
    TopologySignature last_signature;
    std::vector<std::size_t> switches;
    std::vector<bool> switch_states;
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> jacobian;
    Eigen::VectorXd residual;
    // The state space of the last model, reused once no caller holds it any more, so that
    // steps of a run keep their storage; a caller that held it must not have changed it.
    std::shared_ptr<SegmentLinearStateSpace> state_space;
    // jacobian is the one this service's last system assembly built, for these:
    bool jacobian_known = false;
    std::uint64_t jacobian_assembly = 0;
    std::uint64_t jacobian_signature = 0;
    double jacobian_step = 0.0;
    double jacobian_regularization = 0.0;
    // E of state_space holds jacobian.
    bool space_holds_jacobian = false;
    // The space whose E took the Jacobian whole, and the circuit's count of structures then.
    bool space_structure_known = false;
    const SegmentLinearStateSpace* structured_space = nullptr;
    std::uint64_t space_structures = 0;
};

}  // namespace

std::shared_ptr<SegmentModelService> make_default_segment_model_service(
    const Circuit& circuit, std::shared_ptr<EquationAssemblerService> assembler) {
    return std::make_shared<DefaultSegmentModelService>(circuit, std::move(assembler));
}

}  // namespace tarvex::v1
