#!/usr/bin/python3
"""The figures and transcripts of README.md and docs/*.md, made by the runs that measure them.

    tools/docs/docs.py update [--bench] [NAME ...]   run the generators, rewrite their blocks
    tools/docs/docs.py check [NAME ...]              run the checked ones, compare (exit 1 on a difference)
    tools/docs/docs.py list                          every generator and where its blocks are

A block is the text between the lines `<!-- docs:NAME -->` and `<!-- /docs:NAME -->` of a
Markdown file; NAME is a generator below, which runs a scenario, a test or a bench of the build
(default build/host, `--build DIR`) and writes the block's text. Only the blocks are rewritten;
the prose around them is the writer's. Three kinds:

- checked: the same bytes on every run of the same tree (virtual time, a fixed seed). `check`
  runs these, and so does the test command (test Docs.FiguresAreAFreshRun): a figure edited by
  hand, or a change that moves one, fails until `update` has been run and the result committed.
- generated: deterministic too, but also moved by things outside the tree (the cross compiler's
  version for the image's size); `update` rewrites them, `check` leaves them.
- bench: wall-clock figures of this machine; only `update --bench` or `update NAME` runs them.

Exit status: 0, 1 when `check` finds a difference (each block's diff is printed), 2 for a bad
argument or a file whose markers do not pair up, 3 when a generator's run fails.
"""
import argparse
import csv
import difflib
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OPEN = re.compile(r"^<!-- docs:([A-Za-z0-9_.-]+) -->$")
CLOSE = re.compile(r"^<!-- /docs:([A-Za-z0-9_.-]+) -->$")


class DocsError(Exception):
    """A file whose markers do not pair up, or an unknown generator: exit 2."""


class RunError(Exception):
    """A generator's run failed or printed something it cannot read: exit 3."""


# ---- blocks ---------------------------------------------------------------------------------

def read(path):
    with open(path) as f:
        return f.read()


def doc_files(root):
    return [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))


def parse_blocks(text, path="<text>"):
    """The blocks of a file: (name, first line index, end line index, content) with the
    content the lines strictly between the markers, joined with their newlines."""
    lines = text.split("\n")
    blocks, open_at, name = [], None, None
    for i, line in enumerate(lines):
        o, c = OPEN.match(line), CLOSE.match(line)
        if o:
            if open_at is not None:
                raise DocsError(f"{path}:{i + 1}: block '{o.group(1)}' opens inside block '{name}' (line {open_at + 1})")
            open_at, name = i, o.group(1)
        elif c:
            if open_at is None or c.group(1) != name:
                raise DocsError(f"{path}:{i + 1}: '{line}' closes no open block")
            content = "\n".join(lines[open_at + 1:i])
            blocks.append((name, open_at, i, content + "\n" if i > open_at + 1 else ""))
            open_at = None
    if open_at is not None:
        raise DocsError(f"{path}:{open_at + 1}: block '{name}' is never closed")
    return blocks


def replace_blocks(text, fresh):
    """The text with every block named in `fresh` holding fresh[name] (ending in a newline)."""
    lines = text.split("\n")
    out, skipping = [], False
    for line in lines:
        o, c = OPEN.match(line), CLOSE.match(line)
        if o and o.group(1) in fresh:
            out.append(line)
            out.extend(fresh[o.group(1)].rstrip("\n").split("\n"))
            skipping = True
        elif c and skipping:
            out.append(line)
            skipping = False
        elif not skipping:
            out.append(line)
    return "\n".join(out)


# ---- generators -----------------------------------------------------------------------------

GENERATORS = {}


def generator(name, kind, what):
    assert kind in ("checked", "generated", "bench")

    def register(fn):
        GENERATORS[name] = (kind, what, fn)
        return fn

    return register


class Context:
    def __init__(self, root, build, tmp):
        self.root, self.build, self.tmp = root, build, tmp
        self.cache = {}

    def path(self, *parts):
        return os.path.join(self.build, *parts)

    def run(self, argv, key=None, stdin=None, env=None, ok=(0,), encoding="utf-8"):
        """Runs a command in the source tree; its stdout as text (the board's own bytes as
        latin-1, so that none is lost)."""
        if key and key in self.cache:
            return self.cache[key]
        if not os.path.exists(argv[0]):
            raise RunError(f"{argv[0]} is missing: build the tree first (cmake --build --preset host)")
        full_env = dict(os.environ, **(env or {}))
        p = subprocess.run(argv, cwd=self.root, input=stdin, capture_output=True, env=full_env)
        if p.returncode not in ok:
            raise RunError(f"{shlex.join(argv)} exited with {p.returncode}:\n" + p.stderr.decode("latin-1")[-3000:])
        out = p.stdout.decode(encoding, errors="replace")
        if key:
            self.cache[key] = out
        return out


