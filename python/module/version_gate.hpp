#pragma once

#include <cstring>

namespace tarvex::python {

// The interpreter passes when its version string begins with the version the module
// was compiled for and the next character is not a digit ("3.11" passes "3.11.7",
// refuses "3.110").
inline bool interpreter_version_matches(const char* compiled_for, const char* interpreter_version) {
    const std::size_t length = std::strlen(compiled_for);
    if (std::strncmp(interpreter_version, compiled_for, length) != 0) {
        return false;
    }
    const char next = interpreter_version[length];
    return !(next >= '0' && next <= '9');
}

}  // namespace tarvex::python
