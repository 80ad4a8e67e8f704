#!/usr/bin/python3
"""The history-stream decoder: packets found again after text and damage, with the bytes it
skipped counted; micros() wrap; dropped-record gaps; the command line, from a file and live
from a serial port."""
import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "history_stream.py")
sys.path.insert(0, os.path.dirname(TOOL))
import history_stream as hs  # noqa: E402


def packet(micros, desired, actual, angle, ma):
    return struct.pack("<5i", micros, desired, actual, angle, ma) + bytes([0xAA, 0x14])


def records(n, start_us=1000, step_us=166):
    return [(start_us + i * step_us, 100 * i, 100 * i - 7, 100 * i + 64, 500 + i) for i in range(n)]


def stream(recs):
    return b"".join(packet(*r) for r in recs)


class Decoding(unittest.TestCase):
    def test_clean_stream_gives_every_record_and_skips_nothing(self):
        recs = records(8) + [(-1, -2**31, 2**31 - 1, 0, -5)]
        d = hs.decode(stream(recs))
        self.assertEqual(d.records, recs)
        self.assertEqual(d.skipped, 0)
        self.assertEqual(d.resyncs, 0)

    def test_packets_are_found_again_after_damage(self):
        recs = records(6)
        p = [packet(*r) for r in recs]
        # A payload whose own bytes hold the marker: 0x14AA in desiredLoc's low half.
        tricky = (5000, 0x000014AA, 0x14AA0000, 0x7FAA14AA, 0xAA14)
        cases = [
            # name, bytes, expected records, expected skipped bytes
            ("echo and prompt before the stream", b"data 1\n\r:>" + b"".join(p), recs, 10),
            ("text between packets", p[0] + p[1] + b"\n\r:>" + b"".join(p[2:]), recs, 4),
            ("a packet cut short in the middle", p[0] + p[1] + p[2][:9] + b"".join(p[3:]), recs[:2] + recs[3:], 9),
            ("a marker inside the text", b"x\xaa\x14yz" + b"".join(p), recs, 5),
            # 22 bytes that look like a packet, but no packet follows where the next would start.
            ("a lone packet-shaped line", b"q" * 20 + b"\xaa\x14zz" + b"".join(p), recs, 24),
            ("a packet cut off at the end", b"".join(p) + p[0][:13], recs, 13),
            ("markers inside payloads", b"ab" + packet(*tricky) * 3, [tricky] * 3, 2),
            ("nothing but text", b"help\n\r:>" * 10, [], 80),
            ("empty", b"", [], 0),
        ]
        for name, data, want, skipped in cases:
            with self.subTest(name):
                d = hs.decode(data)
                self.assertEqual(d.records, want)
                self.assertEqual(d.skipped, skipped)
                self.assertEqual(d.skipped + hs.PACKET_BYTES * len(d.records), len(data))

    def test_pieces_as_they_arrive_split_as_the_whole_does(self):
        """A live port delivers the stream in pieces of any size; the records, the text between
        them and the counts must not depend on where the pieces were cut."""
        recs = records(5)
        p = [packet(*r) for r in recs]
        tricky = (5000, 0x000014AA, 0x14AA0000, 0x7FAA14AA, 0xAA14)
        cases = [
            ("reply between packets", p[0] + p[1] + b"readpos\r\nencoder 1.00\n\r:>" + b"".join(p[2:])),
            ("echo before the stream", b"data 1\r\n\n\r:>" + b"".join(p)),
            ("cut packet then text", p[0] + p[1][:9] + b"x\xaa\x14yz" + b"".join(p[2:]) + b"\n\r:>"),
            ("markers inside payloads", b"ab" + packet(*tricky) * 3 + b"ok\n\r"),
            ("text only", b"help\n\r:>" * 7),
        ]
        for name, data in cases:
            whole = hs.Splitter()
            w_recs, w_text = whole.feed(data)
            f_recs, f_text = whole.finish()
            w_recs, w_text = w_recs + f_recs, w_text + f_text
            self.assertEqual(w_recs, hs.decode(data).records, name)
            self.assertEqual(len(w_text), hs.decode(data).skipped, name)
            for piece in (1, 3, 7, 22, 23, 50):
                with self.subTest(name, piece=piece):
                    s = hs.Splitter()
                    got_recs, got_text = [], b""
                    for i in range(0, len(data), piece):
                        r, t = s.feed(data[i:i + piece])
                        got_recs += r
                        got_text += t
                    r, t = s.finish()
                    self.assertEqual(got_recs + r, w_recs)
                    self.assertEqual(got_text + t, w_text)
                    self.assertEqual((s.skipped, s.resyncs), (whole.skipped, whole.resyncs))
        # The text between packets is the reply, whole and in order.
        s = hs.Splitter()
        got, text = s.feed(p[0] + p[1] + b"readpos\r\nencoder 1.00\n\r:>" + p[2] + p[3] + p[4])
        self.assertEqual(text, b"readpos\r\nencoder 1.00\n\r:>")
        self.assertEqual(got, recs)

    def test_a_lone_packet_between_echoed_characters_is_taken_when_plausible(self):
        """The board echoes a command a character a main-loop pass, so with the stream on a
        packet can stand alone between two characters, with no marker after it to confirm it."""
        recs = records(4)
        p = [packet(*r) for r in recs]
        data = p[0] + p[1] + b"mov" + p[2] + b"e 5\r\n" + p[3] + b"\n\r:>"
        plain = hs.Splitter()
        got, text = plain.feed(data)
        self.assertEqual(got, recs[:2])
        self.assertIn(p[2], text)
        near = hs.Splitter(plausible=lambda r: 0 < r[0] - recs[1][0] < 1000)
        got, text = near.feed(data)
        r, t = near.finish()
        self.assertEqual(got + r, recs)
        self.assertEqual(text + t, b"move 5\r\n\n\r:>")

    def test_micros_wrap_keeps_time_running(self):
        recs = [(2**31 - 200, 0, 0, 0, 0), (2**31 - 34, 0, 0, 0, 0), (-2**31 + 132, 0, 0, 0, 0), (-1, 0, 0, 0, 0),
                (300, 0, 0, 0, 0)]
        times = hs.unwrap_micros(recs)
        self.assertEqual([round(t * 1e6) for t in times], [0, 166, 332, 2**31 + 199, 2**31 + 500])

    def test_gaps_count_records_the_ring_dropped(self):
        recs = records(20)
        self.assertEqual(hs.gaps(recs), (166.0, 0))
        del recs[7:9]
        del recs[12]
        self.assertEqual(hs.gaps(recs), (166.0, 2))


