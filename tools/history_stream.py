#!/usr/bin/python3
"""Decodes the controller's binary history stream (the `data 1` command) into a CSV and a
picture of desired against actual position, following error and coil current over time.

Each packet is 22 bytes: microSecs, desiredLoc, actualLoc, angle, ma as little-endian signed
32-bit words, then the marker 0xAA and the payload length 0x14. Locations are in angle units
of 1/65536 turn. Anything between packets (command echo, prompts, a cut-off packet) is skipped
and counted; the decoder finds the packets again on their marker.

From a capture file:
    tools/history_stream.py capture.bin --csv run.csv --plot run.png
Live from the board's USB port (orvik-sim --usb pty prints its path), streaming 10 s:
    tools/history_stream.py --port /dev/pts/5 --seconds 10 --csv run.csv --plot run.png
"""
import argparse
import csv
import struct
import sys
import time

PACKET_BYTES = 22
PAYLOAD_BYTES = 20
MARKER = bytes([0xAA, PAYLOAD_BYTES])
FIELDS = ("micros", "desired_loc", "actual_loc", "angle", "ma")
UNITS_PER_TURN = 65536
_PAYLOAD = struct.Struct("<5i")


class Decoded:
    """What a byte stream held: the records in order and how much of it was not a packet."""

    def __init__(self):
        self.records = []        # tuples (micros, desired_loc, actual_loc, angle, ma)
        self.skipped = 0         # bytes that were not part of a packet
        self.resyncs = 0         # places where bytes were skipped


def _marker_at(data, start):
    end = start + PACKET_BYTES
    return end <= len(data) and data[end - 2:end] == MARKER


class Splitter:
    """Splits a byte stream, fed in pieces as they arrive, into history records and the text
    between them (command echo and replies). A packet is taken where its marker stands; after
    anything that is not a packet, the next packet is the first one whose marker is followed by
    another packet's marker (or by the end of the stream), so that a stray 0xAA 0x14 inside
    text or a payload does not start a false packet. Bytes that could still begin a packet are
    held until the bytes after them arrive or the stream ends (finish)."""

    def __init__(self, plausible=None):
        # plausible(record) may confirm a packet that stands alone between text (a live port
        # interleaves the command echo with packets): true when its content fits the stream.
        self._plausible = plausible
        self._buf = bytearray()
        self._pos = 0
        self._in_sync = False  # the first packet must be confirmed too: a capture may start mid-text
        self._in_text = False  # inside a run of bytes that are not packets
        self.skipped = 0
        self.resyncs = 0

    def feed(self, data):
        """Takes more bytes; returns (records, text) that are now decided."""
        self._buf += data
        return self._split(final=False)

    def finish(self):
        """The stream has ended, or gone quiet (a board writes each pass's packets in one go,
        so bytes held past a pause are no packet's beginning): returns what was held back,
        decided. More bytes may be fed after it."""
        return self._split(final=True)

    @property
    def pending(self):
        """Bytes held back, undecided."""
        return len(self._buf) - self._pos

    def _confirmed(self, start, final):
        """True or False once decidable; None while the next packet's marker has not arrived."""
        following = start + PACKET_BYTES
        if _marker_at(self._buf, following):
            return True
        if self._plausible is not None and self._plausible(_PAYLOAD.unpack_from(self._buf, start)):
            return True
        if following + PACKET_BYTES > len(self._buf):
            return True if final else None
        return False

    def _text(self, end, records, text):
        if not self._in_text:
            self.resyncs += 1
            self._in_text = True
        self._in_sync = False
        self.skipped += end - self._pos
        text += self._buf[self._pos:end]
        self._pos = end

    def _split(self, final):
        buf = self._buf
        records, text = [], bytearray()
        while self._pos + PACKET_BYTES <= len(buf):
            pos = self._pos
            if _marker_at(buf, pos):
                ok = True if self._in_sync else self._confirmed(pos, final)
                if ok is None:
                    break
                if ok:
                    records.append(_PAYLOAD.unpack_from(buf, pos))
                    self._pos = pos + PACKET_BYTES
                    self._in_sync = True
                    self._in_text = False
                    continue
            nxt, decided = self._next_candidate(pos + 1, final)
            if nxt is not None:
                self._text(nxt, records, text)
                if not decided:
                    break
            elif final:
                self._text(len(buf), records, text)
            else:
                # No marker yet: the last 21 bytes could still begin a packet.
                self._text(max(pos + 1, len(buf) - PACKET_BYTES + 1), records, text)
                break
        if final and self._pos < len(buf):  # a packet cut off at the end
            if not self._in_text:
                self.resyncs += 1
            self.skipped += len(buf) - self._pos
            text += buf[self._pos:]
            self._pos = len(buf)
        # Keep the buffer from growing without bound.
        if self._pos > 65536:
            del buf[:self._pos]
            self._pos = 0
        return records, bytes(text)

    def _next_candidate(self, start, final):
        """The first packet start at or after `start` whose marker is in place: (index, True)
        when it is confirmed, (index, False) while its confirmation waits for more bytes."""
        buf = self._buf
        at = buf.find(MARKER, start + PAYLOAD_BYTES)
        while at != -1:
            begin = at - PAYLOAD_BYTES
            if begin >= start:
                ok = self._confirmed(begin, final)
                if ok is None:
                    return begin, False
                if ok:
                    return begin, True
            at = buf.find(MARKER, at + 1)
        return None, True


def decode(data):
    """Decodes a whole capture (see Splitter)."""
    out = Decoded()
    s = Splitter()
    out.records, _ = s.feed(bytes(data))
    out.records += s.finish()[0]
    out.skipped, out.resyncs = s.skipped, s.resyncs
    return out


