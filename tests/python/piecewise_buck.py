"""Exact solutions of the switch-and-diode buck, a piecewise-linear circuit: between switchings
its state moves by a matrix exponential, written here with numpy alone, so that the tests
compare the engine's steps with a solution that shares none of its code."""

import numpy as np


def _squarings(norm):
    """How many times a step of the given norm is halved for the series: to 1/2 at most."""
    return np.maximum(0, np.ceil(np.log2(np.maximum(norm, 1e-300))).astype(int) + 1)


def _moved(b):
    """expm(b) - I by 19 terms of the Taylor series, b of norm 1/2 at most (stacked or not)."""
    moved, term = b.copy(), b
    for k in range(2, 20):
        term = term @ b / k
        moved = moved + term
    return moved


def _doubled(moved):
    """expm(2 b) - I from expm(b) - I. Squaring expm - I, not expm itself: where a stiff mode
    asks for many halvings, a halved step leaves the identity within rounding of 1 and plain
    squaring loses what it moves (1e-9 of the state over a microsecond; a diode blocking an
    inductor's current left 2e-5 of its capacitor's voltage over 2 ms)."""
    return 2.0 * moved + moved @ moved


def expm(a):
    """Matrix exponential by scaling and squaring of a Taylor series."""
    squarings = int(_squarings(np.abs(a).sum(axis=1).max()))
    moved = _moved(a / 2.0**squarings)
    for _ in range(squarings):
        moved = _doubled(moved)
    return moved + np.eye(len(a))


def expm_many(a, steps):
    """expm(a * h) for each h of steps, stacked, as expm computes each: one array operation
    for all steps that take as many squarings."""
    steps = np.asarray(steps, dtype=float)
    squarings = _squarings(np.abs(a).sum(axis=1).max() * steps)
    result = np.empty((len(steps),) + a.shape)
    for count in np.unique(squarings):
        chosen = squarings == count
        moved = _moved(a * (steps[chosen] / 2.0**count)[:, None, None])
        for _ in range(count):
            moved = _doubled(moved)
        result[chosen] = moved + np.eye(len(a))
    return result


def first_change(a, x, h, holds, tolerance):
    """Where holds(expm(a t) @ x), true at t = 0 and false at t = h, turns false, by bisection
    to a bracket of tolerance at most: the bracket's end. The probes step from the bracket's
    start by the exponentials of h / 2, h / 4, ..., built once by squaring up from the
    shortest, so that each costs a product with a vector."""
    halvings = max(0, int(np.ceil(np.log2(h / tolerance))))
    if halvings == 0:
        return h
    shortest = h / 2.0**halvings
    squarings = int(_squarings(np.abs(a).sum(axis=1).max() * shortest))
    moves = [_moved(a * (shortest / 2.0**squarings))]
    for _ in range(squarings):
        moves[0] = _doubled(moves[0])
    for _ in range(halvings - 1):
        moves.append(_doubled(moves[-1]))
    lo, x_lo, width = 0.0, x, h
    for move in reversed(moves):
        width *= 0.5
        probe = x_lo + move @ x_lo
        if holds(probe):
            lo, x_lo = lo + width, probe
    return lo + width


class Buck:
    """A source of vin through a switch into node sw, a diode from ground to sw, L from sw to
    the output, C and R across the output; switch and diode are conductances g_on or g_off.
    The state is (i_L, v_C, integral of v_C, 1)."""

    def __init__(self, vin, inductance, capacitance, resistance, g_on, g_off):
        self.vin, self.g_on, self.g_off = vin, g_on, g_off
        self.matrices = {}
        for closed in (False, True):
            for conducting in (False, True):
                g_switch = g_on if closed else g_off
                g_diode = g_on if conducting else g_off
                k = 1.0 / (g_switch + g_diode)  # v_sw = (g_switch vin - i_L) k
                m = np.zeros((4, 4))
                m[0, 0], m[0, 1], m[0, 3] = -k / inductance, -1.0 / inductance, g_switch * vin * k / inductance
                m[1, 0], m[1, 1] = 1.0 / capacitance, -1.0 / (resistance * capacitance)
                m[2, 1] = 1.0
                self.matrices[closed, conducting] = m
        self.cache = {}

    def step(self, closed, conducting, h):
        key = (closed, conducting, h)
        if key not in self.cache:
            self.cache[key] = expm(self.matrices[closed, conducting] * h)
        return self.cache[key]

    def conducts(self, x, closed):
        """The diode's state consistent with x: it conducts while sw lies below ground."""
        g_switch = self.g_on if closed else self.g_off
        return x[0] > g_switch * self.vin

    def advance(self, x, closed, h):
        """The state h after x with the switch held, the diode commuting where its current or
        voltage changes sign (located by bisection)."""
        conducting = self.conducts(x, closed)
        left = h
        while left > 0.0:
            end = self.step(closed, conducting, left) @ x
            if self.conducts(end, closed) == conducting:
                return end
            hi = first_change(self.matrices[closed, conducting], x, left,
                              lambda probe: self.conducts(probe, closed) == conducting, left / 2.0**60)
            x = expm(self.matrices[closed, conducting] * hi) @ x
            left -= hi
            conducting = not conducting
        return x

    def periodic_start(self, segments):
        """The state at the start of a period of (closed, length) segments that maps onto
        itself, with the diode conducting whenever the switch is open (continuous current)."""
        cycle = np.eye(4)
        for closed, length in segments:
            cycle = self.step(closed, not closed, length) @ cycle
        i_l, v_c = np.linalg.solve(np.eye(2) - cycle[:2, :2], cycle[:2, 3])
        return np.array([i_l, v_c, 0.0, 1.0])

    def closed_loop(self, period, kp, ki, reference, duty_max, periods):
        """Output at the start of each of periods + 1 periods from rest, under a PI law sampled
        at each period's start: the error reference - v_C, the first sample integrating
        nothing, the output limited to [0, duty_max] with the integral recalculated to
        reproduce a limited output (back-calculation). A pwm_generator's triangle carrier is 0
        at the period's start, so at duty d the switch is closed for d * period / 2 on either
        side of it."""
        x = np.array([0.0, 0.0, 0.0, 1.0])
        integral = 0.0
        outputs = []
        for k in range(periods + 1):
            outputs.append(x[1])
            error = reference - x[1]
            elapsed = period if k > 0 else 0.0
            integral += error * elapsed
            unlimited = kp * error + ki * integral
            duty = min(max(unlimited, 0.0), duty_max)
            if elapsed > 0.0 and duty != unlimited:
                integral = (duty - kp * error) / ki
            for closed, length in ((True, duty * period / 2), (False, period * (1 - duty)), (True, duty * period / 2)):
                if length > 0.0:
                    x = self.advance(x, closed, length)
        return np.array(outputs)
