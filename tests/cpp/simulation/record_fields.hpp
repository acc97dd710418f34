#pragma once

#include <initializer_list>
#include <type_traits>

#include <gtest/gtest.h>

// Defaults tables: one row per field. Numbers, flags and enumerations are compared as
// doubles so that one table holds a whole record.
struct FieldValue {
    template <class Actual, class Expected>
    FieldValue(const char* field, Actual a, Expected e) : name(field), actual(number(a)), expected(number(e)) {}

    const char* name;
    double actual;
    double expected;

private:
    template <class T>
    static double number(T value) {
        if constexpr (std::is_enum_v<T>) {
            return static_cast<double>(static_cast<std::underlying_type_t<T>>(value));
        } else {
            return static_cast<double>(value);
        }
    }
};

inline void expect_fields(const char* record, std::initializer_list<FieldValue> fields) {
    for (const FieldValue& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << record << "." << f.name;
    }
}
