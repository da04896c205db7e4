"""The controller from Python: both reference recordings reproduced bit for bit, names of
the signal table, and bad arrays refused with a ValueError."""

import lzma
import struct

import numpy as np
import pytest

import qm47
from conftest import source_path


def load_recording(name):
    raw = lzma.decompress(open(source_path("tests", "data", "recordings", name), "rb").read())
    assert raw[:8] == b"QM47REC1"
    calls, n_in, n_out, _ = struct.unpack_from("<4I", raw, 8)
    assert (n_in, n_out) == (51, 40)
    pos = 24
    start = struct.unpack_from("<d", raw, pos)[0]
    pos += 8
    init_in = np.frombuffer(raw, "<f8", 51, pos).copy()
    pos += 51 * 8
    init_out = np.frombuffer(raw, "<f8", 40, pos).copy()
    pos += 40 * 8 + 104
    rec = np.frombuffer(raw, "<f8", calls * (1 + 51 + 1 + 40), pos).reshape(calls, 93)
    return start, init_in, init_out, rec[:, 0].copy(), rec[:, 1:52].copy(), rec[:, 53:].copy()


def same_bits(a, b):
    """Equal bit for bit, two NaNs equal, signed zeros different."""
    a, b = np.asarray(a), np.asarray(b)
    return (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))


RECORDINGS = ["startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"]


@pytest.mark.parametrize("name", RECORDINGS)
@pytest.mark.parametrize("interface", ["native", "ieee-cigre"])
def test_step_many_reproduces_recording(name, interface):
    start, init_in, init_out, times, inputs, expected = load_recording(name)
    with qm47.Controller(interface=interface, start_time=start, inputs=init_in, outputs=init_out) as c:
        got = c.step_many(times, inputs)
    ok = same_bits(got, expected)
    if not ok.all():
        call, element = np.argwhere(~ok)[0]
        pytest.fail(f"call {call} (t = {times[call]!r}), element {qm47.OUTPUTS[element]}: "
                    f"expected {expected[call, element]!r}, got {got[call, element]!r}")


def test_step_agrees_with_step_many_and_takes_names():
    start, init_in, init_out, times, inputs, expected = load_recording(RECORDINGS[1])
    n = 6000  # past the first control steps that change the outputs
    with qm47.Controller(start_time=start, inputs=init_in, outputs=init_out) as a:
        rows = np.array([a.step(t, x) for t, x in zip(times[:n], inputs[:n])])
        assert same_bits(rows, expected[:n]).all()
        assert a.output("startupCounter") == a.outputs[qm47.output_index("startupCounter")]
    # A column-strided view and a mapping of names give the same calls.
    wide = np.zeros((n, 60))
    wide[:, :51] = inputs[:n]
    with qm47.Controller(start_time=start, inputs=init_in, outputs=init_out) as b:
        assert same_bits(b.step_many(times[:n], wide[:, :51]), expected[:n]).all()
        by_name = dict(zip(qm47.INPUTS, inputs[n]))
        assert same_bits(b.step(times[n], by_name), expected[n]).all()


def test_signal_table_names():
    assert len(qm47.INPUTS) == 51 and len(qm47.OUTPUTS) == 40
    assert len(set(qm47.INPUTS)) == 51 and len(set(qm47.OUTPUTS)) == 40
    assert qm47.input_index("runCommand") == 17
    assert qm47.output_index(qm47.OUTPUTS[29]) == 29
    with pytest.raises(KeyError, match="no input named"):
        qm47.input_index("nope")
    with pytest.raises(IndexError):
        qm47.output_index(40)


@pytest.mark.parametrize("call, message", [
    (lambda c: c.step(0.0, np.zeros(50)), r"inputs: expected shape \(51,\), found \(50,\)"),
    (lambda c: c.step(0.0, np.zeros((51, 1))), r"expected shape \(51,\), found \(51, 1\)"),
    (lambda c: c.step(0.0, np.zeros(51, np.float32)), "expected an array of float64, found dtype float32"),
    (lambda c: c.step(0.0, np.zeros(51, np.int64)), "found dtype int64"),
    (lambda c: c.step(0.0, "text"), "expected a float64 array or a sequence of numbers"),
    (lambda c: c.step_many(np.zeros(3), np.zeros((3, 40))), r"expected shape \(N, 51\), found \(3, 40\)"),
    (lambda c: c.step_many(np.zeros(3), np.zeros((4, 51))), "one row per time"),
    (lambda c: c.step_many(np.zeros((3, 1)), np.zeros((3, 51))), r"times: expected shape \(N,\)"),
    (lambda c: c.step_many(np.zeros(3, np.float32), np.zeros((3, 51))), "times: expected an array of float64"),
    (lambda c: qm47.Controller(inputs=np.zeros(3)), r"inputs: expected shape \(51,\)"),
    (lambda c: qm47.Controller(interface="fmu"), "interface: expected"),
])
def test_bad_arrays_raise_value_error(call, message):
    with qm47.Controller() as c:
        with pytest.raises(ValueError, match=message):
            call(c)
        # The instance is still usable after a refused call.
        assert c.step(0.0, np.zeros(51)).shape == (40,)


def test_closed_instance_and_bad_library():
    c = qm47.Controller()
    c.close()
    with pytest.raises(RuntimeError, match="closed"):
        c.step(0.0, np.zeros(51))
    with pytest.raises(RuntimeError):
        qm47.Controller(lib="/nonexistent/QM47TRX_DLL.so")
