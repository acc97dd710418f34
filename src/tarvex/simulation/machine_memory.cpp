#include "tarvex/simulation/machine_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace tarvex::v1 {

namespace {

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// The number a control group file holds, or +inf for "max", a missing file or anything else.
double control_group_limit(const char* path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::numeric_limits<double>::infinity();
    }
    const double limit = std::strtod(text.c_str(), nullptr);
    return limit > 0.0 ? limit : std::numeric_limits<double>::infinity();
}

// The soft limit the process runs under for one resource, or +inf without one.
double resource_limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(limit.rlim_cur);
}

}  // namespace

double usable_memory_bytes() {
    // A container's limit, under the second and the first control group hierarchies, binds
    // before the machine's memory does, and so does a cap on the process's address space or
    // data (ulimit -v, -d), past which allocations fail; the process may change its caps, so
    // those are read at every call.
    static const double machine = std::min({physical_memory_bytes(), control_group_limit("/sys/fs/cgroup/memory.max"),
                                            control_group_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes")});
    return std::min({machine, resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA)});
}

}  // namespace tarvex::v1
