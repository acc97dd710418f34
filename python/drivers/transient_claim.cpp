#include "drivers/transient_claim.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarvex::v1 {

namespace {

// Circuits being run and the thread that runs each. The count lets the check that every
// Circuit argument passes skip the lock while nothing runs.
struct ClaimTable {
    std::mutex mutex;
    std::unordered_map<const Circuit*, std::thread::id> owners;
    std::atomic<int> count{0};
};

ClaimTable& claims() {
    static ClaimTable table;
    return table;
}

}  // namespace

TransientClaim::TransientClaim(const Circuit& circuit) : circuit(circuit) {
    ClaimTable& table = claims();
    const std::lock_guard lock(table.mutex);
    if (!table.owners.emplace(&circuit, std::this_thread::get_id()).second) {
        throw std::runtime_error(circuit_in_use_message());
    }
    table.count.fetch_add(1, std::memory_order_release);
}

TransientClaim::~TransientClaim() {
    ClaimTable& table = claims();
    const std::lock_guard lock(table.mutex);
    table.owners.erase(&circuit);
    table.count.fetch_sub(1, std::memory_order_release);
}

void refuse_if_claimed_elsewhere(const Circuit& circuit) {
    ClaimTable& table = claims();
    if (table.count.load(std::memory_order_acquire) == 0) {
        return;
    }
    const std::lock_guard lock(table.mutex);
    const auto found = table.owners.find(&circuit);
    if (found != table.owners.end() && found->second != std::this_thread::get_id()) {
        throw std::runtime_error(circuit_in_use_message());
    }
}

}  // namespace tarvex::v1
