#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::v1 {

// What Foster and Cauer networks share: an ordered stage list, the total thermal
// resistance cached when stages are built or added, and a name. Stages live in a deque so
// that a reference to one (Python holds such references) survives later add_stage calls.
template <typename Stage>
class ThermalStageList {
public:
    std::size_t num_stages() const { return stages_.size(); }
    Stage& stage(std::size_t i) {
        check_index(i);
        return stages_[i];
    }
    const Stage& stage(std::size_t i) const {
        check_index(i);
        return stages_[i];
    }
    // Cached: editing a stage through a reference does not update it.
    double total_Rth() const { return total_Rth_; }
    double delta_T_ss(double P) const { return P * total_Rth_; }
    const std::string& name() const { return name_; }
    const std::deque<Stage>& stages() const { return stages_; }

protected:
    ThermalStageList() = default;
    ThermalStageList(const std::vector<Stage>& stages, std::string name) : name_(std::move(name)) {
        for (const Stage& s : stages) {
            append(s);
        }
    }
    ThermalStageList(const std::vector<double>& Rth_values, const std::vector<double>& second_values,
                     std::string name, const char* size_mismatch_message)
        : name_(std::move(name)) {
        if (Rth_values.size() != second_values.size()) {
            throw std::invalid_argument(size_mismatch_message);
        }
        for (std::size_t i = 0; i < Rth_values.size(); ++i) {
            append(Stage(Rth_values[i], second_values[i]));
        }
    }

    void append(const Stage& s) {
        stages_.push_back(s);
        total_Rth_ += s.Rth;
    }

private:
    void check_index(std::size_t i) const {
        if (i >= stages_.size()) {
            throw std::out_of_range("vector");
        }
    }

    std::deque<Stage> stages_;
    double total_Rth_ = 0.0;
    std::string name_;
};

}  // namespace tarvex::v1