def render_terminal(raw):
    """What a terminal shows for the board's bytes: LF a new line (the terminal's own output
    processing adds the carriage return), CR back to the line's start, BS one to the left, escape
    sequences left out; trailing blanks and the blank lines at either end dropped."""
    raw = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", raw)
    lines, row, col = [[]], 0, 0
    for ch in raw:
        if ch == "\n":
            row, col = row + 1, 0
            if row == len(lines):
                lines.append([])
        elif ch == "\r":
            col = 0
        elif ch == "\b":
            col = max(0, col - 1)
        elif ch >= " ":
            line = lines[row]
            line.extend(" " * (col - len(line)))
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    return "\n".join("".join(l).rstrip() for l in lines).strip("\n")


def first_session_run(ctx):
    """docs/first_session.scn on a fresh flash file, the board's time printed before each typed
    line and after each answer: (what the terminal shows, [(typed, sent at, answered at)], the
    time start-up ended, the script's waits)."""
    if "first-session" in ctx.cache:
        return ctx.cache["first-session"]
    scenario = os.path.join(ctx.root, "docs", "first_session.scn")
    lines = read(scenario).split("\n")
    timed, typed, waits, last_typed = [], [], [], None
    for line in lines:
        words = shlex.split(line, comments=True) if line.strip() else []
        if words[:1] == ["send"]:
            timed.append("print time_s")
            last_typed = words[1][:-2] if words[1].endswith("\\r") else words[1]
            typed.append(last_typed)
        timed.append(line)
        if words[:1] == ["expect"] and words[1:2] == [":>"]:
            timed.append("print time_s")
        if words[:1] == ["expect-log"]:
            timed.append("print time_s")
        if words[:1] == ["wait"]:
            waits.append((last_typed, float(words[1])))
    path = os.path.join(ctx.tmp, "first_session.scn")
    with open(path, "w") as f:
        f.write("\n".join(timed))
    flash, report = os.path.join(ctx.tmp, "first.flash"), os.path.join(ctx.tmp, "first.report")
    out = ctx.run([ctx.path("sim", "orvik-sim"), "--flash", flash, "--script", path, "--log", "none", "--report", report],
                  encoding="latin-1")
    times = [float(l.split()[1]) for l in read(report).splitlines() if l.startswith("time_s ")]
    # The report: start-up's end, the first prompt, then a send and its answer for each typed line.
    setup, answers = times[0], times[2:]
    commands = [(typed[i], answers[2 * i], answers[2 * i + 1]) for i in range(len(typed))]
    result = (render_terminal(out), commands, setup, [w for w in waits if w])
    ctx.cache["first-session"] = result
    return result


def prose(text):
    """A paragraph of generated prose, wrapped as the README's own."""
    return textwrap.fill(text, width=100, break_on_hyphens=False, break_long_words=False) + "\n"


def seconds(s):
    return f"{s:.1f} s" if s >= 1 else f"{s * 1000:.0f} ms"


@generator("first-session", "checked", "the first session's transcript: docs/first_session.scn on a fresh flash file")
def first_session(ctx):
    text, _, _, _ = first_session_run(ctx)
    return "```\n" + text + "\n```\n"


@generator("first-session-times", "checked", "when the first session's answers come, in the board's time")
def first_session_times(ctx):
    _, commands, setup, waits = first_session_run(ctx)
    slow = [(c, b - a) for c, a, b in commands if b - a >= 0.005]
    fast = max((b - a for c, a, b in commands if b - a < 0.005), default=0)
    said = [f"`{c}` answers {seconds(d)} after Enter" for c, d in slow]
    wait_text = [f"{w:g} s" + (f" after `{c}`" if c else " before typing") for c, w in waits]
    return prose(f"Start-up takes {setup:.2f} s of the board's time; then {', '.join(said)}, every other command "
                 f"within {fast * 1000:.0f} ms. The script waits {' and '.join(wait_text)}.")


NUM = r"([-+]?[0-9.]+)"


def find(out, pattern, what, source):
    m = re.search(pattern, out, re.M)
    if not m:
        raise RunError(f"{source} printed no line for {what} (/{pattern}/): its output changed; tools/docs/docs.py reads it")
    return m


