#pragma once

#include <functional>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/dc/dc_step_records.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

// Gmin continuation: solves with a shunt conductance that falls from initial_gmin towards
// final_gmin by reduction_factor, each solve starting from the previous solution. The
// solve function reads current_gmin() to know which shunt to apply.
class GminStepper {
public:
    using SolveFunction = std::function<NewtonResult(const Eigen::VectorXd& x)>;

    explicit GminStepper(const GminConfig& config = GminConfig());

    // At most max_steps stepping solves and one final solve; returns the result of the last
    // one. A failed stepping solve ends the run with a message naming its step and Gmin.
    NewtonResult execute(const Eigen::VectorXd& x0, const SolveFunction& solve);

    const GminConfig& config() const { return settings; }
    double current_gmin() const { return gmin; }
    int current_step() const { return step; }
    // Filled only with enable_logging; cleared by every execute.
    const std::vector<GminStepRecord>& log() const { return records; }

private:
    void record(const NewtonResult& result);

    GminConfig settings;
    double gmin;
    int step = 0;
    std::vector<GminStepRecord> records;
};

}  // namespace tarvex::v1
