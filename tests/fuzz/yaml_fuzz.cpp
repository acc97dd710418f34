#include <cstddef>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/yaml_parser.hpp"

// Any text may reach load_string. It must not crash or hang, and may leave only through
// the two exceptions a malformed netlist is documented to raise; any other exception
// escapes this function and libFuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool strict : {true, false}) {
        tarvex::v1::parser::YamlParser parser(tarvex::v1::parser::YamlParserOptions{strict, true});
        try {
            parser.load_string(text);
        } catch (const YAML::BadSubscript&) {
        } catch (const YAML::BadConversion&) {
        }
    }
    return 0;
}
