#pragma once

#include <atomic>

namespace tarvex::v1 {

// How many assemblies, steps or solves are walking an object right now. Atomic, because a
// second thread may ask while the first is inside a callback. A copy starts idle: nothing
// is walking the new object.
class BusyCount {
public:
    BusyCount() = default;
    BusyCount(const BusyCount&) noexcept {}
    BusyCount& operator=(const BusyCount&) noexcept { return *this; }

    bool busy() const noexcept { return depth.load(std::memory_order_acquire) != 0; }

private:
    friend class BusyScope;
    mutable std::atomic<int> depth{0};
};

// Marks an object busy for as long as the scope lives; scopes nest. Code that lets other
// threads run while it works (a driver that releases a global lock) takes the scope
// before it lets them in, so no change they make can start inside its work.
class BusyScope {
public:
    explicit BusyScope(const BusyCount& count) noexcept : count(count) {
        count.depth.fetch_add(1, std::memory_order_acq_rel);
    }
    ~BusyScope() { count.depth.fetch_sub(1, std::memory_order_acq_rel); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    const BusyCount& count;
};

}  // namespace tarvex::v1
