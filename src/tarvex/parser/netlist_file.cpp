/*
 * Reads a whole netlist file into memory through POSIX calls and turns each failure into a message
 * instead of blocking or throwing. The descriptor belongs to FileDescriptor, which closes it on
 * every return. The file's type and size come from fstat on the descriptor already opened. A read
 * loop then fills a buffer sized from that stat size, growing it up to one byte past the size
 * limit.
 */
#include "tarvex/parser/netlist_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvex/parser/yaml_encoding.hpp"

namespace tarvex::v1::parser {

namespace {

// Closes its descriptor on destruction; the -1 returned by a failed open is never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int fd;
};

// The path as text that Python can always read back.
std::string quoted(const std::filesystem::path& path) { return escape_invalid_utf8(path.string()); }

NetlistFileError cannot_read(const std::filesystem::path& path, const std::string& reason) {
    return {"Cannot read file: " + quoted(path) + " (" + reason + ")"};
}

}  // namespace

std::variant<NetlistText, NetlistFileError> read_netlist_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // A failed open, a failed fstat and a directory all give the same "Cannot open file" message.
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        return NetlistFileError{"Cannot open file: " + quoted(path)};
    }
    if (!S_ISREG(status.st_mode)) {
        return cannot_read(path, "not a regular file");
    }
    const std::string too_large = "larger than " + std::to_string(max_netlist_file_bytes) + " bytes";
    if (static_cast<std::uintmax_t>(status.st_size) > max_netlist_file_bytes) {
        return cannot_read(path, too_large);
    }
    // The size may change while reading: read up to one byte past the bound to tell.
    NetlistText netlist;
    // The extra byte reveals a file that grew after fstat: a read that fills it forces another
    // round.
    netlist.text.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t length = 0;
    for (;;) {
        // The buffer is full: if it already holds more than the limit, the file is too large;
        // otherwise it doubles, capped at limit + 1. For example, a stat size of 10 gives a buffer
        // of 11, and if all 11 bytes are read the buffer grows to 22.
        if (length == netlist.text.size()) {
            if (length > max_netlist_file_bytes) {
                return cannot_read(path, too_large);
            }
            netlist.text.resize(std::min(2 * length, max_netlist_file_bytes + 1));
        }
        const ssize_t count = ::read(file.fd, netlist.text.data() + length, netlist.text.size() - length);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) {
                continue;
            }
            return cannot_read(path, "read failed");
        }
        length += static_cast<std::size_t>(count);
    }
    netlist.text.resize(length);
    return netlist;
}

}  // namespace tarvex::v1::parser
