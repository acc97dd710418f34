#pragma once

#include <stdexcept>
#include <string>

namespace tarvex::v1 {

// What parse_si_number throws for a number whose unit text, after any SI prefix, starts
// with '_', '.', ',', a sign or a digit ("1_000", "1,000", "1k5", "1.5.3", "2001-12-14"): a
// number written wrongly, not a word.
struct MalformedNumber : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The one reading of a number a netlist writes, single value or list element alike: a C
// floating-point number followed by an optional SI prefix and unit ("4.7u", "10 meg",
// "2.5kohm"), read the same whatever locale the process set. A prefixed value is the
// decimal the text writes, rounded once ("3.3e-6M" is 3.3). Throws std::invalid_argument
// "invalid numeric value" when no number starts the text, and MalformedNumber (with the
// same text) when its unit continues the number.
double parse_si_number(const std::string& text);

}  // namespace tarvex::v1
