/*
 * Records the channel writes of a mixed-domain step so that a later step making the same writes
 * into the same result can store through saved pointers instead of building names. begin decides
 * whether the result is the one the plan was made for. Each add then either writes through the
 * next planned slot, or writes by name and extends the plan. end stamps the result with the plan's
 * number and draws a fresh number when the step planned anew. A step calls begin, then its writes,
 * then end or abandon.
 */
#include "tarvex/core/channel_plan.hpp"

#include <atomic>

namespace tarvex::v1 {

namespace {

// Plan numbers are unique across circuits, so that a result that two circuits step in turn
// is never taken for the other's.
std::atomic<std::uint64_t> last_plan_number{0};

}  // namespace

// Maps each suffix to the text appended to a component's name; None returns an empty view, so the
// key stays the bare name.
std::string_view channel_suffix_text(ChannelSuffix suffix) {
    switch (suffix) {
        case ChannelSuffix::Duty:
            return ".duty";
        case ChannelSuffix::Carrier:
            return ".carrier";
        case ChannelSuffix::TripTimer:
            return ".trip_timer";
        case ChannelSuffix::I2t:
            return ".i2t";
        case ChannelSuffix::State:
            return ".state";
        case ChannelSuffix::NoState:
            return ".no_state";
        case ChannelSuffix::NcState:
            return ".nc_state";
        case ChannelSuffix::Trigger:
            return ".trigger";
        case ChannelSuffix::CurrentEstimate:
            return ".i_est";
        case ChannelSuffix::Coupling:
            return ".k";
        case ChannelSuffix::Mutual:
            return ".mutual";
        case ChannelSuffix::EffectiveInductance:
            return ".l_eff";
        case ChannelSuffix::None:
            break;
    }
    return {};
}

bool ChannelPlan::begin(MixedDomainStepResult& step_result, const std::vector<VirtualComponent>& list) {
    result = &step_result;
    components = &list;
    next = 0;
    written.clear();
    // Going through the plan needs a valid plan, a nonzero number that the result carries in its
    // spares, and the channel count the planned step left. end never assigns 0, so a result
    // carrying 0 always plans anew.
    through_plan = valid && number != 0 && step_result.spares.plan == number &&
                   step_result.channel_values.size() == channels;
    if (!through_plan) {
        step_result.clear_for_reuse();
        plan.clear();
    }
    return through_plan;
}

void ChannelPlan::add(const Write& write, double value) {
    written.push_back({write, value});
    if (!through_plan) {
        write_by_name(write, value);
        return;
    }
    // A write matches only when it is the next planned one, in order, with the same component,
    // suffix and if_absent flag.
    if (next < plan.size() && plan[next].write == write) {
        // A null slot is a write_if_absent that found its channel already present; it writes
        // nothing now, as when it was planned.
        if (double* slot = plan[next].value) {
            *slot = value;
        }
        ++next;
        return;
    }
    // On the first mismatch every write of this step is replayed by name, the current one
    // included, since it is already in written.
    write_again_by_name();
}

void ChannelPlan::write_by_name(const Write& write, double value) {
    key.assign((*components)[write.component].name);
    key.append(channel_suffix_text(write.suffix));
    double* slot = nullptr;
    // write_if_absent leaves an existing channel alone, and its plan entry keeps a null slot.
    if (!write.if_absent || !result->channel_values.contains(key)) {
        slot = &result->channel(key);
        *slot = value;
    }
    plan.push_back({write, slot});
}

void ChannelPlan::write_again_by_name() {
    through_plan = false;
    result->clear_for_reuse();
    plan.clear();
    for (const Written& w : written) {
        write_by_name(w.write, w.value);
    }
}

void ChannelPlan::end() {
    // A step that made fewer writes than planned would leave the missing channels behind, so it
    // too is redone by name.
    if (through_plan && next != plan.size()) {
        write_again_by_name();
    }
    if (!through_plan) {
        // A replanned step takes a new number, so a result stamped by the old plan no longer
        // matches.
        number = last_plan_number.fetch_add(1, std::memory_order_relaxed) + 1;
        channels = result->channel_values.size();
        valid = true;
    }
    result->spares.plan = number;
    result = nullptr;
}

void ChannelPlan::abandon() {
    // Writing by name makes the result hold exactly what the step wrote before it threw.
    if (result != nullptr && through_plan) {
        write_again_by_name();
    }
    if (result != nullptr) {
        // Clearing the stamp, together with valid = false, makes the next begin plan anew.
        result->spares.plan = 0;
    }
    valid = false;
    result = nullptr;
}

}  // namespace tarvex::v1
