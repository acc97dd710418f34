#pragma once

namespace tarvex::v1 {

// Junction temperature against a warning and a maximum threshold (degrees Celsius).
class ThermalLimitMonitor {
public:
    explicit ThermalLimitMonitor(double T_warning = 125.0, double T_max = 150.0)
        : T_warning_(T_warning), T_max_(T_max) {}

    // 0 = OK, 1 = warning, 2 = maximum reached or exceeded.
    int check(double Tj) const {
        if (Tj >= T_max_) {
            return 2;
        }
        return Tj >= T_warning_ ? 1 : 0;
    }
    bool is_ok(double Tj) const { return Tj < T_warning_; }
    bool is_warning(double Tj) const { return T_warning_ <= Tj && Tj < T_max_; }
    bool is_exceeded(double Tj) const { return Tj >= T_max_; }
    double T_warning() const { return T_warning_; }
    double T_max() const { return T_max_; }
    void set_limits(double T_warn, double T_max) {
        T_warning_ = T_warn;
        T_max_ = T_max;
    }

private:
    double T_warning_;
    double T_max_;
};

}  // namespace tarvex::v1
