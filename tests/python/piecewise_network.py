"""Exact solutions of piecewise-linear circuits with numpy alone, sharing no code with the
engine: resistors, capacitors, inductors, DC and sine sources, ideal transformers, diodes and
switches as conductances g_on or g_off. Between commutations the state (capacitor voltages,
inductor currents, and the sources' own oscillators) moves by a matrix exponential; a diode
commutes where its voltage changes sign, located by bisection, and a switch on a given
schedule. A run is solved once, as pieces each moving by one configuration's exponential,
and read at any times from them."""

import bisect
import itertools

import numpy as np

from piecewise_buck import expm, expm_many, first_change

LOOKAHEAD = 1e-10  # how far past a state settle asks diode states to hold


class Network:
    def __init__(self):
        self.nodes = {}
        self.conductances = []  # (a, b, g)
        self.capacitors = []  # (a, b, C, v0)
        self.inductors = []  # (a, b, L, i0)
        self.sources = []  # (a, b, offset, amplitude, frequency, phase, level(t) or None)
        self.transformers = []  # (p1, p2, s1, s2, turns ratio)
        self.diodes = []  # (anode, cathode, g_on, g_off)
        self.switches = []  # (a, b, g_on, g_off, closed(t))
        self.cache = {}  # per configuration: (K, M, diode voltages, their signs, {h: expm(M h)})
        self.boundary = 0.0

    def node(self, name):
        if name in ("0", "gnd"):
            return -1
        return self.nodes.setdefault(name, len(self.nodes))

    def resistor(self, a, b, r):
        self.conductances.append((self.node(a), self.node(b), 1.0 / r))

    def capacitor(self, a, b, c, v0=0.0):
        self.capacitors.append((self.node(a), self.node(b), c, v0))

    def inductor(self, a, b, inductance, i0=0.0):
        self.inductors.append((self.node(a), self.node(b), inductance, i0))

    def source(self, a, b, offset=0.0, amplitude=0.0, frequency=0.0, phase=0.0, level=None):
        """offset + amplitude sin(2 pi frequency t + phase); with level, level(t), which
        changes only at the edges a run is given."""
        self.sources.append((self.node(a), self.node(b), offset, amplitude, frequency, phase, level))

    def transformer(self, p1, p2, s1, s2, ratio):
        self.transformers.append((self.node(p1), self.node(p2), self.node(s1), self.node(s2), ratio))

    def diode(self, anode, cathode, g_on=1e3, g_off=1e-9):
        self.diodes.append((self.node(anode), self.node(cathode), g_on, g_off))

    def switch(self, a, b, closed, g_on=1e6, g_off=1e-12):
        self.switches.append((self.node(a), self.node(b), g_on, g_off, closed))

    # The state w holds the capacitor voltages, the inductor currents, a constant 1 and a sine
    # and cosine per source with a frequency: w' = M w within one configuration.
    def start(self, t0=0.0):
        w = [c[3] for c in self.capacitors] + [l[3] for l in self.inductors] + [1.0]
        for _, _, _, _, f, phase, _ in self.sources:
            if f > 0.0:
                w += [np.sin(2 * np.pi * f * t0 + phase), np.cos(2 * np.pi * f * t0 + phase)]
        return np.array(w)

    def _size(self):
        return len(self.capacitors) + len(self.inductors) + 1 + 2 * sum(1 for s in self.sources if s[4] > 0.0)

    def _system(self, conducting, closed):
        """Maps w onto the node voltages and the branch currents (the matrix K) and onto w'
        (the matrix M) for the given diode states, and switch states and source levels."""
        key = (conducting, closed)
        if key in self.cache:
            return self.cache[key]
        n = len(self.nodes)
        branches = len(self.capacitors) + len(self.sources) + 2 * len(self.transformers)
        size, m = n + branches, self._size()
        a_matrix = np.zeros((size, size))
        rhs = np.zeros((size, m))

        def conductance(a, b, g):
            for p, q, s in ((a, a, g), (b, b, g), (a, b, -g), (b, a, -g)):
                if p >= 0 and q >= 0:
                    a_matrix[p, q] += s

        def branch(k, a, b):
            if a >= 0:
                a_matrix[a, k] += 1.0
                a_matrix[k, a] += 1.0
            if b >= 0:
                a_matrix[b, k] -= 1.0
                a_matrix[k, b] -= 1.0

        for a, b, g in self.conductances:
            conductance(a, b, g)
        for (a, k, g_on, g_off), on in zip(self.diodes, conducting):
            conductance(a, k, g_on if on else g_off)
        for (a, b, g_on, g_off, _), on in zip(self.switches, closed[: len(self.switches)]):
            conductance(a, b, g_on if on else g_off)
        k = n
        for j, (a, b, _, _) in enumerate(self.capacitors):
            branch(k, a, b)
            rhs[k, j] = 1.0
            k += 1
        one = len(self.capacitors) + len(self.inductors)
        oscillator = one + 1
        levels = iter(closed[len(self.switches):])
        for a, b, offset, amplitude, f, _, level in self.sources:
            branch(k, a, b)
            rhs[k, one] = next(levels) if level else offset
            if f > 0.0:
                rhs[k, oscillator] = amplitude
                oscillator += 2
            k += 1
        for p1, p2, s1, s2, ratio in self.transformers:
            primary, secondary = k, k + 1
            branch(primary, p1, p2)
            for node, sign in ((s1, 1.0), (s2, -1.0)):
                if node >= 0:
                    a_matrix[node, secondary] += sign
                    a_matrix[primary, node] -= sign * ratio
            a_matrix[secondary, primary] = ratio
            a_matrix[secondary, secondary] = 1.0
            k += 2
        for j, (a, b, _, _) in enumerate(self.inductors):
            column = len(self.capacitors) + j
            if a >= 0:
                rhs[a, column] -= 1.0
            if b >= 0:
                rhs[b, column] += 1.0
        k_matrix = np.linalg.solve(a_matrix, rhs)

        def voltage(x, a, b):
            return (x[a] if a >= 0 else 0.0) - (x[b] if b >= 0 else 0.0)

        m_matrix = np.zeros((m, m))
        for j, (_, _, c, _) in enumerate(self.capacitors):
            m_matrix[j] = k_matrix[n + j] / c
        for j, (a, b, inductance, _) in enumerate(self.inductors):
            m_matrix[len(self.capacitors) + j] = voltage(k_matrix, a, b) / inductance
        oscillator = one + 1
        for *_, f, _, _ in self.sources:
            if f > 0.0:
                w = 2 * np.pi * f
                m_matrix[oscillator, oscillator + 1] = w
                m_matrix[oscillator + 1, oscillator] = -w
                oscillator += 2
        diode_voltages = np.array([voltage(k_matrix, a, k) for a, k, _, _ in self.diodes]).reshape(-1, m)
        # A diode on stays on above -noise, one off turns on above +noise.
        signs = np.where(conducting, -1.0, 1.0) if self.diodes else np.zeros(0)
        self.cache[key] = (k_matrix, m_matrix, diode_voltages, signs, {})
        return self.cache[key]

    def consistent(self, w, conducting, closed):
        """Each diode's state as its voltage at w asks (on above 0 V); a voltage within
        rounding of 0 keeps the state it has."""
        _, _, diode_voltages, signs, _ = self._system(conducting, closed)
        noise = 1e-12 * max(np.abs(w).max(), 1.0)
        return tuple((diode_voltages @ w > signs * noise).tolist())

    def _all_consistent(self, states, conducting, closed):
        """consistent(w, conducting, closed) == conducting for each row w of states."""
        _, _, diode_voltages, signs, _ = self._system(conducting, closed)
        noise = 1e-12 * np.maximum(np.abs(states).max(axis=1), 1.0)
        return ((states @ diode_voltages.T > signs * noise[:, None]) == np.array(conducting, dtype=bool)).all(axis=1)

    def _propagator(self, conducting, closed, h):
        _, m_matrix, _, _, steps = self._system(conducting, closed)
        if h not in steps:
            steps[h] = expm(m_matrix * h)
        return steps[h]

    def settle(self, w, conducting, closed):
        """Diode states consistent with w and still a moment later, tried in the order of the
        inconsistent ones flipped one at a time, then of all others nearest the given ones
        first. On a boundary (a diode that blocks an inductor's current leaves a leakage mode
        of picoseconds) states that hold only a moment later count, then states that hold
        only at w."""
        chain = [conducting]
        while True:
            wanted = self.consistent(w, chain[-1], closed)
            if wanted == chain[-1] or wanted in chain:
                break
            flip = next(i for i, (a, b) in enumerate(zip(wanted, chain[-1])) if a != b)
            chain.append(tuple(not c if i == flip else c for i, c in enumerate(chain[-1])))
        def holds_later(states):
            return self.consistent(self._propagator(states, closed, LOOKAHEAD) @ w, states, closed) == states

        if self.consistent(w, chain[-1], closed) == chain[-1] and holds_later(chain[-1]):
            return chain[-1]
        others = sorted(set(itertools.product((False, True), repeat=len(self.diodes))) - set(chain),
                        key=lambda states: sum(a != b for a, b in zip(states, conducting)))
        # The first that holds at w and a moment later ends the search; the others are
        # judged only if none does.
        judged = []
        for states in chain + others:
            at_w, after = self.consistent(w, states, closed) == states, holds_later(states)
            if at_w and after:
                return states
            judged.append((states, at_w, after))
        for states, _, after in judged:
            if after:
                self.boundary = LOOKAHEAD
                return states
        for states, at_w, _ in judged:
            if at_w:
                return states
        raise RuntimeError("no consistent diode states")

    def advance(self, w, conducting, closed, h):
        """w after h with the switches held, the diodes commuting where their voltages change
        sign; returns the state, the diode states at the end and the pieces (offset from
        the start, state, diode states) the interval went through."""
        left, elapsed, pieces = h, 0.0, []
        while left > 0.0:
            pieces.append((elapsed, w, conducting))
            if self.boundary > 0.0:
                # Settled on a boundary: the states hold once its leakage mode has passed.
                step = min(self.boundary, left)
                self.boundary = 0.0
                w = self._propagator(conducting, closed, step) @ w
                left -= step
                elapsed += step
                continue
            end = self._propagator(conducting, closed, left) @ w
            if self.consistent(end, conducting, closed) == conducting:
                return end, conducting, pieces
            m_matrix = self._system(conducting, closed)[1]
            hi = first_change(m_matrix, w, left, lambda probe: self.consistent(probe, conducting, closed) == conducting,
                              1e-15 * max(left, 1e-300) + 1e-18)
            # Each commutation moves on by a tenth of a picosecond at least, so that states
            # that chatter on a boundary still advance.
            hi = min(max(hi, 1e-13), left)
            w = expm(m_matrix * hi) @ w
            left -= hi
            elapsed += hi
            conducting = self.settle(w, conducting, closed)
        return w, conducting, pieces

    def _quiet_chunks(self, t, w, conducting, closed, bound, chunk, most=64):
        """The ends of the chunks from t on, before bound and at most most of them, with their
        states, over which no diode commutes and at whose ends none is about to: there
        advance would find nothing and settle keep the diode states, so the solution
        passes them without either."""
        ends, states = [], []
        while len(ends) < most and t + chunk < bound:
            w = self._propagator(conducting, closed, (t + chunk) - t) @ w
            t = t + chunk
            ends.append(t)
            states.append(w)
        if not ends:
            return ends, states
        states_array = np.array(states)
        later = states_array @ self._propagator(conducting, closed, LOOKAHEAD).T
        quiet = self._all_consistent(states_array, conducting, closed) & self._all_consistent(later, conducting, closed)
        passed = len(quiet) if quiet.all() else int(np.argmin(quiet))
        return ends[:passed], states[:passed]

    def solve(self, t0, stop, edges=(), chunk=None, w0=None):
        """The solution over [t0, stop] from w0 (or start(t0)) with every diode off: the
        switches and source levels change only at the given edge times (each interval takes
        them at its middle); diode states are checked at least every chunk."""
        w = self.start(t0) if w0 is None else np.array(w0, dtype=float)
        marks = sorted(set(e for e in edges if t0 < e <= stop))
        conducting = tuple(False for _ in self.diodes)
        self.boundary = 0.0
        trajectory = Trajectory(self)
        t = t0
        while t < stop:
            following = bisect.bisect_right(marks, t)
            bound = min([stop] + marks[following:following + 1])
            end = min(bound, t + chunk) if chunk else bound
            closed = self._inputs(0.5 * (t + end))
            conducting = self.settle(w, conducting, closed)
            if chunk and not self.boundary:
                ends, states = self._quiet_chunks(t, w, conducting, closed, bound, chunk)
                if ends:
                    for start, state in zip([t] + ends[:-1], [w] + states[:-1]):
                        trajectory.add(start, state, (conducting, closed))
                    t, w = ends[-1], states[-1]
                    continue
            w, conducting, pieces = self.advance(w, conducting, closed, end - t)
            for offset, state, states in pieces:
                trajectory.add(t + offset, state, (states, closed))
            t = end
        trajectory.finish(t, w)
        return trajectory

    def run(self, times, edges=(), chunk=None, w0=None):
        """States (as w) at the given increasing times, as solve from times[0] to times[-1]
        has them."""
        return self.solve(times[0], times[-1], edges, chunk, w0).at(times)

    def _inputs(self, t):
        """Switch states and source levels from t up to the next edge."""
        return tuple(bool(s[4](t)) for s in self.switches) + tuple(s[6](t) for s in self.sources if s[6])


