#pragma once

#include <string>

namespace tarvex::v1 {

// A number as messages write it: fixed notation, six digits after the point (1e-5 reads
// 0.000010). Independent of the process locale, unlike printf.
std::string fixed_notation(double value);

}  // namespace tarvex::v1
