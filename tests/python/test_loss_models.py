"""Loss parameter records, the conduction, switching and efficiency calculators, the energy
accumulator and the loss records and summaries."""

import gc

import pytest

import tarvex.v2 as tv

M, G, D = tv.MOSFETLossParams(), tv.IGBTLossParams(), tv.DiodeLossParams()


@pytest.mark.parametrize("cls, defaults", [
    ("MOSFETLossParams", dict(Rds_on=0.05, Rds_on_tc=0.005, Qg=5e-8, Eon_25C=5e-4, Eoff_25C=3e-4, I_ref=10.0,
                              V_ref=400.0, T_ref=25.0, Esw_tc=0.003)),
    ("IGBTLossParams", dict(Vce_sat=1.5, Rce=0.02, Vce_tc=0.002, Eon_25C=0.002, Eoff_25C=0.0015, I_ref=50.0,
                            V_ref=600.0, T_ref=25.0, Esw_tc=0.003)),
    ("DiodeLossParams", dict(Vf=0.7, Rd=0.01, Vf_tc=-0.002, Qrr=5e-8, trr=5e-8, Irr_factor=0.25, Err_factor=0.5,
                             T_ref=25.0)),
    ("LossBreakdown", dict(conduction=0.0, turn_on=0.0, turn_off=0.0, reverse_recovery=0.0)),
    ("LossResult", dict(device_name="", total_energy=0.0, average_power=0.0, peak_power=0.0, rms_current=0.0,
                        avg_current=0.0, efficiency_contribution=0.0, power_waveform=[], times=[])),
    ("SystemLossSummary", dict(device_losses=[], total_loss=0.0, total_conduction=0.0, total_switching=0.0,
                               input_power=0.0, output_power=0.0, efficiency=0.0)),
])
def test_record_defaults_in_declaration_order(cls, defaults):
    obj = getattr(tv, cls)()
    assert {name: getattr(obj, name) for name in defaults} == defaults
    properties = [n for n, v in vars(getattr(tv, cls)).items() if isinstance(v, property)]
    assert [n for n in properties if n in defaults] == list(defaults)


# (call, expected from the loss formula written out)
FORMULAS = [
    (lambda: M.Rds_on_at_T(25.0), 0.05),
    (lambda: M.Rds_on_at_T(125.0), 0.05 * (1 + 0.005 * 100)),
    (lambda: G.Vce_sat_at_T(125.0), 1.5 + 0.002 * 100),
    (lambda: D.Vf_at_T(75.0), 0.7 - 0.002 * 50),
    (lambda: tv.ConductionLoss.resistor(2, 3), 12.0),
    (lambda: tv.ConductionLoss.mosfet(10.0, M, 25.0), 100 * 0.05),
    (lambda: tv.ConductionLoss.mosfet(I=10.0, params=M, T=125.0), 100 * 0.075),
    (lambda: tv.ConductionLoss.igbt(10.0, G, 25.0), 1.5 * 10 + 0.02 * 100),
    (lambda: tv.ConductionLoss.igbt(-10.0, G, 25.0), -13.0),
    (lambda: tv.ConductionLoss.diode(20.0, D, 25.0), 0.7 * 20 + 0.01 * 400),
    (lambda: tv.SwitchingLoss.mosfet_Eon(10.0, 400.0, 25.0, M), 5e-4),
    (lambda: tv.SwitchingLoss.mosfet_Eoff(20.0, 200.0, 25.0, M), 3e-4),
    (lambda: tv.SwitchingLoss.mosfet_total(10.0, 400.0, 125.0, M), 8e-4 * 1.3),
    (lambda: tv.SwitchingLoss.mosfet_power(10.0, 400.0, 25.0, 1e5, M), 80.0),
    (lambda: tv.SwitchingLoss.igbt_Eon(25.0, 300.0, 25.0, G), 0.002 / 4),
    (lambda: tv.SwitchingLoss.igbt_Eoff(50.0, 600.0, 75.0, G), 0.0015 * 1.15),
    (lambda: tv.SwitchingLoss.igbt_total(50.0, 600.0, 25.0, G), 0.0035),
    (lambda: tv.SwitchingLoss.igbt_power(I=50.0, V=600.0, T=25.0, f_sw=1e4, params=G), 35.0),
    (lambda: tv.SwitchingLoss.diode_Err(50.0, 100.0, 25.0, D), 0.5 * 5e-8 * 100),
    (lambda: D.Err(1.0, 100.0, 125.0), 2.5e-6),
    (lambda: tv.SwitchingLoss.diode_power(50.0, 100.0, 25.0, 2e4, D), 2.5e-6 * 2e4),
    (lambda: tv.EfficiencyCalculator.from_power(100.0, 95.0), 0.95),
    (lambda: tv.EfficiencyCalculator.from_power(0.0, 95.0), 0.0),
    (lambda: tv.EfficiencyCalculator.from_losses(95.0, 5.0), 0.95),
    (lambda: tv.EfficiencyCalculator.from_losses(0.0, 0.0), 0.0),
    (lambda: tv.EfficiencyCalculator.losses_from_efficiency(0.8, 100.0), 25.0),
    (lambda: tv.EfficiencyCalculator.losses_from_efficiency(1.0, 100.0), 0.0),
    (lambda: tv.EfficiencyCalculator.losses_from_efficiency(0.0, 100.0), 0.0),
    (lambda: tv.EfficiencyCalculator.input_power(0.8, 100.0), 125.0),
    (lambda: tv.EfficiencyCalculator.input_power(0.0, 100.0), 0.0),
]