def controller_figures(ctx):
    """Controller.*: the default board's figures, and where the A4954's current floor decides one,
    the same run without it ('without the current floor')."""
    out = ctx.run([ctx.path("tests", "integration"), "--gtest_filter=Controller.*"], key="controller")
    src, num = "Controller.*", NUM
    f = {}
    m = find(out, rf"tick rate {num} Hz \(CTRL_OFF\), {num} Hz \(CTRL_SIMPLE\); loopTimeus (\d+)", "the tick rate", src)
    f["tick_off"], f["loop_us"] = float(m[1]), int(m[3])
    m = find(out, rf"default board: built-in table {num}° \(offset {num}°\); maxCalibrationError {num}°; after calibration "
             rf"{num}° \(offset {num}°\) at (\d+) positions over (\d+) turns", "the default board's calibration", src)
    f["builtin_peak"], f["builtin_offset"], f["cal_test"] = float(m[1]), float(m[2]), float(m[3])
    f["cal_after"], f["cal_positions"], f["cal_turns"] = float(m[4]), int(m[6]), int(m[7])
    m = find(out, rf"other magnet: built-in table {num}° \(offset {num}°\); after calibration {num}°", "another magnet", src)
    f["magnet_before"], f["magnet_after"] = float(m[1]), float(m[3])
    train = (rf"20 kHz ramped train, (\d+) turns: largest lag (\d+) units \({num}°, error limit (\d+)\), settled in {num} ms, "
             rf"final error {num} units \({num}°\)")
    m = find(out, "without the current floor: " + train, "the 20 kHz train without the floor", src)
    f["train_turns"], f["free_lag"], f["limit_deg"] = int(m[1]), float(m[3]), int(m[4]) * 360 / 65536
    f["free_settle_ms"], f["free_final"] = float(m[5]), float(m[7])
    load = rf"load {{}} N·m for 80 ms: closed loop slip {num}°"
    for prefix, key in (("default board: ", ""), ("without the current floor: ", "free_")):
        m = find(out, prefix + load.format(r"0\.06") + rf", after {num}°", "the 0.06 N·m load", src)
        f[key + "small_slip"], f[key + "small_after"] = float(m[1]), float(m[2])
        m = find(out, prefix + load.format(r"0\.25") + rf", ERROR {num} ticks after the first tick over the limit, after {num}°; "
                 rf"open loop slip {num}°, after {num}° \({num} electrical cycles\)", "the 0.25 N·m load", src)
        f[key + "drag"], f[key + "error_ticks"], f[key + "drag_after"] = float(m[1]), float(m[2]), float(m[3])
        f[key + "open_drag"], f[key + "open_cycles"] = float(m[4]), float(m[6])
    m = find(out, rf"position PID: {num}° off under 0\.02 N·m, {num}° off after a quarter turn", "the position PID", src)
    f["pid_off"], f["pid_quarter"] = float(m[1]), float(m[2])
    m = find(out, rf"velocity PID at 65536 units/s: {num} rpm", "the velocity PID", src)
    f["vpid_rpm"] = float(m[1])
    m = find(out, rf"torque 64: against the stop at {num} rad with {num} mA", "the torque mode", src)
    f["torque_ma"] = float(m[2])
    return f


def shaft_accuracy(ctx, volts):
    """bench-shaft-accuracy both VOLTS: the world's shaft against the command, per engine."""
    out = ctx.run([ctx.path("tools", "bench-shaft-accuracy"), "both", str(volts)], key=f"shaft-accuracy-{volts}")
    rows = {}
    for engine in ("host", "arm"):
        m = find(out, rf"^{engine}\s+{NUM}\s+{NUM}\s+{NUM}\s+{NUM}\s+{NUM}\s+(\S+)", f"the {engine} engine",
                 f"bench-shaft-accuracy both {volts}")
        rows[engine] = {"rest_worst": float(m[1]), "rest_rms": float(m[2]), "lag": float(m[3]), "beyond_ms": float(m[4]),
                        "after": float(m[5]), "error": m[6]}
    return rows


def arm_looptime(ctx):
    """`looptime` at rest on the Arm engine (tools/docs/arm_looptime.scn)."""
    out = ctx.run([ctx.path("sim", "orvik-sim"), "--engine", "arm", "--script",
                   os.path.join(ctx.root, "tools", "docs", "arm_looptime.scn"), "--log", "none"], encoding="latin-1",
                  key="arm-looptime")
    m = re.search(r"looptime\r\n(\d+)us", out)
    if not m:
        raise RunError("looptime gave no answer on the Arm engine: " + out[-300:])
    return int(m[1])


def came_back(after):
    return f"back on position ({abs(after):.2f}°)" if abs(after) < 1 else f"**does not come back**: it rests {abs(after):.0f}° away"


@generator("controller", "checked", "the controller's table: build/host/tests/integration --gtest_filter='Controller.*', "
           "build/host/tools/bench-shaft-accuracy both 12 (and 24), and looptime on the Arm engine")
