#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace tarvex::v1::parser {

// Largest netlist file that load() reads: far above any real netlist, and small enough
// that the text and its parsed document fit in memory.
inline constexpr std::size_t max_netlist_file_bytes = std::size_t{64} << 20;

// The text of a netlist file, or the uncoded diagnostic that says why there is none:
// "Cannot open file: " + path when it does not open or is a directory, "Cannot read file: "
// + path + a reason when it is not a regular file (a FIFO or a device would block or
// never end), is larger than max_netlist_file_bytes, or fails to read. A FIFO is opened
// without waiting for a writer, so no case blocks. Bytes of the path that are not UTF-8
// are written as \xNN.
struct NetlistText {
    std::string text;
};
struct NetlistFileError {
    std::string message;
};
std::variant<NetlistText, NetlistFileError> read_netlist_file(const std::filesystem::path& path);

}  // namespace tarvex::v1::parser
