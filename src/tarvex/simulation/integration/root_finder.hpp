#pragma once

namespace tarvex::v1 {

// One probe's finding; margin, the watched quantity's distance from the change, is read only when aiming.
struct RootProbe {
    bool solved = true;
    bool changed = false;
    double margin = 0.0;
};

// Nothing changed by `before`, changed by `after`.
struct RootBracket {
    double before = 0.0;
    double after = 0.0;
    // A probe failed; the bracket is the last one established.
    bool probe_failed = false;
};

// The step core's one root search. With aim, once two probes short of the change differ in
// margin, probes go just past their line's zero instead of halving: a near-linear margin
// closes in a few probes where halving takes ten.
template <typename Probe>
RootBracket narrow_root_bracket(RootBracket bracket, double resolution, int max_probes, bool aim,
                                double origin_margin, Probe&& probe) {
    double earlier = bracket.before;
    double earlier_margin = origin_margin;
    double later = bracket.before;
    double later_margin = origin_margin;
    bool last_changed = true;
    for (int k = 0; k < max_probes && bracket.after - bracket.before > resolution; ++k) {
        double next = 0.5 * (bracket.before + bracket.after);
        if (aim && later > earlier && later_margin != earlier_margin) {
            const double zero = later - later_margin * (later - earlier) / (later_margin - earlier_margin);
            const double aimed = zero + (last_changed ? -0.5 : 0.5) * resolution;
            if (aimed > bracket.before && aimed < bracket.after) {
                next = aimed;
            }
        }
        // Far from zero no point may lie inside the bracket.
        if (!(next > bracket.before && next < bracket.after)) {
            break;
        }
        const RootProbe found = probe(next);
        if (!found.solved) {
            bracket.probe_failed = true;
            break;
        }
        last_changed = found.changed;
        if (found.changed) {
            bracket.after = next;
            continue;
        }
        bracket.before = next;
        if (later > earlier) {
            earlier = later;
            earlier_margin = later_margin;
        }
        later = next;
        later_margin = found.margin;
    }
    return bracket;
}

}  // namespace tarvex::v1