def controller(ctx):
    f = controller_figures(ctx)
    acc, acc24 = shaft_accuracy(ctx, 12), shaft_accuracy(ctx, 24)
    h, a = acc["host"], acc["arm"]
    if a["error"] == "never" and h["error"] == "never":
        error_seen = "the ERROR output never seen high"
    else:
        error_seen = f"the ERROR output seen high: {a['error']} (Arm engine), {h['error']} (host)"
    rows = [
        ("feedback tick", f"{f['tick_off']:.2f} Hz measured with no law running (48 MHz / 8001)"),
        ("`loopTimeus`", f"Arm engine: {arm_looptime(ctx)} µs at rest (simple law; the tick's cycles per mode are in "
                         f"[the benchmarks](benchmarks.md)); the host engine, which charges no computation, says "
                         f"{f['loop_us']} µs"),
        ("calibration", f"`maxCalibrationError()` {f['cal_test']:.3f}°; the shaft at rest against {f['cal_positions']} "
                        f"commanded positions over {f['cal_turns']} turns: {f['builtin_peak']:.3f}° peak about a common "
                        f"offset of {abs(f['builtin_offset']):.2f}° on the built-in table, {f['cal_after']:.3f}° after "
                        "calibrating"),
        ("built-in table on another unit's magnet (`--magnet 2`)",
         f"{f['magnet_before']:.1f}° before calibration, {f['magnet_after']:.3f}° after"),
        ("the shaft at rest against the command, 50 seeded angles, no offset subtracted "
         "(`build/host/tools/bench-shaft-accuracy both 12`)",
         f"worst {a['rest_worst']:.2f}° on the Arm engine, {h['rest_worst']:.2f}° on the host engine; rms "
         f"{a['rest_rms']:.2f}° and {h['rest_rms']:.2f}°"),
        (f"{f['train_turns'] * 3200} STEP pulses ramped to 20 kHz in 0.2 s ({f['train_turns']} turns), the same bench",
         f"largest lag {a['lag']:.2f}° against the shaft on the Arm engine (host {h['lag']:.2f}°), {a['beyond_ms']:.1f} ms "
         f"of samples beyond the {f['limit_deg']:.1f}° error limit (host {h['beyond_ms']:.1f} ms) counted from the command, "
         f"the rest offset included; {error_seen}; at rest {abs(a['after']):.2f}° off after it [without the floor "
         f"(Controller test, host engine): largest lag {f['free_lag']:.2f}°, on position {f['free_settle_ms']:.1f} ms after "
         f"the last pulse, {abs(f['free_final']):.2f}° off]"),
        ("0.06 N·m load (pull-out about 0.19 N·m at 800 mA)",
         f"held within {f['small_slip']:.2f}°, no error output, at rest {abs(f['small_after']):.2f}° off "
         f"[{abs(f['free_small_after']):.3f}°]"),
        ("0.25 N·m for 80 ms, closed loop",
         f"dragged {f['drag']:.0f}° round, ERROR and yellow LED {f['error_ticks']:.0f} ticks after the first tick over the "
         f"limit; once the load is gone {came_back(f['drag_after'])} [{came_back(f['free_drag_after'])}]"),
        ("the same, open loop", f"dragged {f['open_drag']:.0f}° round and left {f['open_cycles']:.0f} electrical cycles "
                                "away, nothing reported"),
        ("position PID / velocity PID / torque",
         f"{abs(f['pid_off']):.2f}° off under 0.02 N·m, {abs(f['pid_quarter']):.2f}° off after a quarter turn; "
         f"{f['vpid_rpm']:.1f} rpm at a set-point of 65536 units/s; 64/128 of 800 mA pushing against a stop in the set "
         f"direction with {f['torque_ma']:.0f} mA in the coils"),
    ]
    a24 = acc24["arm"]
    return ("| what | result |\n|---|---|\n" + "".join(f"| {x} | {y} |\n" for x, y in rows) + "\n" +
            prose(f"At 24 V (`bench-shaft-accuracy both 24`, Arm engine): rest worst {a24['rest_worst']:.2f}°, rms "
                  f"{a24['rest_rms']:.2f}°; ramp lag {a24['lag']:.2f}°, {a24['beyond_ms']:.1f} ms beyond the limit, at "
                  f"rest {abs(a24['after']):.2f}° off."))


@generator("chip-size", "generated", "the chip image against its budget: check-chip-image on the host build's image")
def chip_size(ctx):
    image = ctx.path("chip-image", "platform", "samd21")
    out = ctx.run([ctx.path("tools", "check-chip-image")] + [os.path.join(image, "orvik." + e) for e in ("elf", "bin", "uf2")])
    m = re.search(r"flash (\d+) bytes \(([0-9.]+) % of 128 KB; flash areas (\d+) bytes\), static RAM (\d+) bytes "
                  r"\(([0-9.]+) % of 16 KB\)", out)
    if not m:
        raise RunError("check-chip-image printed no size line: " + out)
    n = lambda s: f"{int(s):,}".replace(",", " ")
    return prose(f"flash {n(m[1])} bytes, {m[2]} % of the 128 KB budget (of them {n(m[3])} bytes of flash areas); "
                 f"static RAM {n(m[4])} bytes, {m[5]} % of 16 KB; the stack has the rest of the 32 KB.")


# ---- the command reference --------------------------------------------------------------------

class Mismatch(Exception):
    """The reference and the firmware disagree: `check` and `update` fail with exit status 1."""


def board_lines(ctx, lines, key):
    """Types each line on a fresh board's USB port (host engine: the same firmware, faster),
    waiting for the prompt after each; the reply to each line, as text."""
    if key in ctx.cache:
        return ctx.cache[key]
    scenario = ['expect-log "SETUP DONE!" 30', 'expect ":>"']
    for line in lines:
        scenario += [f'send "{line}\\r"', 'expect ":>" 30']
    path = os.path.join(ctx.tmp, key + ".scn")
    with open(path, "w") as f:
        f.write("\n".join(scenario) + "\n")
    out = ctx.run([ctx.path("sim", "orvik-sim"), "--engine", "host", "--flash", os.path.join(ctx.tmp, key + ".flash"),
                   "--script", path, "--log", "none"], encoding="latin-1")
    chunks = out.split(":>")[1:]
    replies = []
    for line, chunk in zip(lines, chunks):
        echo = line + "\r\n"
        if not chunk.startswith(echo):
            raise RunError(f"the board did not echo '{line}': {chunk[:200]!r}")
        replies.append(chunk[len(echo):].replace("\n\r", "\n").strip())
    if len(replies) != len(lines):
        raise RunError(f"{len(replies)} replies to {len(lines)} lines")
    ctx.cache[key] = replies
    return replies


