#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvex/parser/yaml_parser.hpp"

// Any text may reach load_string. It must not crash, hang or throw: every problem of the
// netlist is a diagnostic, read where its value is. An exception escapes this function and
// libFuzzer reports it; a yaml-cpp exception caught past every reader aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool strict : {true, false}) {
        tarvex::v1::parser::YamlParser parser(tarvex::v1::parser::YamlParserOptions{strict, true});
        parser.load_string(text);
        for (const std::string& error : parser.errors()) {
            if (error.rfind("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at line", 0) == 0 ||
                error.rfind("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch (", 0) == 0) {
                std::abort();
            }
        }
    }
    return 0;
}