class CommandLine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=60)

    def test_capture_file_to_csv_and_picture(self):
        recs = [(1000 + 166 * i, 65536 * i // 100, 65536 * i // 100 - 182, 65536 * i // 100 + 16384, 800)
                for i in range(200)]
        with tempfile.TemporaryDirectory() as tmp:
            cap = os.path.join(tmp, "cap.bin")
            with open(cap, "wb") as f:
                f.write(b":>data 1\n\r" + stream(recs))
            out_csv, out_png = os.path.join(tmp, "run.csv"), os.path.join(tmp, "run.png")
            r = self.run_tool(cap, "--csv", out_csv, "--plot", out_png, "--title", "test")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("packets 200", r.stdout)
            self.assertIn("skipped 10 bytes in 1 places", r.stdout)
            self.assertIn("interval 166 us, gaps 0", r.stdout)
            with open(out_csv) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "time_s,micros,desired_loc,actual_loc,angle,ma,desired_deg,actual_deg,"
                                       "error_deg,field_deg")
            self.assertEqual(len(lines), 201)
            # Row 100: desired 65536 * 100 / 100 units = 360 degrees, 182 units behind.
            row = lines[101].split(",")
            self.assertEqual(row[0], "0.016600")
            self.assertEqual(float(row[6]), 360.0)
            self.assertAlmostEqual(float(row[8]), 182 * 360 / 65536, places=4)
            with open(out_png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_bad_input_is_a_clear_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = self.run_tool(os.path.join(tmp, "nope.bin"))
            self.assertNotEqual(missing.returncode, 0)
            self.assertIn("cannot read", missing.stderr)
            text = os.path.join(tmp, "text.bin")
            with open(text, "wb") as f:
                f.write(b"no packets here\n")
            none = self.run_tool(text, "--csv", os.path.join(tmp, "x.csv"))
            self.assertEqual(none.returncode, 1)
            self.assertIn("no packets found", none.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "x.csv")))
            both = self.run_tool(text, "--port", "/dev/null")
            self.assertEqual(both.returncode, 2)
            self.assertIn("not both", both.stderr)

    def test_live_capture_turns_the_stream_on_and_off(self):
        """A stand-in for the board on a pseudo-terminal: streams packets after `data 1`."""
        import pty
        import tty
        master, slave = pty.openpty()
        tty.setraw(slave)
        path = os.ttyname(slave)
        heard = bytearray()
        recs = records(300)

        def board():
            while b"data 1\r" not in heard:
                heard.extend(os.read(master, 64))
            os.write(master, b"data 1\n\r:>" + stream(recs[:150]) + b"\n\r:>" + stream(recs[150:]))
            while b"data 0\r" not in heard:
                heard.extend(os.read(master, 64))

        t = threading.Thread(target=board, daemon=True)
        t.start()
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "raw.bin")
            r = self.run_tool("--port", path, "--seconds", "1", "--save", raw)
            t.join(5)
            os.close(slave)
            os.close(master)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("packets 300", r.stdout)
            self.assertIn("skipped 14 bytes in 2 places", r.stdout)
            self.assertIn(b"data 0\r", bytes(heard))
            with open(raw, "rb") as f:
                self.assertEqual(hs.decode(f.read()).records, recs)


if __name__ == "__main__":
    unittest.main()