def load_commands(root):
    import tomllib
    with open(os.path.join(root, "tools", "docs", "commands.toml"), "rb") as f:
        return tomllib.load(f)


def probe_values(arg):
    """(accepted, refused) values to try for an argument."""
    accept, refuse = list(arg.get("accept", [])), list(arg.get("refuse", []))
    if "range" in arg:
        lo, hi = arg["range"]
        if "accept" not in arg:
            accept += [lo, hi]
        step = max(0.01, abs(hi) * 1e-5) if arg.get("real") else 1
        refuse += [lo - step, hi + step]
    return accept, refuse


def number(v):
    if isinstance(v, float):
        return f"{v:.6f}".rstrip("0").rstrip(".")
    return str(v)


def same_value(shown, value):
    try:
        return abs(float(shown) - float(value)) <= 0.006 + 1e-6 * abs(float(value))
    except ValueError:
        return False


def commands_run(ctx):
    """What the board says: its commands and help texts, each setting's default, and the answer
    to every probe. Raises Mismatch for each disagreement with tools/docs/commands.toml."""
    desc = load_commands(ctx.root)
    commands = desc["command"]
    problems = []

    # A fresh board: its command table, as help lists it, and every setting's default.
    settings = [n for n in commands if "query" in commands[n]]
    first = board_lines(ctx, ["help"] + [commands[n]["query"] for n in settings], "defaults")
    table = {}
    for line in first[0].splitlines():
        name, _, text = line.partition(" - ")
        if name.strip():
            table[name.strip()] = text.strip()
    for name in table:
        if name not in commands:
            problems.append(f"'{name}' is in the firmware's command table but has no entry in tools/docs/commands.toml")
    for name in commands:
        if name not in table:
            problems.append(f"tools/docs/commands.toml describes '{name}', which the firmware's command table does not have")
        elif commands[name].get("group") not in desc["groups"]:
            problems.append(f"'{name}': group {commands[name].get('group')!r} is not one of {desc['groups']}")
    defaults = {}
    for name, reply in zip(settings, first[1:]):
        cmd = commands[name]
        shown = []
        for i, arg in enumerate(cmd.get("arg", [{}])):
            pattern = arg.get("shows", cmd["shows"]) if i > 0 else cmd["shows"]
            m = re.search(pattern, reply)
            if not m:
                problems.append(f"'{cmd['query']}' answered {reply!r}, which /{pattern}/ does not read")
            shown.append(m[1] if m else "?")
        defaults[name] = shown

    # Each probe, then (for a setting) what it shows; the settings put back to their defaults.
    lines, steps = [], []

    def ask(line, what):
        lines.append(line)
        steps.append(what)

    order = [n for g in desc["groups"] for n in commands if n in table and commands[n]["group"] == g]
    moving = [n for n in order if commands[n]["group"] == "Moving"]
    for name in [n for n in order if n not in moving] + moving:
        cmd = commands[name]
        for i, arg in enumerate(cmd.get("arg", [])):
            accept, refuse = probe_values(arg)
            setter = arg.get("set", name + " {}")
            for verdict, values in (("accepted", accept), ("refused", refuse)):
                for v in values:
                    ask(setter.format(number(v)), ("probe", name, i, verdict, v))
                    if "query" in cmd:
                        ask(cmd["query"], ("shown", name, i, verdict, v))
            if "named" in arg:
                for v in arg.get("values", {}):
                    ask(setter.format(v), ("set", name))
                    ask(cmd["query"], ("named", name, i, v))
            if name in defaults and defaults[name][i] != "?":
                ask(setter.format(defaults[name][i]), ("set", name))
                ask(cmd["query"], ("shown", name, i, "accepted", defaults[name][i]))
    ask("stop", ("set", "stop"))
    replies = board_lines(ctx, lines, "probes")

    names = {}
    for what, reply in zip(steps, replies):
        kind, name = what[0], what[1]
        if kind == "set":
            continue
        cmd = commands[name]
        if kind == "probe" and "query" not in cmd:
            _, _, i, verdict, v = what
            refusal = cmd["arg"][i].get("refused", cmd.get("refused"))
            said_no = bool(refusal) and re.search(refusal, reply) is not None
            if (verdict == "refused") != said_no:
                problems.append(f"'{name}' {cmd['arg'][i]['name']} = {number(v)}: the reference says {verdict}, "
                                f"the board answered {reply!r}")
        elif kind == "shown":
            _, _, i, verdict, v = what
            arg = cmd["arg"][i]
            m = re.search(arg.get("shows", cmd["shows"]), reply)
            took = bool(m) and same_value(m[1], v)
            if took != (verdict == "accepted"):
                problems.append(f"'{name}' {arg['name']} = {number(v)}: the reference says {verdict}, but the board "
                                f"{'took it' if took else 'did not take it'} ({reply!r})")
        elif kind == "named":
            _, _, i, v = what
            m = re.search(cmd["arg"][i]["named"], reply)
            names[(name, v)] = m[1].strip() if m else "?"
    if problems:
        raise Mismatch("the command reference and the firmware disagree:\n  " + "\n  ".join(problems))
    return desc, table, defaults, names


