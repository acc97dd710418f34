#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex::v1 {

class Circuit;

// Capacitor islands and the rows that hold their cut-set equations in a transient system.
//
// An island is a group of two or more nodes joined by capacitors, none of them joined to
// ground by a capacitor or held by a voltage source: a flying capacitor between two switches,
// say. When everything else about it is open, only leakage holds such a group: its
// capacitors' companion conductances (C/h, and far more in a micro step) then dwarf the
// conductances that fix its potential by more than the floating-point range, and a node-by-
// node system loses them to rounding, so that the group's potential comes out as noise of any
// size. The sum of the group's rows, its cut-set equation, holds only the currents of the
// branches that leave it, in which the capacitors between its nodes do not appear: the first
// node of each island takes that equation as its row, assembled from those branches alone,
// and the system has the same solution, computed without the loss.
struct CutSetRows {
    // By node: the first node of its island, -1 outside any island. Empty without islands.
    std::vector<int> row_of_node;
    // By device: all of its terminals lie in one island (its currents cancel in that
    // island's cut-set equation). Empty without islands.
    std::vector<std::uint8_t> inside_island;

    bool empty() const { return row_of_node.empty(); }
    // The islands of the circuit as it is.
    static CutSetRows find(const Circuit& circuit);
    // Both ends of a branch between nodes a and b lie in one island.
    bool inside(int a, int b) const {
        return a >= 0 && b >= 0 && static_cast<std::size_t>(a) < row_of_node.size() &&
               static_cast<std::size_t>(b) < row_of_node.size() && row_of_node[a] >= 0 &&
               row_of_node[a] == row_of_node[b];
    }
};

// A sink (stamp_sink.hpp) that writes every entry as usual and, for a branch that leaves an
// island, into the island's cut-set row as well; the entries of a branch inside an island
// leave that row out. `inside` is set before each branch is stamped.
template <typename Sink>
struct CutSetSink {
    Sink& sink;
    const int* row_of_node;
    int nodes;
    bool inside = false;

    void matrix(int row, int col, double value) {
        const int cut = row >= 0 && row < nodes ? row_of_node[row] : -1;
        if (cut < 0) {
            sink.matrix(row, col, value);
        } else if (inside) {
            if (row != cut) {
                sink.matrix(row, col, value);
            }
        } else {
            sink.matrix(row, col, value);
            if (row != cut) {
                sink.matrix(cut, col, value);
            }
        }
    }
    void residual(int row, double value) {
        const int cut = row >= 0 && row < nodes ? row_of_node[row] : -1;
        if (cut < 0) {
            sink.residual(row, value);
        } else if (inside) {
            if (row != cut) {
                sink.residual(row, value);
            }
        } else {
            sink.residual(row, value);
            if (row != cut) {
                sink.residual(cut, value);
            }
        }
    }
};

}  // namespace tarvex::v1