@pytest.mark.parametrize("index", range(len(FORMULAS)))
def test_loss_formulas(index):
    call, expected = FORMULAS[index]
    assert call() == pytest.approx(expected, rel=1e-12, abs=0.0)


def test_efficiency_is_consistent_with_the_energy_balance():
    P_in, P_out = 250.0, 230.0
    eta = tv.EfficiencyCalculator.from_power(P_in, P_out)
    assert tv.EfficiencyCalculator.from_losses(P_out, P_in - P_out) == pytest.approx(eta, rel=1e-15)
    assert tv.EfficiencyCalculator.losses_from_efficiency(eta, P_out) == pytest.approx(P_in - P_out, rel=1e-12)
    assert tv.EfficiencyCalculator.input_power(eta, P_out) == pytest.approx(P_in, rel=1e-15)


def test_accumulator_sums():
    acc = tv.LossAccumulator()
    assert [acc.total_energy(), acc.conduction_energy(), acc.switching_energy(), acc.average_power(),
            acc.average_conduction_power(), acc.average_switching_power(), acc.duration()] == [0.0] * 7
    assert acc.num_samples() == 0
    acc.add_sample(2.0, 0.5)
    acc.add_sample(P_cond=2.0, dt=0.5)
    acc.add_switching_event(E_sw=1.0)
    assert (acc.total_energy(), acc.conduction_energy(), acc.switching_energy()) == (3.0, 2.0, 1.0)
    assert (acc.duration(), acc.average_power(), acc.average_conduction_power(),
            acc.average_switching_power(), acc.num_samples()) == (1.0, 3.0, 2.0, 1.0, 2)
    acc.reset()
    assert (acc.total_energy(), acc.duration(), acc.num_samples()) == (0.0, 0.0, 0)
    acc.add_switching_event(1.0)
    assert (acc.total_energy(), acc.average_power()) == (1.0, 0.0)


def test_accumulator_integrates_a_sampled_waveform():
    # P(t) = 10 W for 1 ms then 4 W for 3 ms: E = 10 mJ + 12 mJ.
    acc = tv.LossAccumulator()
    for k in range(400):
        acc.add_sample(10.0 if k < 100 else 4.0, 1e-5)
    assert acc.conduction_energy() == pytest.approx(0.022, rel=1e-12)
    assert acc.average_power() == pytest.approx(0.022 / 4e-3, rel=1e-12)