def range_text(arg):
    if "range" in arg:
        lo, hi = arg["range"]
        return f"{number(lo)} to {number(hi)}"
    if "accept" in arg and arg["accept"]:
        return ", ".join(number(v) for v in arg["accept"])
    return "any"


@generator("commands", "checked", "docs/commands.md: the firmware's command table (`help`), tools/docs/commands.toml, "
           "every range tried on the board")
def commands_reference(ctx):
    desc, table, defaults, names = commands_run(ctx)
    commands = desc["command"]
    out = []
    for group in desc["groups"]:
        out.append(f"## {group}\n")
        for name, cmd in commands.items():
            if cmd["group"] != group:
                continue
            out.append(f"### `{cmd['usage']}`\n")
            out.append(" ".join(cmd["text"].split()) + "\n")
            out.append(f"The firmware's help: \"{table[name]}\"\n")
            args = cmd.get("arg", [])
            if args:
                out.append("| argument | unit | range | default | notes |\n|---|---|---|---|---|")
                for i, arg in enumerate(args):
                    default = defaults.get(name, [])
                    shown = default[i] if i < len(default) else arg.get("default", "")
                    out.append(f"| {arg['name']} | {arg.get('unit', '')} | {range_text(arg)} | {shown} | "
                               f"{' '.join(arg.get('text', '').split())} |")
                out.append("")
                for i, arg in enumerate(args):
                    if "values" in arg:
                        out.append(f"| {arg['name']} | the board calls it | what it does |\n|---|---|---|")
                        for v, meaning in arg["values"].items():
                            out.append(f"| {v} | {names.get((name, v), '')} | {' '.join(meaning.split())} |")
                        out.append("")
    return "\n".join(out).rstrip("\n") + "\n"


# ---- what a command prints, as it prints it -----------------------------------------------------

def verbatim(name, kind, command, what, stderr=False, keep=None):
    """A generator that shows `command` (run from the source tree) and what it prints, as a code
    block; `keep` a regular expression of the lines to show (default all). A bench's block also
    says where and when it ran."""

    def run(ctx):
        argv = [ctx.path(a[len("BUILD/"):]) if a.startswith("BUILD/") else a for a in shlex.split(command)]
        full_env = dict(os.environ)
        p = subprocess.run(argv, cwd=ctx.root, capture_output=True, env=full_env)
        if p.returncode != 0:
            raise RunError(f"{command} exited with {p.returncode}:\n" + (p.stdout + p.stderr).decode("utf-8", "replace")[-3000:])
        out = (p.stdout + (p.stderr if stderr else b"")).decode("utf-8", "replace")
        lines = [l.rstrip() for l in out.splitlines() if l.strip() and (keep is None or re.search(keep, l))]
        shown = command.replace("BUILD/", "build/host/")
        where = ""
        if kind == "bench":
            where = (f"({os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} when it ended, "
                     f"{time.strftime('%Y-%m-%d')})\n")
        return "```\n$ " + shown + "\n" + "\n".join(lines) + "\n```\n" + where

    generator(name, kind, what)(run)


@generator("bench-profile", "generated", "the Arm engine's profile of start-up on a fresh flash file: tools/docs/profile.scn")
def bench_profile(ctx):
    prof, flash = os.path.join(ctx.tmp, "profile.txt"), os.path.join(ctx.tmp, "profile.flash")
    command = ["build/host/sim/orvik-sim", "--engine", "arm", "--flash", "/tmp/new.flash", "--profile", "p.txt",
               "--script", "tools/docs/profile.scn", "--log", "none"]
    out = ctx.run([ctx.path("sim", "orvik-sim"), "--engine", "arm", "--flash", flash, "--profile", prof,
                   "--script", os.path.join(ctx.root, "tools", "docs", "profile.scn"), "--log", "none"], encoding="latin-1")
    m = re.search(r"looptime\r\n(\d+us)", out)
    summary = [l.rstrip() for l in read(prof).splitlines()[1:7] if l.strip()]
    return ("```\n$ " + " ".join(command) + "\n" + (f"looptime: {m[1]}\n" if m else "") +
            "$ head -7 p.txt\n" + "\n".join(summary) + "\n```\n")


