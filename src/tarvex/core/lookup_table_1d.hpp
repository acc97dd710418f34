#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvex::v1 {

// Piecewise-linear table y(x), held flat beyond its ends. x is expected ascending; the
// table is stored as given and interpolation only reads the points that have both an x
// and a y value.
class LookupTable1D {
public:
    LookupTable1D() = default;
    LookupTable1D(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {}

    const std::vector<double>& x_data() const { return x_; }
    const std::vector<double>& y_data() const { return y_; }
    std::size_t size() const { return x_.size(); }
    bool empty() const { return x_.empty(); }

    double interpolate(double x) const;
    double operator()(double x) const { return interpolate(x); }

private:
    std::vector<double> x_;
    std::vector<double> y_;
};

}  // namespace tarvex::v1
