#pragma once

// Runs a benchmark case in a child process, so that the case's peak resident memory is its
// own (the kernel keeps one high-water mark per process), and runs ngspice, when it is on the
// PATH, on a netlist written to a temporary file, for side-by-side figures. POSIX only.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex_benchmarks {

struct ChildRun {
    bool ok = false;           // exited with status 0
    std::string output;        // everything the child wrote to its standard output
    double peak_rss_mib = 0.0;  // the child's peak resident memory
    double wall_seconds = 0.0;
};

namespace detail {

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for pid, filling the exit state and the peak memory of run.
inline void reap(pid_t pid, ChildRun& run) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    }
}

}  // namespace detail

// Forks; the child runs body with its standard output going to the parent and exits. Call it
// before the parent holds much memory: the child starts from a copy of the parent.
inline ChildRun run_in_child(const std::function<void()>& body) {
    ChildRun run;
    std::fflush(stdout);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[1]);
        body();
        std::fflush(stdout);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    run.output = detail::read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    detail::reap(pid, run);
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The path of the ngspice executable when one is on the PATH.
inline std::optional<std::string> ngspice_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::string candidate = std::string(dir) + "/ngspice";
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// Runs `ngspice -b` on the netlist, written to a temporary file that is removed afterwards.
// The netlist's control block prints what the caller wants to read back (its `rusage`
// output gives the analysis and parse times).
inline std::optional<ChildRun> run_ngspice(const std::string& netlist) {
    static const std::optional<std::string> executable = ngspice_path();
    if (!executable) {
        return std::nullopt;
    }
    std::string file_name = (std::filesystem::temp_directory_path() / "tarvex_benchmark_XXXXXX.cir").string();
    const int fd = ::mkstemps(file_name.data(), 4);
    if (fd < 0) {
        return std::nullopt;
    }
    const bool written = ::write(fd, netlist.data(), netlist.size()) == static_cast<ssize_t>(netlist.size());
    ::close(fd);
    std::optional<ChildRun> result;
    if (written) {
        result = run_in_child([&] {
            // ngspice reports to both streams; the parent reads standard output only.
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(executable->c_str(), "ngspice", "-b", file_name.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        });
    }
    std::filesystem::remove(file_name);
    return result;
}

// The number after "key" and the next '=' in text, as ngspice prints it ("key = value"); NaN
// when the key is absent.
inline double printed_value(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return std::nan("");
    }
    const std::size_t equals = text.find('=', at + key.size());
    if (equals == std::string::npos) {
        return std::nan("");
    }
    return std::strtod(text.c_str() + equals + 1, nullptr);
}

}  // namespace tarvex_benchmarks
