#pragma once

#include <array>
#include <cstddef>

namespace tarvex::v1 {

// The terminals and branch currents of one device, held inline. The loops that walk every
// device (assembly, history updates) read these rather than the connection records, whose
// node lists are an allocation each, wherever the heap put them: after a netlist parse, far
// apart from one another and from the devices.
struct DeviceTerminals {
    static constexpr std::size_t max_terminals = 4;  // a transformer's

    std::array<int, max_terminals> nodes{-1, -1, -1, -1};  // past the device's own terminals: ground
    int branch_index = -1;
    int branch_index2 = -1;
};

}  // namespace tarvex::v1
