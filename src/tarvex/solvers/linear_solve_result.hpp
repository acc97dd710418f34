#pragma once

#include <optional>
#include <string>

#include <Eigen/Core>

namespace tarvex::v1 {

// Result of every linear solve: the solution when the solve succeeded, otherwise the
// failure message.
struct LinearSolveResult {
    std::optional<Eigen::VectorXd> solution;
    std::string error;

    bool ok() const { return solution.has_value(); }
    static LinearSolveResult success(Eigen::VectorXd x) { return {std::move(x), {}}; }
    static LinearSolveResult failure(std::string message) { return {std::nullopt, std::move(message)}; }
};

}  // namespace tarvex::v1
