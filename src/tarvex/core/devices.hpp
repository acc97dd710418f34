#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tarvex/core/device_base.hpp"
#include "tarvex/core/device_type.hpp"
#include "tarvex/core/source_params.hpp"

namespace tarvex::v1 {

// The fourteen device models. Records hold only values; the stamps of the circuit
// read and write them. Fields that an accessor of the same name exposes end in '_'.

class Resistor : public LinearDeviceBase<Resistor> {
public:
    Resistor(std::string name, double resistance)
        : LinearDeviceBase(std::move(name)), resistance_(resistance) {}
    double resistance() const { return resistance_; }

    double resistance_;
    // Its entry in the circuit's conductance list, through which it stamps.
    std::size_t conductance = 0;
};

class Capacitor : public DynamicDeviceBase<Capacitor> {
public:
    Capacitor(std::string name, double capacitance, double initial_voltage = 0.0)
        : DynamicDeviceBase(std::move(name)),
          capacitance_(capacitance),
          previous_voltage(initial_voltage),
          initial_voltage(initial_voltage) {}
    double capacitance() const { return capacitance_; }

    double capacitance_;
    // Companion-model history; the stamps read only the previous values.
    double previous_voltage;
    double previous_current = 0.0;
    double last_voltage = 0.0;
    double last_current = 0.0;
    // The voltage the history starts from before any run, kept apart from the history so
    // that an analysis can start from it again whatever earlier runs left behind.
    double initial_voltage;
};

class Inductor : public DynamicDeviceBase<Inductor> {
public:
    Inductor(std::string name, double inductance, double initial_current = 0.0)
        : DynamicDeviceBase(std::move(name)),
          inductance_(inductance),
          previous_current(initial_current),
          initial_current(initial_current) {}
    double inductance() const { return inductance_; }

    double inductance_;
    double previous_current;
    double previous_voltage = 0.0;
    double last_current = 0.0;
    double last_voltage = 0.0;
    double initial_current;  // as Capacitor::initial_voltage
};

class VoltageSource : public LinearDeviceBase<VoltageSource> {
public:
    VoltageSource(std::string name, double voltage) : LinearDeviceBase(std::move(name)), voltage_(voltage) {}
    double voltage() const { return voltage_; }

    double voltage_;
    int branch_index = -1;  // copy of the circuit's connection record
};

class CurrentSource : public LinearDeviceBase<CurrentSource> {
public:
    CurrentSource(std::string name, double current) : LinearDeviceBase(std::move(name)), current_(current) {}
    double current() const { return current_; }

    double current_;
};

class IdealDiode : public NonlinearDeviceBase<IdealDiode> {
public:
    IdealDiode(std::string name, double g_on = 1e3, double g_off = 1e-9)
        : NonlinearDeviceBase(std::move(name)), g_on(g_on), g_off(g_off) {}
    bool is_conducting() const { return conducting; }

    double g_on;
    double g_off;
    bool conducting = false;
};

class IdealSwitch : public LinearDeviceBase<IdealSwitch> {
public:
    IdealSwitch(std::string name, double g_on = 1e6, double g_off = 1e-12, bool closed = false)
        : LinearDeviceBase(std::move(name)), g_on(g_on), g_off(g_off), closed(closed) {}
    void close() { closed = true; }
    void open() { closed = false; }
    void set_state(bool state) { closed = state; }
    bool is_closed() const { return closed; }

    double g_on;
    double g_off;
    bool closed;
};

class VoltageControlledSwitch : public LinearDeviceBase<VoltageControlledSwitch> {
public:
    VoltageControlledSwitch(std::string name, double v_threshold = 2.5, double g_on = 1e3, double g_off = 1e-9)
        : LinearDeviceBase(std::move(name)), v_threshold(v_threshold), g_on(g_on), g_off(g_off) {}

    double v_threshold;
    double g_on;
    double g_off;
};

class MOSFET : public NonlinearDeviceBase<MOSFET> {
public:
    // Level 1 (Shichman-Hodges) parameters.
    struct Params {
        double vth = 2.0;
        double kp = 0.1;
        double lambda_ = 0.01;
        double g_off = 1e-12;
        bool is_nmos = true;
    };

    // Params cannot be a default argument inside its own enclosing class.
    explicit MOSFET(std::string name = "") : NonlinearDeviceBase(std::move(name)) {}
    MOSFET(std::string name, const Params& params) : NonlinearDeviceBase(std::move(name)), params_(params) {}
    Params& params() { return params_; }
    const Params& params() const { return params_; }

