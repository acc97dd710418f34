#include "drivers/nearest_sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::v1 {

NearestSample::NearestSample(const std::vector<std::pair<double, double>>& samples) : samples(samples) {
    // A sample whose time is not finite is never nearer than the largest double.
    std::vector<std::size_t> order;
    order.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::isfinite(samples[i].first)) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return samples[a].first < samples[b].first; });
    const std::size_t n = order.size();
    times.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        times[k] = samples[order[k]].first;
    }
    listed = std::move(order);
    smallest.assign(2 * n, 0);
    std::copy(listed.begin(), listed.end(), smallest.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t k = n; k-- > 1;) {
        smallest[k] = std::min(smallest[2 * k], smallest[2 * k + 1]);
    }
}

std::size_t NearestSample::first_listed(std::size_t first, std::size_t last) const {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    const std::size_t n = listed.size();
    for (std::size_t lo = first + n, hi = last + n + 1; lo < hi; lo /= 2, hi /= 2) {
        if (lo & 1U) {
            best = std::min(best, smallest[lo++]);
        }
        if (hi & 1U) {
            best = std::min(best, smallest[--hi]);
        }
    }
    return best;
}

double NearestSample::value_near(double t) const {
    if (!std::isfinite(t) || times.empty()) {
        return 0.0;
    }
    // The computed distance never grows towards t from either side (rounding is monotonic),
    // so the nearest samples are the last one before t and the first one from t on, and
    // all samples at the smallest distance, however many, lie in one run of positions
    // around them.
    const auto distance = [&](std::size_t k) { return std::abs(t - times[k]); };
    const std::size_t n = times.size();
    const std::size_t after = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    double nearest = std::numeric_limits<double>::infinity();
    if (after > 0) {
        nearest = distance(after - 1);
    }
    if (after < n) {
        nearest = std::min(nearest, distance(after));
    }
    if (!(nearest < std::numeric_limits<double>::max())) {
        return 0.0;
    }
    std::size_t first = after;
    if (after > 0 && distance(after - 1) == nearest) {
        // The first position before t at that distance: distances fall towards t.
        std::size_t lo = 0;
        std::size_t hi = after - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (distance(mid) <= nearest) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        first = lo;
    }
    std::size_t last = after - 1;
    if (after < n && distance(after) == nearest) {
        // The last position from t on at that distance: distances rise away from t.
        std::size_t lo = after;
        std::size_t hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = hi - (hi - lo) / 2;
            if (distance(mid) <= nearest) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        last = lo;
    }
    return samples[first_listed(first, last)].second;
}

}  // namespace tarvex::v1
