#!/usr/bin/python3
"""The tuning tool: its step, lag and ERROR figures on records worked out by hand, and the tool
itself against the virtual board's USB pseudo-terminal (ORVIK_SIM names orvik-sim): a measured
search that writes the old gains back, --store keeping the best, a trip that stops the tool and
puts the old mode and gains back, and the refusals."""
import importlib.machinery
import importlib.util
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "orvik-tune")
_loader = importlib.machinery.SourceFileLoader("orvik_tune", TOOL)
_spec = importlib.util.spec_from_loader("orvik_tune", _loader)
ot = importlib.util.module_from_spec(_spec)
_loader.exec_module(ot)

TICK = 1 / 6000.0
STEP = 500  # angle units


def rec(t, desired, actual, ma=500):
    return (t, desired, actual, 0, ma)


class Figures(unittest.TestCase):
    def test_step_figures_of_responses_worked_out_by_hand(self):
        tau = 0.004
        # First order, y = move (1 - e^(-t/tau)): rise 10-90 % is tau ln 9, the 5 % band is
        # reached at tau ln 20, no overshoot; a move of 80 % of the step leaves 20 % as error.
        for name, gain in (("reaches the step", 1.0), ("stops short", 0.8)):
            with self.subTest(name):
                recs = [rec(i * TICK, 0, 0) for i in range(30)]
                recs += [rec((30 + i) * TICK, STEP, gain * STEP * (1 - math.exp(-i * TICK / tau))) for i in range(3000)]
                f = ot.step_figures(recs)
                self.assertAlmostEqual(f["rise_s"], tau * math.log(9), delta=2 * TICK)
                self.assertAlmostEqual(f["settle_s"], tau * math.log(20), delta=2 * TICK)
                self.assertEqual(f["overshoot"], 0.0)
                self.assertAlmostEqual(f["final_error_deg"], ot.degrees((1 - gain) * STEP), places=3)
                self.assertAlmostEqual(f["step_deg"], ot.degrees(STEP), places=6)
        # Second order, damping 0.3: the first peak overshoots by e^(-pi z / sqrt(1 - z^2)),
        # the same going down as up.
        z, w = 0.3, 2 * math.pi * 40
        wd = w * math.sqrt(1 - z * z)
        for sign in (1, -1):
            with self.subTest("second order", sign=sign):
                y = [1 - math.exp(-z * w * t) * (math.cos(wd * t) + z / math.sqrt(1 - z * z) * math.sin(wd * t))
                     for t in (i * TICK for i in range(6000))]
                recs = [rec(i * TICK, 1000, 1000) for i in range(30)]
                recs += [rec((30 + i) * TICK, 1000 + sign * STEP, 1000 + sign * STEP * v) for i, v in enumerate(y)]
                f = ot.step_figures(recs)
                self.assertAlmostEqual(f["overshoot"], math.exp(-math.pi * z / math.sqrt(1 - z * z)), delta=0.005)
                self.assertAlmostEqual(f["step_deg"], sign * ot.degrees(STEP), places=6)
        self.assertIsNone(ot.step_figures([rec(i * TICK, 7, 7) for i in range(100)]), "no jump")

    def test_lag_figures_leave_out_the_start_and_follow_the_direction(self):
        # 20 units a tick (about 110 rpm) with the encoder 30 units behind, 200 behind for the
        # first 60 ticks; standing still before and after.
        for sign in (1, -1):
            with self.subTest(sign=sign):
                recs = [rec(i * TICK, 0, 0) for i in range(10)]
                for i in range(600):
                    d = sign * 20 * (i + 1)
                    recs.append(rec((10 + i) * TICK, d, d - sign * (200 if i < 60 else 30), 700))
                recs += [rec((610 + i) * TICK, recs[-1][1], recs[-1][1]) for i in range(50)]
                f = ot.lag_figures(recs, skip_s=0.02)
                self.assertAlmostEqual(f["worst_deg"], ot.degrees(200), places=6)
                self.assertAlmostEqual(f["steady_mean_deg"], ot.degrees(30), places=6)
                self.assertAlmostEqual(f["steady_worst_deg"], ot.degrees(30), places=6)
                self.assertAlmostEqual(f["speed_rpm"], 20 * 6000 * 60 / 65536, delta=0.5)

    def test_error_rises_as_the_laws_count(self):
        over, under = rec(0, 400, 0), rec(0, 100, 0)
        cases = [
            # name, ticks, ticks the law counts before it reports, expected: reported at tick (1-based) or None
            ("simple law: 47 ticks over the limit", [over] * 47, 46, 47),
            ("simple law: 46 ticks over the limit", [over] * 46, 46, None),
            ("simple law: a good tick counts one down", [over] * 40 + [under] + [over] * 7, 46, None),
            ("simple law: ... and one more over reports", [over] * 40 + [under] + [over] * 8, 46, 49),
            ("position PID law: the first tick over", [under] * 5 + [over], 0, 6),
            ("never over", [under] * 100, 46, None),
        ]
        for name, ticks, count, at in cases:
            with self.subTest(name):
                timed = [(i + 1,) + r[1:] for i, r in enumerate(ticks)]
                self.assertEqual(ot.would_raise_error(timed, 328, count), at)


# ---- against the virtual board ------------------------------------------------------------