class Trajectory:
    """A solution as pieces: from each piece's start the state moves by its configuration's
    exponential."""

    def __init__(self, network):
        self.network = network
        self.starts, self.states, self.kinds, self.configurations = [], [], [], {}

    def add(self, t, w, configuration):
        self.starts.append(t)
        self.states.append(w)
        self.kinds.append(self.configurations.setdefault(configuration, len(self.configurations)))

    def finish(self, t, w):
        """The end, as a piece of no length, so that it reads as it was reached."""
        self.starts.append(t)
        self.states.append(w)
        self.kinds.append(self.kinds[-1] if self.kinds else -1)
        self.end = w

    def at(self, times):
        """States at the given times within the solution, each from its piece's start."""
        times = np.asarray(times, dtype=float)
        assert self.starts[0] <= times.min() and times.max() <= self.starts[-1]
        piece = np.searchsorted(self.starts, times, side="right") - 1
        steps = times - np.array(self.starts)[piece]
        states = np.array(self.states)[piece]
        kinds = np.array(self.kinds)[piece]
        out = states.copy()
        for configuration, kind in self.configurations.items():
            chosen = kinds == kind
            if chosen.any():
                m_matrix = self.network._system(*configuration)[1]
                out[chosen] = np.einsum("nij,nj->ni", expm_many(m_matrix, steps[chosen]), states[chosen])
        return out
