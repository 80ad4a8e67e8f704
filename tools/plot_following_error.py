#!/usr/bin/python3
"""Plots the following-error bench's CSV: the world's shaft against the STEP command through the
printer axis's moves and the 20 kHz ramp, one line per set of settings, at one supply.

  build/host/tools/bench-following-error --engine arm --csv follow.csv
  /usr/bin/python3 tools/plot_following_error.py follow.csv docs/following_error.png
"""
import argparse
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ERROR_LIMIT_DEG = 1.8


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("csv", help="CSV written by bench-following-error --csv")
    ap.add_argument("png", help="picture to write")
    ap.add_argument("--supply", type=float, default=12, help="the supply to plot, volts (default 12)")
    ap.add_argument("--label", action="append", default=[],
                    help="SETTINGS=TEXT: the legend's text for a settings column (repeatable)")
    a = ap.parse_args()
    labels = {}
    for item in a.label:
        key, sep, text = item.partition("=")
        if not sep:
            sys.exit("plot_following_error: --label wants SETTINGS=TEXT, not %r" % item)
        labels[key] = text

    series = {}  # (section, settings) -> ([t], [error])
    try:
        with open(a.csv, newline="") as f:
            for r in csv.DictReader(f):
                if float(r["supply_v"]) != a.supply or r["section"] not in ("printer", "ramp"):
                    continue
                t, e = series.setdefault((r["section"], r["settings"]), ([], []))
                t.append(float(r["time_s"]))
                e.append(float(r["error_deg"]))
    except (OSError, KeyError, ValueError) as exc:
        sys.exit("plot_following_error: cannot read %s: %s" % (a.csv, exc))
    if not series:
        sys.exit("plot_following_error: no printer or ramp rows at %g V in %s" % (a.supply, a.csv))

    fig, axes = plt.subplots(2, 1, figsize=(10, 7))
    for ax, section, title in ((axes[0], "printer", "printer axis: 300 mm/s, 3000 mm/s², 40 mm a turn, 16 microsteps"),
                               (axes[1], "ramp", "16000 STEP pulses ramped to 20 kHz in 0.2 s and back")):
        for (sec, settings), (t, e) in sorted(series.items()):
            if sec == section:
                ax.plot(t, e, lw=0.8, label=labels.get(settings, settings))
        for sign in (1, -1):
            ax.axhline(sign * ERROR_LIMIT_DEG, color="red", lw=0.6, ls="--")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("time from the first pulse [s]")
        ax.set_ylabel("command − shaft [°]")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8, loc="upper right")
    fig.suptitle("Following error against the world's true shaft, default board, %g V (Arm engine); "
                 "dashed: the 1.8° error limit" % a.supply, fontsize=10)
    fig.tight_layout()
    fig.savefig(a.png, dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
