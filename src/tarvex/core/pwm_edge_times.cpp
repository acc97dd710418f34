#include "tarvex/core/pwm_edge_times.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/edge_search.hpp"

namespace tarvex::v1 {
namespace {

// Room for the offsets of any source here (start and end of the on time, two ramp ends),
// an added start and the period end, so that a step's search stays off the heap.
constexpr std::size_t inline_offsets = 8;

// Sorted offsets within [0, T], the period end included, near-duplicates dropped.
std::span<double> period_offsets(std::span<const double> offsets, double period, double tol, std::span<double> out) {
    std::size_t count = 0;
    const auto place = [&](double e) {
        // A NaN offset would break the ordering below; like an infinite one it means the start.
        out[count++] = std::isfinite(e) ? std::clamp(e, 0.0, period) : 0.0;
    };
    if (offsets.empty()) {
        place(0.0);
    }
    for (const double e : offsets) {
        place(e);
    }
    place(period);
    // Usually in order already (the on time lies within the period): sorting would only
    // compare.
    const auto placed_end = out.begin() + static_cast<std::ptrdiff_t>(count);
    if (!std::is_sorted(out.begin(), placed_end)) {
        std::sort(out.begin(), placed_end);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (kept == 0 || std::abs(out[i] - out[kept - 1]) > tol) {
            out[kept++] = out[i];
        }
    }
    return out.first(kept);
}

}  // namespace

double pwm_turn_off_offset(double duty, double dead_time, double period) {
    return std::clamp(std::clamp(duty, 0.0, 1.0) * period - std::max(dead_time, 0.0), 0.0, period);
}

std::optional<double> pwm_edge_times(double t, double end, double h, double period, double shift,
                                     std::span<const double> offsets) {
    if (!(period > 0.0) || !std::isfinite(period)) {
        return std::nullopt;
    }
    const double tol = edge_search_tolerance(h, t);
    std::array<double, inline_offsets> inline_storage{};
    std::vector<double> heap_storage;
    std::span<double> storage(inline_storage);
    if (offsets.size() + 2 > inline_offsets) {
        heap_storage.resize(offsets.size() + 2);
        storage = heap_storage;
    }
    const double p = pwm_position(t, shift, period);
    double best = std::numeric_limits<double>::infinity();
    for (const double e : period_offsets(offsets, period, tol, storage)) {
        double d = e - p;
        if (d <= tol) {
            d += period;
        }
        if (d > tol && t + d < best && t + d <= end + tol) {
            best = t + d;
        }
    }
    if (!std::isfinite(best)) {
        return std::nullopt;
    }
    return best;
}

}  // namespace tarvex::v1
