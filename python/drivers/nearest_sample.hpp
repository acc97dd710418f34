#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvex::v1 {

// The value of the sample nearest in time to a query, as a scan of the samples in list
// order finds it: the distance is |t - t_sample| as computed in doubles, a sample replaces
// the best one only when strictly nearer (so the first of equal distances wins), and none
// is taken whose distance is not below the largest finite double (a NaN or infinite time,
// or a distance that overflows). Sorted once, each query then takes logarithmic time. The
// samples must outlive it.
class NearestSample {
public:
    explicit NearestSample(const std::vector<std::pair<double, double>>& samples);

    // The nearest sample's value, or 0 when no sample qualifies.
    double value_near(double t) const;

private:
    // The smallest list index among the sorted positions first..last (inclusive).
    std::size_t first_listed(std::size_t first, std::size_t last) const;

    const std::vector<std::pair<double, double>>& samples;
    // The samples with finite times, by time: their times, and their indices in the list.
    std::vector<double> times;
    std::vector<std::size_t> listed;
    // Bottom-up segment tree of the smallest list index over ranges of sorted positions.
    std::vector<std::size_t> smallest;
};

}  // namespace tarvex::v1
