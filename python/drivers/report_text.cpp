/*
 * Appends locale-independent numbers and escaped names to a caller's string. Both number writers
 * go through std::to_chars into a stack buffer, and the JSON writer turns non-finite values into
 * null first. The JSON string writer escapes quotes, reverse solidi and control characters, and
 * the CSV writer quotes a field only when it needs it.
 */
#include "drivers/report_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tarvex::v1 {

namespace {

template <typename... Format>
void append_chars(std::string& out, double value, Format... format) {
    // Large enough for any double in fixed notation with a few digits after the point.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format...);
    out.append(buffer.data(), result.ptr);
}

}  // namespace

void append_fixed(std::string& out, double value, int digits) {
    append_chars(out, value, std::chars_format::fixed, digits);
}

void append_scientific(std::string& out, double value) {
    // Precision 6 gives six digits after the point, as in 1.000000e-01.
    append_chars(out, value, std::chars_format::scientific, 6);
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_scientific(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_csv_field(std::string& out, std::string_view text) {
    // A field without commas, quotes or line breaks is appended unquoted.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // Each quote is doubled inside the quotes, so a"b is written as "a""b".
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

}  // namespace tarvex::v1
