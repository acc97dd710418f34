/*
 * Checks that interpreter_version_matches accepts an interpreter string only when it begins with
 * the compiled-for major.minor, followed by its end, a dot, a letter or a space.
 */
#include <gtest/gtest.h>

#include "module/version_gate.hpp"

using tarvex::python::interpreter_version_matches;

struct VersionCase {
    const char* compiled_for;
    const char* interpreter;
    bool accepted;
};

TEST(ModuleEntry, InterpreterVersionGate) {
    // Longer minors such as 3.130 and 3.110 are rejected, as are a shorter prefix, 3.1, and an
    // empty string.
    for (const auto& c : {VersionCase{"3.13", "3.13.1 (main, Dec 3 2024) [Clang 16]", true},
                          VersionCase{"3.13", "3.13", true},
                          VersionCase{"3.13", "3.13a", true},
                          VersionCase{"3.13", "3.13 experimental", true},
                          VersionCase{"3.13", "3.130.0", false},
                          VersionCase{"3.13", "3.12.7", false},
                          VersionCase{"3.13", "3.14.0", false},
                          VersionCase{"3.13", "3.1", false},
                          VersionCase{"3.13", "", false},
                          VersionCase{"3.11", "3.11.7 (main, Jan 1 2024)", true},
                          VersionCase{"3.11", "3.110.1", false}}) {
        EXPECT_EQ(interpreter_version_matches(c.compiled_for, c.interpreter), c.accepted)
            << c.compiled_for << " vs '" << c.interpreter << "'";
    }
}