@generator("brownout-flush", "generated", "the brown-out flush on each engine's bus trace: tools/docs/brownout.scn")
def brownout_flush(ctx):
    said = []
    for engine in ("arm", "host"):
        trace = os.path.join(ctx.tmp, f"brownout-{engine}.txt")
        ctx.run([ctx.path("sim", "orvik-sim"), "--engine", engine, "--script", os.path.join(ctx.root, "tools", "docs", "brownout.scn"),
                 "--bus-trace", trace, "--log", "none"])
        entry = leave = clear = write = None
        with open(trace) as f:
            for line in f:
                if entry is None:
                    if line.endswith(" enter SYSCTRL\n"):
                        entry = float(line.split()[0])
                elif line.endswith(" exit SYSCTRL\n"):
                    leave = float(line.split()[0])
                    break
                elif " NVMCTRL.CTRLA w 0xA544" in line and clear is None:
                    clear = float(line.split()[0])
                elif " NVMCTRL.CTRLA w 0xA504" in line and write is None:
                    write = float(line.split()[0])
        if entry is None or leave is None or clear is None or write is None:
            raise RunError(f"the {engine} engine's bus trace holds no brown-out flush (SYSCTRL entry, page-buffer clear, "
                           "page write, return)")
        said.append((engine, (leave - entry) * 1e3, (clear - entry) * 1e6, (write - entry) * 1e6))
    (_, arm, c, w), (_, host, _, _) = said
    return prose(f"From the BOD33 interrupt's entry to its return, the record written: {arm:.3f} ms on the Arm engine "
                 f"(the page buffer cleared {c:.1f} µs after entry, the page write started {w:.0f} µs after it), "
                 f"{host:.3f} ms on the host engine (`orvik-sim --script tools/docs/brownout.scn --bus-trace TRACE.txt`, "
                 "the times of `enter SYSCTRL` and `exit SYSCTRL`).")


@generator("first-session-typed", "bench", "the first session typed by hand into scripts/sim on a fresh clone, in tmux: "
           "tools/docs/first_session_typed.sh")
def first_session_typed(ctx):
    p = subprocess.run([os.path.join(ctx.root, "tools", "docs", "first_session_typed.sh")], cwd=ctx.root,
                       capture_output=True)
    if p.returncode != 0:
        raise RunError("tools/docs/first_session_typed.sh exited with " + str(p.returncode) + ":\n" +
                       p.stderr.decode("utf-8", "replace")[-3000:])
    said = p.stderr.decode("utf-8", "replace").strip().splitlines()
    window = p.stdout.decode("utf-8", "replace").rstrip("\n").split("\n")
    # The build's own lines (cmake and ninja on stderr, before the board starts) are counted, not shown.
    start = next((i for i, l in enumerate(window) if l.startswith("orvik-sim: ")), None)
    if start is None:
        raise RunError("the typed session's window holds no line from orvik-sim:\n" + "\n".join(window[-40:]))
    shown = ["$ scripts/sim --flash board.flash"]
    if start:
        shown.append(f"[{start} lines of the build left out here]")
    return ("```\n" + "\n".join(shown + window[start:]) + "\n```\n" +
            f"({said[-1] if said else 'a fresh clone'}; {os.cpu_count()} cores, the build on 8 of them, load "
            f"{os.getloadavg()[0]:.1f} when it ended, {time.strftime('%Y-%m-%d')})\n")


verbatim("bench-storage", "generated", "BUILD/tools/bench-storage-timings",
         "storage operations and the brown-out flush, in virtual time")
verbatim("bench-usb", "bench", "BUILD/tools/bench-usb", "the USB port: enumeration, throughput, the simulator's cost")
verbatim("bench-encoder", "bench", "BUILD/tools/bench-encoder 100000", "encoder reads on the bus and in wall time")
verbatim("bench-motor", "bench", "BUILD/tools/bench-motor 5", "the motor model's wall time and the coil driver's move")
verbatim("bench-step-input", "bench", "BUILD/tools/bench-step-input 1", "STEP counting's wall time")
verbatim("bench-sim-speed-arm", "bench", "tools/bench/sim_speed.sh 30 3 arm", "an idle board at --speed max, Arm engine")
verbatim("bench-sim-speed-host", "bench", "tools/bench/sim_speed.sh 30 3 host", "an idle board at --speed max, host engine")
verbatim("bench-arm-engine", "bench", "BUILD/tools/bench-arm-engine 5", "both engines' speed idle and following 20 kHz")
verbatim("bench-tick-modes", "generated", "tools/bench/arm_tick_modes.sh", "the TC5 tick's cycles per mode (Arm engine)")
verbatim("bench-fastcal", "generated",
         "/usr/bin/python3 tools/bench/fastcal_count.py BUILD/tools/fastcal_m0.elf --table firmware/storage/builtin_calibration.inc",
         "the fast calibration table's two builds in Cortex-M0+ instructions")
verbatim("bench-tick-budget", "generated", "BUILD/tests/arm-engine --gtest_filter=TickBudget.*",
         "the tick per mode following 20 kHz STEP, Arm engine", keep=r"ticks, median")