    Params params_{};
};

class IGBT : public NonlinearDeviceBase<IGBT> {
public:
    struct Params {
        double vth = 5.0;
        double g_on = 1e4;
        double g_off = 1e-12;
        double v_ce_sat = 1.5;  // carried for loss models; the stamps do not use it
    };

    explicit IGBT(std::string name = "") : NonlinearDeviceBase(std::move(name)) {}
    IGBT(std::string name, const Params& params) : NonlinearDeviceBase(std::move(name)), params_(params) {}
    Params& params() { return params_; }
    const Params& params() const { return params_; }
    bool is_conducting() const { return conducting; }

    Params params_{};
    bool conducting = false;
};

class PWMVoltageSource : public LinearDeviceBase<PWMVoltageSource> {
public:
    using DutyCallback = std::function<double(double)>;

    PWMVoltageSource(std::string name, PWMParams params) : LinearDeviceBase(std::move(name)), params_(params) {}
    PWMParams& params() { return params_; }
    const PWMParams& params() const { return params_; }
    double frequency() const { return params_.frequency; }
    double period() const { return 1.0 / params_.frequency; }

    // Clamped into [0, 1] and drops any callback; NaN is refused (std::invalid_argument)
    // with the source unchanged.
    void set_duty(double duty);
    void set_duty_callback(DutyCallback callback);
    void clear_duty_callback();
    bool has_duty_callback() const { return kept->duty_callback != nullptr; }
    // Asked several times per step: without a callback only the stored duty is read.
    double duty_at(double t) const { return has_duty_callback() ? callback_duty_at(t) : params_.duty; }
    // reach: within a run, the distance within which it takes an edge as at t
    // (Circuit::source_edge_floor); below the rounding of t it changes nothing.
    double voltage_at(double t, double reach = 0.0) const {
        return has_duty_callback() ? callback_voltage(t, false, reach) : voltage_from_duty(t, params_.duty, reach);
    }
    // The output just before t: at an edge, the level the edge leaves. A step that ends on
    // an edge is integrated with this value, the steps after it with voltage_at.
    double voltage_before(double t, double reach = 0.0) const;
    bool state_at(double t) const;
    // With a duty that changes in time, the instant in (t, end] at which the source turns off
    // within the period t lies in: where the time since the period's start meets the on time
    // of the duty at that same instant, so that the edge and the levels on either side of it
    // come from one reading of the duty. None when the source is off at t or stays on through
    // end. probe, when it lies between, is read first: a step's own end, whose solve reads the
    // duty there anyway.
    std::optional<double> duty_edge(double t, double end, double probe) const;

    PWMParams params_;
    // Copy of the circuit's connection record.
    int branch_index() const { return kept->branch_index; }
    void set_branch_index(int index) { kept->branch_index = index; }

    // A duty callback's latest readings. Evaluation at one time happens several times per
    // Newton iteration; the cache keeps an expensive (typically Python) callback to one call
    // per time point. The time read before the last is kept as well: a step reads the duty at
    // its end and, for its edges, at a second instant, by turns.
    struct CallbackReading {
        double time = std::numeric_limits<double>::quiet_NaN();
        double duty = 0.0;
        bool valid = false;
    };
    const CallbackReading& latest_callback_reading() const { return kept->latest; }

private:
    // The last level voltage_at gave and everything it was formed from, bit for bit, with
    // the latest time it is known to hold up to for those numbers: the driven switch and the
    // stamps ask for the same time several times per step, and most steps lie between edges.
    struct Level {
        bool valid = false;
        double time = 0.0;
        double duty = 0.0;
        double reach = 0.0;
        PWMParams params;
        double value = 0.0;
        double until = 0.0;

        bool holds_at(double t, double d, double r, const PWMParams& p) const {
            static_assert(sizeof(PWMParams) == 8 * sizeof(double), "a number of PWMParams is not compared");
            const auto same = [](double a, double b) {
                return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
            };
            return valid && (same(time, t) || (time < t && t <= until)) && same(duty, d) && same(reach, r) &&
                   std::memcmp(&params, &p, sizeof(PWMParams)) == 0;
        }
    };

    // With a duty callback, what duty_edge settled for one period: the source is on through
    // on_until and turns off at off_from (infinite while not found). The levels in that
    // period follow from it without reading the duty again, so that the edge and the levels
    // either side of it come from the same readings, and a step's inner stages read nothing.
    struct DutyPlan {
        bool valid = false;
        PWMParams params;
        double period_start = 0.0;
        double on_until = 0.0;
        double off_from = 0.0;

