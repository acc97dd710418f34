/*
 * Two-state switch whose output is output_high when on and output_low when off. It starts off, and
 * reset turns it off. Turning on needs feedback strictly below setpoint minus half the band, and
 * turning off strictly above setpoint plus half. For example, setpoint 20 and band 2 turn on below
 * 19 and off above 21. The band is stored as its absolute value.
 */
#pragma once

#include <cmath>

namespace tarvex::v1 {

// Bang-bang controller: on below setpoint - band / 2, off above setpoint + band / 2
// (a heater), unchanged inside the band.
class HysteresisController {
public:
    HysteresisController(double setpoint, double band, double output_high = 1.0, double output_low = 0.0)
        : setpoint_(setpoint), band_(std::abs(band)), output_high_(output_high), output_low_(output_low) {}

    double setpoint() const { return setpoint_; }
    double band() const { return band_; }
    void set_setpoint(double sp) { setpoint_ = sp; }
    void set_band(double b) { band_ = std::abs(b); }
    bool state() const { return state_; }
    double output() const { return state_ ? output_high_ : output_low_; }
    void reset() { state_ = false; }

    double update(double feedback) {
        const double half_band = band_ / 2.0;
        if (state_) {
            state_ = !(feedback > setpoint_ + half_band);
        } else {
            state_ = feedback < setpoint_ - half_band;
        }
        return output();
    }

private:
    double setpoint_;
    double band_;
    double output_high_;
    double output_low_;
    bool state_ = false;
};

}  // namespace tarvex::v1