class VirtualBoard:
    """orvik-sim with its USB port on a pseudo-terminal, and a connection of the test's own to
    ask the board what it holds between runs of the tool."""

    def __init__(self):
        sim = os.environ.get("ORVIK_SIM")
        if not sim or not os.access(sim, os.X_OK):
            raise unittest.SkipTest("ORVIK_SIM does not name orvik-sim")
        self.proc = subprocess.Popen([sim, "--usb", "pty", "--log", "none", "--engine", "host", "--speed", "3"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.path = None
        for line in self.proc.stderr:
            m = re.search(r"USB serial port on (\S+)", line.decode())
            if m:
                self.path = m.group(1)
                break
        if self.path is None:
            self.proc.kill()
            raise RuntimeError("orvik-sim printed no USB port")
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        board = ot.Board(self.path, 10)
        board.wait_ready(120)
        board.close()

    def ask(self, *lines):
        # Once, on a machine loaded twice over, a line typed right after the port was opened
        # again went unanswered for 20 s while the board ran on (cause not found; 450 asks in a
        # row under load never missed). The state the test reads between runs of the tool is
        # asked again on a fresh opening, once, and the miss is said on stderr.
        for attempt in (1, 2):
            board = ot.Board(self.path, 20)
            try:
                return [board.command(line) for line in lines]
            except ot.BoardError as e:
                if attempt == 2:
                    raise
                print("orvik_tune_test: %s; asking again" % e, file=sys.stderr)
            finally:
                board.close()

    def gains(self, command="spid"):
        return ot.parse_gains(self.ask(command)[0])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def run_tool(*args, timeout=600):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=timeout)


class OnTheVirtualBoard(unittest.TestCase):
    # Short runs: three angles, two speeds, a few trials.
    QUICK = ("--angles", "3", "--speeds", "30,60", "--settle", "0.4", "--range", "90")

    @classmethod
    def setUpClass(cls):
        cls.board = VirtualBoard()
        cls.defaults = cls.board.gains()

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.report = os.path.join(self.tmp.name, "tune")

    def tool(self, *args):
        return run_tool("--port", self.board.path, "--report", self.report, *self.QUICK, *args)

    def test_a_search_reports_both_sets_and_writes_the_old_gains_back(self):
        r = self.tool("--budget", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.report + ".txt") as f:
            text = f.read()
        self.assertIn("The shaft's true position is not visible", text)
        self.assertIn("search: 3 trials", text)
        old = "/".join(ot.gain_text(g) for g in self.defaults)
        rows = re.findall(r"^(\d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3}) +(\d+\.\d+) +(\d+\.\d+)", text, re.M)
        self.assertEqual(len(rows), 2, text)
        self.assertEqual(rows[0][0], old)
        for _, worst, rms in rows:
            self.assertGreaterEqual(float(worst), float(rms))
            self.assertLess(float(worst), 1.8, "a static error over the error limit is no rest")
        self.assertIn("not stored (no --store)", text)
        with open(self.report + ".png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.board.gains(), self.defaults)

    def test_store_keeps_the_best_gains(self):
        self.addCleanup(self.board.ask, "spid %s" % " ".join(ot.gain_text(g) for g in self.defaults))
        r = self.tool("--budget", "2", "--store")
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.search(r"stored: spid (\S+) (\S+) (\S+) and ctrlmode 2", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(self.board.gains(), tuple(float(x) for x in m.groups()))

    def test_a_trip_stops_the_tool_and_puts_the_old_mode_and_gains_back(self):
        # The position PID law raises ERROR on the first tick over the limit; with the limit at
        # 0.3 degrees its first step of 0.25 degrees overshoots past it.
        pid_before = self.board.gains("ppid")
        self.board.ask("errorlimit 0.3")
        self.addCleanup(self.board.ask, "errorlimit 1.8")
        r = self.tool("--mode", "pid", "--step", "0.25", "--budget", "2")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("stopped: the error stayed over the board's error limit (0.30 deg)", r.stderr)
        mode, = self.board.ask("ctrlmode")
        self.assertEqual(ot.parse_mode(mode), 2, "the simple mode is back")
        self.assertEqual(self.board.gains("ppid"), pid_before)
        self.assertEqual(self.board.gains(), self.defaults)

    def test_refusals_are_clear_messages(self):
        r = run_tool("--port", os.path.join(self.tmp.name, "no-such-port"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open", r.stderr)
        for args, text in ((("--speeds", "fast"), "--speeds wants numbers"), (("--angles", "0"), "--angles wants"),
                           (("--step", "-1"), "--step wants")):
            with self.subTest(args=args):
                r = run_tool("--port", self.board.path, *args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(text, r.stderr)
        # A step as large as the error limit would raise ERROR by itself.
        r = self.tool("--step", "2.0")
        self.assertEqual(r.returncode, 2)
        self.assertIn("over the board's error limit", r.stderr)
        # The velocity mode holds a speed, not a position.
        self.board.ask("ctrlmode 4")
        self.addCleanup(self.board.ask, "ctrlmode 2")
        r = self.tool()
        self.assertEqual(r.returncode, 2)
        self.assertIn("tunes the position modes", r.stderr)
        self.assertEqual(self.board.gains(), self.defaults)


if __name__ == "__main__":
    unittest.main()
