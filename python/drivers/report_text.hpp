#pragma once

#include <string>
#include <string_view>

namespace tarvex::v1 {

// Number and name formatting shared by the validation and benchmark reports. Numbers are
// written independently of the process locale.

// Fixed-point with the given digits after the decimal point ("2.500", "400000").
void append_fixed(std::string& out, double value, int digits);
// Scientific with six digits after the point and at least two exponent digits
// ("1.000000e-01").
void append_scientific(std::string& out, double value);
// Scientific as above; null for NaN and the infinities, which JSON has no number for.
void append_json_number(std::string& out, double value);
// The text between double quotes, with quotes, reverse solidi and control characters
// escaped, so that any name gives a valid JSON string.
void append_json_string(std::string& out, std::string_view text);
// The text as one CSV field: quoted, with quotes doubled, only when it holds a comma, a
// quote or a line break, so that it never shifts the columns.
void append_csv_field(std::string& out, std::string_view text);

}  // namespace tarvex::v1
