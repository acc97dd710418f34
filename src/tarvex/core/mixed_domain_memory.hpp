#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvex/core/control_blocks.hpp"

namespace tarvex::v1 {

class Circuit;

// The values of a state map's entries, saved where they live: a mixed-domain step only adds
// entries and never moves one, so each saved value goes back through its place. Saving again
// reuses the storage of the last save.
template <class Map>
class SavedMapValues {
public:
    using Value = typename Map::mapped_type;

    void save(Map& map) {
        places.clear();
        count = 0;
        for (auto& entry : map) {
            places.push_back(&entry.second);
            if (count < values.size()) {
                values[count] = entry.second;
            } else {
                values.push_back(entry.second);
            }
            ++count;
        }
    }

    // False when the map gained entries since the save: they are removed again.
    bool restore(Map& map) {
        const bool added = map.size() != count;
        if (added) {
            std::vector<const Value*> kept(places.begin(), places.end());
            std::sort(kept.begin(), kept.end());
            for (auto it = map.begin(); it != map.end();) {
                it = std::binary_search(kept.begin(), kept.end(), &it->second) ? std::next(it) : map.erase(it);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            *places[i] = values[i];
        }
        return !added;
    }

private:
    std::vector<Value*> places;
    std::vector<Value> values;
    std::size_t count = 0;
};

// What the mixed-domain steps carry from one call to the next (the control blocks' outputs,
// integrals, held samples and clocks, the event devices' states and timers, delay buffers and
// filter histories, the duty each generator holds), saved so that a step that only reads the
// channels of a state can be undone.
class MixedDomainMemory {
public:
    void save(Circuit& circuit, const std::vector<GeneratorDuty>& generator_duties);
    // False when the step had added entries, which are gone again: whatever pointed at them
    // must find its entries anew.
    bool restore(Circuit& circuit, std::vector<GeneratorDuty>& generator_duties);

private:
    SavedMapValues<std::unordered_map<std::string, double>> control_values;
    SavedMapValues<std::unordered_map<std::string, double>> previous_inputs;
    SavedMapValues<std::unordered_map<std::string, double>> last_update_times;
    SavedMapValues<std::unordered_map<std::string, bool>> discrete_states;
    SavedMapValues<std::unordered_map<std::string, std::deque<std::pair<double, double>>>> delay_buffers;
    SavedMapValues<std::unordered_map<std::string, std::deque<double>>> transfer_inputs;
    SavedMapValues<std::unordered_map<std::string, std::deque<double>>> transfer_outputs;
    std::vector<GeneratorDuty> duties;
};

}  // namespace tarvex::v1