verbatim("bench-torque-speed", "generated", "BUILD/tools/torque-speed /tmp/orvik-torque-speed.csv",
         "the modelled motor's holding torque and pull-out against speed", keep=r"^(?!wrote )")
verbatim("bench-following-error", "generated",
         "BUILD/tools/bench-following-error --engine arm --jobs 6 --supply 12,24 "
         "--settings 'defaults,spid 2 0.002 10,tuned'",
         "the shaft against the STEP command at rest, through the 20 kHz ramp and along a printer axis (Arm engine)")
verbatim("bench-display", "bench", "BUILD/tools/bench-display", "a display frame on the I2C bus, virtual and wall time")
verbatim("bench-stop-latency", "bench", "tools/bench/stop_latency.sh", "a signal during a 5 MHz STEP train to the exit")
verbatim("bench-expect-flood", "bench", "tools/bench/expect_flood.sh", "a device flooding USB while expect waits")
verbatim("bench-dashboard", "bench", "node tools/bench/web_dashboard.cjs BUILD/sim/orvik-sim 20",
         "the dashboard: real time with a page attached, a click to the changed panel")
verbatim("dashboard-screenshot", "bench", "node tools/dashboard_screenshot.cjs BUILD/sim/orvik-sim docs/dashboard.png",
         "docs/dashboard.png after move 90, and the following error it shows")


# ---- commands -------------------------------------------------------------------------------

def gather(ctx, names, kinds):
    """Fresh text for each named generator (every one of `kinds` when none is named)."""
    for name in names:
        if name not in GENERATORS:
            raise DocsError(f"no generator '{name}' (tools/docs/docs.py list)")
    chosen = names or [n for n, (k, _, _) in GENERATORS.items() if k in kinds]
    return {n: GENERATORS[n][2](ctx) for n in chosen}


def blocks_of(root):
    found = {}
    for path in doc_files(root):
        for name, start, _, content in parse_blocks(read(path), os.path.relpath(path, root)):
            if name not in GENERATORS:
                raise DocsError(f"{os.path.relpath(path, root)}:{start + 1}: no generator '{name}' (tools/docs/docs.py list)")
            found.setdefault(name, []).append((path, start, content))
    return found


def check(ctx, names):
    found = blocks_of(ctx.root)
    wanted = names or [n for n, (k, _, _) in GENERATORS.items() if k == "checked"]
    missing = [n for n in wanted if n not in found]
    if missing:
        raise DocsError("no block of " + ", ".join(missing) + " in README.md or docs/*.md: the check needs them")
    fresh = gather(ctx, wanted, ())
    differ = 0
    for name in wanted:
        for path, start, content in found[name]:
            if content != fresh[name]:
                differ += 1
                rel = os.path.relpath(path, ctx.root)
                print(f"{rel}:{start + 2}: block '{name}' is not what a fresh run gives "
                      f"(tools/docs/docs.py update {name} rewrites it):")
                sys.stdout.writelines(difflib.unified_diff(content.splitlines(True), fresh[name].splitlines(True),
                                                           f"{rel} (committed)", f"{rel} (fresh run)"))
    if differ:
        return 1
    print(f"docs: {', '.join(wanted)}: as a fresh run gives them")
    return 0


def update(ctx, names, bench):
    found = blocks_of(ctx.root)
    kinds = ("checked", "generated", "bench") if bench else ("checked", "generated")
    fresh = gather(ctx, [n for n in names] or [n for n in GENERATORS if n in found and GENERATORS[n][0] in kinds], kinds)
    for path in doc_files(ctx.root):
        text = read(path)
        new = replace_blocks(text, fresh)
        if new != text:
            with open(path, "w") as f:
                f.write(new)
            print(f"docs: rewrote {os.path.relpath(path, ctx.root)}")
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"), help="the host build (default build/host)")
    ap.add_argument("--root", default=ROOT, help=argparse.SUPPRESS)
    sub = ap.add_subparsers(dest="cmd", required=True)
    u = sub.add_parser("update")
    u.add_argument("--bench", action="store_true", help="also the wall-clock benches (minutes)")
    u.add_argument("names", nargs="*")
    c = sub.add_parser("check")
    c.add_argument("names", nargs="*")
    sub.add_parser("list")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "list":
            found = blocks_of(args.root)
            for name, (kind, what, _) in GENERATORS.items():
                where = ", ".join(f"{os.path.relpath(p, args.root)}:{s + 1}" for p, s, _ in found.get(name, [])) or "nowhere"
                print(f"{name:22} {kind:9} {what} [{where}]")
            return 0
        with tempfile.TemporaryDirectory(prefix="orvik-docs-") as tmp:
            ctx = Context(args.root, os.path.abspath(args.build), tmp)
            if args.cmd == "check":
                return check(ctx, args.names)
            return update(ctx, args.names, args.bench)
    except DocsError as e:
        print(f"docs: {e}", file=sys.stderr)
        return 2
    except RunError as e:
        print(f"docs: {e}", file=sys.stderr)
        return 3
    except Mismatch as e:
        print(f"docs: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
