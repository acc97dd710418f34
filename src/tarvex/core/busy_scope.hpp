#pragma once

#include <atomic>

#include "tarvex/core/analysis_claim.hpp"

namespace tarvex::v1 {

// Marks an object walked (assembled, stepped, solved) by the calling thread for as long as
// the scope lives; scopes nest. Code that lets other threads run while it works (a driver
// that releases a global lock) takes a claim, a reservation or a scope before it lets them
// in, so no change they make can start inside its work. A walk from a thread other than
// the holder is refused (AnalysisFlag). Each walk first asks the holder's interruption
// check, if it installed one: the point where a long analysis can be stopped.
class BusyScope {
public:
    explicit BusyScope(const AnalysisFlag& flag) : flag(flag) {
        flag.enter();
        flag.walks.fetch_add(1, std::memory_order_relaxed);
        if (flag.interruption.check != nullptr) {
            try {
                flag.interruption.check(flag.interruption.context);
            } catch (...) {
                leave();
                throw;
            }
        }
    }
    ~BusyScope() { leave(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    void leave() noexcept {
        if (flag.walks.fetch_sub(1, std::memory_order_relaxed) == 1) {
            flag.leave_if_idle();
        }
    }

    const AnalysisFlag& flag;
};

}  // namespace tarvex::v1