def unwrap_micros(records):
    """Seconds since the first record; micros() wraps at 2**32."""
    times = []
    total = 0
    last = None
    for r in records:
        now = r[0] & 0xFFFFFFFF
        if last is not None:
            total += (now - last) & 0xFFFFFFFF
        last = now
        times.append(total / 1e6)
    return times


def gaps(records):
    """Intervals between records longer than 1.5 times the median: records the ring dropped
    before they were sent. Returns (median interval in µs, number of gaps)."""
    times = unwrap_micros(records)
    if len(times) < 3:
        return 0.0, 0
    steps = sorted(round((b - a) * 1e6) for a, b in zip(times, times[1:]))
    median = steps[len(steps) // 2]
    limit = 1.5 * median
    return float(median), sum(1 for a, b in zip(times, times[1:]) if (b - a) * 1e6 > limit)


def degrees(loc):
    return loc * 360.0 / UNITS_PER_TURN


def write_csv(path, records):
    times = unwrap_micros(records)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["time_s", *FIELDS, "desired_deg", "actual_deg", "error_deg", "field_deg"])
        for t, r in zip(times, records):
            _, desired, actual, angle, _ = r
            w.writerow(["%.6f" % t, *r, "%.4f" % degrees(desired), "%.4f" % degrees(actual),
                        "%.4f" % degrees(desired - actual), "%.4f" % degrees(angle)])


def write_plot(path, records, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = unwrap_micros(records)
    desired = [degrees(r[1]) for r in records]
    actual = [degrees(r[2]) for r in records]
    error = [degrees(r[1] - r[2]) for r in records]
    current = [r[4] for r in records]
    fig, (pos_ax, err_ax, ma_ax) = plt.subplots(3, 1, sharex=True, figsize=(9, 7.5), dpi=110)
    pos_ax.plot(times, desired, lw=1.4, label="desired")
    pos_ax.plot(times, actual, lw=1.0, ls="--", label="actual (encoder)")
    pos_ax.set_ylabel("position (°)")
    pos_ax.legend(fontsize=8, loc="best")
    err_ax.plot(times, error, lw=0.9, color="tab:red")
    err_ax.axhline(0, color="grey", lw=0.5)
    err_ax.set_ylabel("following error (°)")
    ma_ax.plot(times, current, lw=0.9, color="tab:green")
    ma_ax.set_ylabel("coil current (mA)")
    ma_ax.set_xlabel("time (s)")
    for ax in (pos_ax, err_ax, ma_ax):
        ax.grid(True, alpha=0.3)
    if title:
        pos_ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def capture_live(port_path, seconds, start_stream):
    """Reads the board's USB port for `seconds`; with start_stream, turns the stream on with
    `data 1` first and off with `data 0` after."""
    try:
        import serial
    except ImportError:
        sys.exit("history_stream.py: live capture needs pyserial (Debian: python3-serial)")
    try:
        port = serial.Serial(port_path, 115200, timeout=0.05)
    except (serial.SerialException, OSError) as e:
        sys.exit("history_stream.py: cannot open %s: %s" % (port_path, e))
    data = bytearray()
    with port:
        if start_stream:
            port.write(b"data 1\r")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            data += port.read(65536)
        if start_stream:
            port.write(b"data 0\r")
            quiet = time.monotonic() + 0.5
            while time.monotonic() < quiet:
                chunk = port.read(65536)
                data += chunk
    return bytes(data)


def main(argv=None):
    p = argparse.ArgumentParser(description="Decode the binary history stream into CSV and a plot.")
    p.add_argument("capture", nargs="?", help="a capture file of the USB port's bytes")
    p.add_argument("--port", help="read live from this serial port (e.g. orvik-sim --usb pty)")
    p.add_argument("--seconds", type=float, default=10.0, help="live capture time (default 10)")
    p.add_argument("--no-start", action="store_true",
                   help="live: do not send `data 1`/`data 0` (the stream is already on)")
    p.add_argument("--save", help="live: also keep the raw bytes in this file")
    p.add_argument("--csv", help="write the records as CSV")
    p.add_argument("--plot", help="write a picture (PNG, SVG, PDF by the name)")
    p.add_argument("--title", default="", help="title of the picture")
    a = p.parse_args(argv)
    if (a.capture is None) == (a.port is None):
        p.error("give a capture file or --port, not both")
    if a.port is not None and not a.seconds > 0:
        p.error("--seconds needs a time above 0")

    if a.port is not None:
        data = capture_live(a.port, a.seconds, not a.no_start)
        if a.save:
            with open(a.save, "wb") as f:
                f.write(data)
    else:
        try:
            with open(a.capture, "rb") as f:
                data = f.read()
        except OSError as e:
            sys.exit("history_stream.py: cannot read %s: %s" % (a.capture, e.strerror))

    d = decode(data)
    median, dropped = gaps(d.records)
    span = unwrap_micros(d.records)[-1] if d.records else 0.0
    print("packets %d" % len(d.records))
    print("bytes %d" % len(data))
    print("skipped %d bytes in %d places" % (d.skipped, d.resyncs))
    print("span %.6f s, interval %.0f us, gaps %d" % (span, median, dropped))
    if not d.records:
        print("history_stream.py: no packets found", file=sys.stderr)
        return 1
    if a.csv:
        write_csv(a.csv, d.records)
    if a.plot:
        write_plot(a.plot, d.records, a.title)
    return 0


if __name__ == "__main__":
    sys.exit(main())
