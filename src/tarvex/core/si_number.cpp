#include "tarvex/core/si_number.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#if defined(__APPLE__)
#include <xlocale.h>
#else
#include <locale.h>
#endif

namespace tarvex::v1 {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A netlist must read the same on every host, whatever locale the embedding process set.
locale_t c_numeric_locale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// strtod in the C locale; newlocale fails only when memory is exhausted, and strtod is the
// closest stand-in then.
double c_strtod(const char* begin, char** end) {
    const locale_t locale = c_numeric_locale();
    return locale != static_cast<locale_t>(0) ? strtod_l(begin, end, locale) : std::strtod(begin, end);
}

std::string_view trim_c_space(std::string_view text) {
    while (!text.empty() && is_c_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct SiPrefix {
    int exponent = 0;        // the prefix's power of ten
    std::size_t length = 0;  // characters of the suffix the prefix takes
};

// The letter alone decides the power of ten; the length covers the long word where it is
// written out, so that what follows it is the unit.
SiPrefix si_prefix(std::string_view suffix) {
    std::string s(suffix);
    std::transform(s.begin(), s.end(), s.begin(), ascii_lower);
    const auto written = [&s](int exponent, std::string_view word, std::string_view short_form) {
        return SiPrefix{exponent, starts_with(s, word) ? word.size() : short_form.size()};
    };
    if (starts_with(s, "t")) {
        return written(12, "tera", "t");
    }
    if (starts_with(s, "g")) {
        return written(9, "giga", "g");
    }
    if (starts_with(s, "meg")) {
        return written(6, "mega", "meg");
    }
    if (starts_with(suffix, "M")) {
        return {6, 1};
    }
    if (starts_with(s, "k")) {
        return written(3, "kilo", "k");
    }
    if (starts_with(s, "milli")) {
        return {-3, 5};
    }
    if (starts_with(s, "u") || starts_with(s, "micro")) {
        return written(-6, "micro", "u");
    }
    if (starts_with(s, "n")) {
        return written(-9, "nano", "n");
    }
    if (starts_with(s, "p")) {
        return written(-12, "pico", "p");
    }
    if (starts_with(s, "f")) {
        return written(-15, "femto", "f");
    }
    if (starts_with(s, "m")) {
        return {-3, 1};
    }
    return {};
}

// The decimal that number writes, its own exponent raised by exponent ("3.3e-6" and 6 give
// "3.3e0"); nullopt for the forms that are no plain decimal (hexadecimal, inf, nan) and for
// an exponent too long to add to.
std::optional<std::string> shifted_decimal(std::string_view number, int exponent) {
    number = trim_c_space(number);
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    const bool plain = std::all_of(mantissa.begin(), mantissa.end(), [](char c) {
        return is_ascii_digit(c) || c == '.' || c == '+' || c == '-';
    });
    if (!plain) {
        return std::nullopt;
    }
    long long own = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        if (starts_with(digits, "+")) {
            digits.remove_prefix(1);
        }
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), own);
        // An exponent this far out over- or underflows whatever the prefix adds to it.
        if (error != std::errc{} || end != digits.data() + digits.size() || own > 100000 || own < -100000) {
            return std::nullopt;
        }
    }
    return std::string(mantissa) + "e" + std::to_string(own + exponent);
}

// number (read from its text) times 10^exponent, rounded once: "100u" is the double nearest
// 1e-4, which 100 * 1e-6 is not, and "3.3e-6M" the double nearest 3.3. A decimal is read
// again with the exponents combined; the other forms take the exact power of ten once.
double scaled_by_power_of_ten(std::string_view text, double number, int exponent) {
    if (exponent == 0) {
        return number;
    }
    if (const std::optional<std::string> decimal = shifted_decimal(text, exponent)) {
        char* end = nullptr;
        const double value = c_strtod(decimal->c_str(), &end);
        if (end == decimal->c_str() + decimal->size()) {
            return value;
        }
    }
    double power = 1.0;
    for (int k = 0; k < std::abs(exponent); ++k) {
        power *= 10.0;  // exact up to 1e22
    }
    return exponent > 0 ? number * power : number / power;
}

// "1_000", "1,000", "1k5", "1.5.3" and "2001-12-14" would otherwise read as 1, 1, 1000, 1.5
// and 2001: a unit is a word, so one that starts like more of the number (or like another)
// means the number is written wrongly.
bool unit_continues_number(std::string_view unit) {
    unit = trim_c_space(unit);
    if (unit.empty()) {
        return false;
    }
    const char first = unit.front();
    // A sign starts another number ("-12" of a date), but may join a unit's words
    // ("kilo-ohm").
    const bool signed_number =
        (first == '-' || first == '+') && unit.size() > 1 && (is_ascii_digit(unit[1]) || unit[1] == '.');
    return first == '_' || first == '.' || first == ',' || signed_number || is_ascii_digit(first);
}

}  // namespace

double parse_si_number(const std::string& text) {
    if (text.empty()) {
        return 0.0;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    const double number = c_strtod(begin, &end);
    if (end == begin) {
        throw std::invalid_argument("invalid numeric value");
    }
    const std::string_view written(begin, static_cast<std::size_t>(end - begin));
    const std::string_view suffix = trim_c_space(std::string_view(text).substr(written.size()));
    if (suffix.empty()) {
        return number;
    }
    const SiPrefix prefix = si_prefix(suffix);
    if (unit_continues_number(suffix.substr(prefix.length))) {
        throw MalformedNumber("invalid numeric value");
    }
    return scaled_by_power_of_ten(written, number, prefix.exponent);
}

}  // namespace tarvex::v1
