"""A start from initial_state() where the capacitors' initial voltages cannot all hold: around
a loop of capacitors they do not add up to zero, or a capacitor's two nodes are set
otherwise. The moment such a start is let go, currents far faster than any step share the
charge among the capacitors, and every node keeps the charge on its plates. The start is
that state: each node's charge, the sum of C times the initial voltage over the plates on
it, solved for the node voltages."""

import numpy as np
import pytest

import tarvex.v2 as tv

# (name, first node, second node, capacitance, initial voltage); "0" is ground.
LOOP = [("C1", "a", "b", 1e-6, 4.0), ("C2", "b", "c", 1e-6, 0.0), ("C3", "c", "a", 1e-6, 0.0)]
UNEQUAL_LOOP = [("C1", "a", "b", 1e-6, 3.0), ("C2", "b", "c", 2e-6, -1.0), ("C3", "c", "a", 4.7e-6, 5.0)]
GROUNDED_LOOP = [("C1", "a", "b", 1e-6, 1.0), ("C2", "b", "0", 2e-6, 0.0), ("C3", "a", "0", 3e-6, 0.0)]
# No loop, but listed so that two pieces are placed before the capacitor that joins them.
CHAIN = [("C1", "a", "b", 1e-6, 2.0), ("C2", "c", "d", 1e-6, 3.0), ("C3", "b", "c", 1e-6, -1.0)]
CIRCUITS = {"loop": LOOP, "unequal loop": UNEQUAL_LOOP, "grounded loop": GROUNDED_LOOP, "chain": CHAIN}


def build(parts):
    c = tv.Circuit()
    nodes = {}
    for _, a, b, *_ in parts:
        for name in (a, b):
            if name != "0" and name not in nodes:
                nodes[name] = c.add_node(name)
    index = lambda name: -1 if name == "0" else nodes[name]  # noqa: E731
    for name, a, b, capacitance, voltage in parts:
        c.add_capacitor(name, index(a), index(b), capacitance, voltage)
    for k, node in enumerate(nodes.values()):
        c.add_resistor(f"Rleak{k}", node, -1, 1e9)  # the only path to ground
    return c, nodes


def node_charges(parts, nodes, voltage):
    """Each node's charge: C (V(own) - V(other)) summed over the plates on it."""
    charge = dict.fromkeys(nodes, 0.0)
    for _, a, b, capacitance, _ in parts:
        across = voltage(a) - voltage(b)
        if a != "0":
            charge[a] += capacitance * across
        if b != "0":
            charge[b] -= capacitance * across
    return np.array(list(charge.values()))


@pytest.mark.parametrize("circuit", CIRCUITS)
def test_a_start_keeps_every_nodes_charge(circuit):
    parts = CIRCUITS[circuit]
    c, nodes = build(parts)
    x0 = c.initial_state()
    from_start = node_charges(parts, nodes, lambda n: 0.0 if n == "0" else x0[nodes[n]])
    initial = dict((name, voltage) for name, *_, voltage in parts)
    # The plates' own charges, from the initial voltages alone.
    expected = dict.fromkeys(nodes, 0.0)
    for name, a, b, capacitance, _ in parts:
        if a != "0":
            expected[a] += capacitance * initial[name]
        if b != "0":
            expected[b] -= capacitance * initial[name]
    np.testing.assert_allclose(from_start, list(expected.values()), rtol=1e-12, atol=1e-18)
    if circuit == "chain":
        # Where the initial voltages can all hold, they do.
        for name, a, b, _, voltage in parts:
            assert x0[nodes[a]] - x0[nodes[b]] == pytest.approx(voltage, rel=1e-12, abs=1e-12)

    # The run goes on from there: over a microsecond the leakage moves no charge (1e-9 S
    # against microfarads), and the nodes' differences stay.
    options = tv.SimulationOptions()
    options.tstop = 1e-6
    result = tv.Simulator(c, options).run_transient(x0)
    assert result.success, result.message
    end = np.asarray(result.states[-1])
    after = node_charges(parts, nodes, lambda n: 0.0 if n == "0" else end[nodes[n]])
    np.testing.assert_allclose(after, from_start, rtol=1e-6, atol=1e-12)


def test_a_floating_loop_settles_where_its_charge_and_its_leakage_put_it():
    # 4 V on one of three equal capacitors in a loop: the charge shares out to 8/3, -4/3 and
    # -4/3 V; with equal leakage from each node to ground, nothing holds the loop's common
    # mode but the leakage, which takes no net current: the nodes' voltages sum to zero.
    c, nodes = build(LOOP)
    options = tv.SimulationOptions()
    options.tstop = 1e-6
    result = tv.Simulator(c, options).run_transient(c.initial_state())
    assert result.success, result.message
    end = np.asarray(result.states[-1])
    np.testing.assert_allclose([end[nodes[n]] for n in "abc"], [4.0 / 3.0, -4.0 / 3.0, 0.0], atol=1e-9)