def test_breakdown_totals():
    b = tv.LossBreakdown()
    b.conduction, b.turn_on, b.turn_off, b.reverse_recovery = 4.0, 1.0, 2.0, 0.5
    assert (b.total(), b.switching()) == (7.5, 3.5)


def test_loss_result_stats_and_members():
    r = tv.LossResult()
    r.compute_stats()
    assert (r.peak_power, r.average_power) == (0.0, 0.0)
    r.total_energy = 9.0
    r.power_waveform = [1.0, 3.0, 2.0]
    r.compute_stats()
    assert (r.peak_power, r.average_power, r.total_energy) == (3.0, 2.0, 9.0)
    r.power_waveform.append(1.0)
    assert r.power_waveform == [1.0, 3.0, 2.0]
    r.power_waveform = (1.0,)
    assert r.power_waveform == [1.0]
    r.breakdown.conduction = 2.0
    assert r.breakdown.conduction == 2.0
    separate = tv.LossBreakdown()
    separate.turn_on = 5.0
    r.breakdown = separate
    separate.turn_on = 6.0
    assert r.breakdown.turn_on == 5.0
    held = r.breakdown
    del r
    gc.collect()
    assert held.turn_on == 5.0
    with pytest.raises(TypeError):
        tv.LossResult().breakdown = None
    with pytest.raises(TypeError):
        tv.LossResult().times = "abc"


def make_row(name, conduction, turn_on, turn_off, reverse_recovery):
    row = tv.LossResult()
    row.device_name = name
    row.breakdown.conduction, row.breakdown.turn_on = conduction, turn_on
    row.breakdown.turn_off, row.breakdown.reverse_recovery = turn_off, reverse_recovery
    return row


def test_system_summary_totals():
    s = tv.SystemLossSummary()
    s.device_losses = [make_row("Q1", 1, 0, 0, 0), make_row("D1", 0, 1, 1, 1)]
    s.input_power = 10.0
    s.compute_totals()
    assert (s.total_loss, s.total_conduction, s.total_switching, s.output_power, s.efficiency) == (
        4.0, 1.0, 3.0, 6.0, 0.6)
    assert [row.efficiency_contribution for row in s.device_losses] == [25.0, 75.0]
    s.input_power = 0.0
    s.output_power, s.efficiency = 1.5, 0.5
    s.compute_totals()
    assert (s.output_power, s.efficiency) == (1.5, 0.5)


def test_summary_elements_refer_into_the_summary():
    s = tv.SystemLossSummary()
    s.device_losses = [make_row("Q1", 1, 0, 0, 0)]
    s.device_losses[0].device_name = "Q2"
    assert s.device_losses[0].device_name == "Q2"
    s.device_losses.append(tv.LossResult())
    assert len(s.device_losses) == 1
    element = s.device_losses[0]
    del s
    gc.collect()
    assert element.device_name == "Q2"


def test_summary_elements_stay_valid_after_the_list_is_replaced():
    s = tv.SystemLossSummary()
    s.device_losses = [make_row(f"row{k}", k, 0, 0, 0) for k in range(3)]
    element = s.device_losses[1]
    breakdown = s.device_losses[2].breakdown
    s.device_losses = [make_row("new", 9, 0, 0, 0) for _ in range(50)]
    s.device_losses = []
    gc.collect()
    assert element.device_name == "row1" and element.breakdown.conduction == 1.0
    assert breakdown.conduction == 2.0
    element.device_name = "still writable"
    assert element.device_name == "still writable"
    assert s.device_losses == []
    with pytest.raises(TypeError):
        s.device_losses = [tv.LossBreakdown()]


@pytest.mark.parametrize("cls", ["ConductionLoss", "SwitchingLoss", "EfficiencyCalculator"])
def test_calculators_have_no_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(tv, cls)()


def test_calculators_refuse_other_parameter_records():
    with pytest.raises(TypeError):
        tv.ConductionLoss.mosfet(1.0, G, 25.0)
    with pytest.raises(TypeError):
        tv.SwitchingLoss.diode_Err(1.0, 1.0, 25.0, None)
    with pytest.raises(TypeError):
        tv.ConductionLoss.resistor("1", 2.0)
