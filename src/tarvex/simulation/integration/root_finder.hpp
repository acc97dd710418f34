#pragma once

namespace tarvex::v1 {

// What one probe of a root search found at a point of its bracket: whether its step could
// be solved, whether the change looked for has happened by that point, and how far the
// watched quantity stands from it (zero at the change; only read when aiming).
struct RootProbe {
    bool solved = true;
    bool changed = false;
    double margin = 0.0;
};

// A bracket of the change: nothing changed by `before`, changed by `after`.
struct RootBracket {
    double before = 0.0;
    double after = 0.0;
    // A probe could not be solved; the bracket is the last one the probes established.
    bool probe_failed = false;
};

// The one root search of the step core: a threshold crossing, a commutation within a step,
// narrowed by probes until the bracket is no wider than resolution or max_probes probes have
// run. Each probe is at the bracket's middle; with aim, once two probes short of the change
// gave different margins, at the zero of the straight line through them instead, just on the
// far side from where the last probe ended: close to a straight line in time, a margin closes
// the bracket in a few probes where halving takes ten. origin_margin is the margin at the
// bracket's start. probe(point) -> RootProbe.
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
        // Far from zero the bracket reaches the axis' own unit: no point lies inside it.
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
