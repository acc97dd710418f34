#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Outcome of a solve written into the caller's vector, so that repeated solves reuse its
// storage: the failure message (a static text), empty on success.
struct LinearSolveStatus {
    std::string_view error;

    bool ok() const { return error.empty(); }
};

// The returning form of a solve, built on a backend's solve into caller storage.
template <typename Backend>
LinearSolveResult solve_to_result(Backend& backend, const Eigen::VectorXd& rhs) {
    Eigen::VectorXd x;
    const LinearSolveStatus status = backend.solve(rhs, x);
    if (!status.ok()) {
        return LinearSolveResult::failure(std::string(status.error));
    }
    return LinearSolveResult::success(std::move(x));
}

}  // namespace tarvex::v1