        // Made for the period starting at start (within half a period) with these numbers.
        bool covers(const PWMParams& p, double start, double period) const;
    };

    // What the source keeps besides its name and numbers: its duty callback and what it
    // remembers between readings. It lives beside the record, which the circuit's device list
    // holds by value: a large network's records stay about as small as its capacitors',
    // however much a PWM source keeps.
    struct Kept {
        int branch_index = -1;
        // Shared, so that a call in progress keeps the callable it runs alive while the
        // callable replaces or clears itself (or a copy of the source outlives it); installed
        // once, it is never changed in place.
        std::shared_ptr<const DutyCallback> duty_callback;
        CallbackReading latest;
        CallbackReading earlier;
        Level last_level;
        DutyPlan duty_plan;
    };
    class KeptReadings {
    public:
        KeptReadings() : kept(std::make_unique<Kept>()) {}
        // A moved-from source (its readings taken) is only ever destroyed or assigned anew.
        KeptReadings(const KeptReadings& other)
            : kept(other.kept ? std::make_unique<Kept>(*other.kept) : std::make_unique<Kept>()) {}
        KeptReadings(KeptReadings&&) noexcept = default;
        KeptReadings& operator=(const KeptReadings& other) {
            if (this != &other) {
                kept = KeptReadings(other).kept;
            }
            return *this;
        }
        KeptReadings& operator=(KeptReadings&&) noexcept = default;
        Kept* operator->() const { return kept.get(); }

    private:
        std::unique_ptr<Kept> kept;
    };

    void reset_cache();
    double callback_duty_at(double t) const;
    // The level at t under a fixed duty, through the kept level where it holds.
    double voltage_from_duty(double t, double duty, double reach) const {
        return kept->last_level.holds_at(t, duty, reach, params_) ? kept->last_level.value
                                                                  : fresh_voltage_at(t, duty, reach);
    }
    double fresh_voltage_at(double t, double duty, double reach) const;
    // With a duty callback: the level at t (just before t with before_edge), from the plan of
    // t's period where it settles it, else from the duty read at t.
    double callback_voltage(double t, bool before_edge, double reach) const;
    // The on time the plan settles for t's period (starting at start), NaN where it does not.
    double planned_on_time(double t, double start, double period) const;

    KeptReadings kept;
};

class SineVoltageSource : public LinearDeviceBase<SineVoltageSource> {
public:
    SineVoltageSource(std::string name, SineParams params) : LinearDeviceBase(std::move(name)), params_(params) {}
    SineParams& params() { return params_; }
    const SineParams& params() const { return params_; }
    double voltage_at(double t) const;

    SineParams params_;
    int branch_index = -1;
};

class PulseVoltageSource : public LinearDeviceBase<PulseVoltageSource> {
public:
    PulseVoltageSource(std::string name, PulseParams params) : LinearDeviceBase(std::move(name)), params_(params) {}
    PulseParams& params() { return params_; }
    const PulseParams& params() const { return params_; }
    // reach as for PWMVoltageSource::voltage_at.
    double voltage_at(double t, double reach = 0.0) const;
    // The output just before t, as for PWMVoltageSource::voltage_before.
    double voltage_before(double t, double reach = 0.0) const;

    PulseParams params_;
    int branch_index = -1;
};

class Transformer : public LinearDeviceBase<Transformer> {
public:
    Transformer(std::string name, double turns_ratio = 1.0)
        : LinearDeviceBase(std::move(name)), turns_ratio(turns_ratio) {}

    double turns_ratio;
    int branch_index = -1;
    int branch_index2 = -1;
};

// The order of the alternatives is the order of every per-device table of the engine.
using DeviceVariant = std::variant<Resistor, Capacitor, Inductor, VoltageSource, CurrentSource, IdealDiode,
                                   IdealSwitch, VoltageControlledSwitch, MOSFET, IGBT, PWMVoltageSource,
                                   SineVoltageSource, PulseVoltageSource, Transformer>;

inline constexpr std::size_t device_kind_count = std::variant_size_v<DeviceVariant>;
static_assert(device_kind_count == 14);

// Name shared by every alternative.
inline const std::string& device_name(const DeviceVariant& device) {
    return std::visit([](const auto& d) -> const std::string& { return d.name(); }, device);
}

}  // namespace tarvex::v1
