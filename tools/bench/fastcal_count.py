#!/usr/bin/python3
"""Counts the Cortex-M0+ instructions of the two fast-table builds in one run.

Runs benchSearch and benchSweep of fastcal_m0.elf (the firmware's calibration code compiled for
the chip, libgcc's software division included) in the unicorn emulator on the same calibration
tables, counts every instruction executed between the call and its return, and checks that
both produce the same 16384 entries and checksum.

    fastcal_count.py ELF [--table FILE]...

FILE holds 200 raw readings (decimal numbers separated by commas, blanks or new lines; C
comments are skipped), for instance firmware/storage/builtin_calibration.inc. Without --table a
measured-looking turn is used. A broken table follows whatever is given: one spanning part of a
turn, so that many readings lie in no interval (the search's slowest case). About half a minute
a table: the search executes some 10^8 instructions and each block is counted in Python.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

from unicorn import Uc, UC_ARCH_ARM, UC_MODE_THUMB, UC_MODE_MCLASS, UC_HOOK_BLOCK, UC_HOOK_CODE
from unicorn import arm_const as arm

FLASH, FLASH_SIZE = 0x00000000, 256 * 1024
RAM, RAM_SIZE = 0x20000000, 32 * 1024
TABLE_ADDR = RAM  # the 200 readings the harness is called with
RETURN = FLASH + FLASH_SIZE - 0x100  # a halfword the harness never reaches but by returning
CLOCK_HZ = 48_000_000
ENTRIES = 16384


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def image(elf):
    # Into a file: objcopy writes its output beside a temporary and renames it, so to
    # /dev/stdout on a pipe it gives nothing at all.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "text.bin")
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", elf, path], check=True)
        with open(path, "rb") as f:
            code = f.read()
    if not code:
        sys.exit(f"{elf}: no .text to run")
    return code


def thumb_count(code, start, size):
    """Instructions in a block: Thumb halfwords, except the 32-bit forms (BL, MSR, MRS, DMB...)."""
    n, i = 0, 0
    while i < size:
        hw = code[start + i] | (code[start + i + 1] << 8)
        i += 4 if (hw >> 11) in (0b11101, 0b11110, 0b11111) else 2
        n += 1
    return n


class Bench:
    def __init__(self, elf):
        self.syms = symbols(elf)
        self.code = image(elf)
        self.uc = Uc(UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS)
        self.uc.mem_map(FLASH, FLASH_SIZE)
        self.uc.mem_map(RAM, RAM_SIZE)
        self.uc.mem_write(FLASH, self.code)
        self.blocks = {}
        self.count = 0
        self.entries = []
        self.uc.hook_add(UC_HOOK_BLOCK, self._block)
        sink = self.syms["fastCalSink"]
        self.uc.hook_add(UC_HOOK_CODE, self._sink, begin=sink, end=sink)

    def _block(self, uc, address, size, _):
        n = self.blocks.get(address)
        if n is None:
            n = self.blocks[address] = thumb_count(self.code, address - FLASH, size)
        self.count += n

    def _sink(self, uc, address, size, _):
        buf = uc.reg_read(arm.UC_ARM_REG_R0)
        first = uc.reg_read(arm.UC_ARM_REG_R1)
        if first == 0xFFFFFFFF:
            self.checksum = int.from_bytes(uc.mem_read(buf, 2), "little")
        else:
            data = uc.mem_read(buf, 512)
            self.entries.extend(int.from_bytes(data[j:j + 2], "little") for j in range(0, 512, 2))

    def run(self, name, values):
        self.count = 0
        self.entries = []
        self.checksum = None
        self.uc.mem_write(TABLE_ADDR, b"".join(v.to_bytes(2, "little") for v in values))
        self.uc.reg_write(arm.UC_ARM_REG_SP, RAM + RAM_SIZE)
        self.uc.reg_write(arm.UC_ARM_REG_R0, TABLE_ADDR)
        self.uc.reg_write(arm.UC_ARM_REG_LR, RETURN | 1)
        self.uc.emu_start(self.syms[name] | 1, RETURN)
        result = self.uc.reg_read(arm.UC_ARM_REG_R0) & 0xFFFF
        assert len(self.entries) == ENTRIES and self.checksum == result, name
        return self.count, self.entries, result


def measured_turn(start=25758):
    """One turn in 200 steps with a few degrees of two-harmonic error, wrapping through zero."""
    values = []
    for i in range(200):
        t = 2 * math.pi * i / 200
        p = i * 65536 / 200 + 400 * (math.sin(t + 0.3) - math.sin(0.3)) + 100 * math.sin(2 * t)
        values.append((start + round(p)) % 65536)
    return values


def read_table(path):
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", open(path).read(), flags=re.S)
    values = [int(x, 0) for x in re.findall(r"0[xX][0-9a-fA-F]+|\d+", text)]
    if len(values) != 200 or any(not 0 <= v <= 65535 for v in values):
        sys.exit(f"fastcal_count: {path}: expected 200 readings 0..65535, found {len(values)}")
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--table", action="append", default=[])
    args = ap.parse_args()

    tables = [(os.path.basename(path), read_table(path)) for path in args.table] or [("measured-looking turn", measured_turn())]
    tables.append(("part of a turn (readings in no interval)", [5000 + 150 * i for i in range(200)]))

    bench = Bench(args.elf)
    print("fast calibration table, 16384 entries, Cortex-M0+ instructions (flash writes excluded):")
    print(f"{'table':44} {'search':>12} {'sweep':>12} {'ratio':>7}   {'search @48MHz':>14} {'sweep @48MHz':>13}")
    failed = False
    for name, values in tables:
        n_search, e_search, s_search = bench.run("benchSearch", values)
        n_sweep, e_sweep, s_sweep = bench.run("benchSweep", values)
        same = e_search == e_sweep and s_search == s_sweep
        failed |= not same
        ms = lambda n: f"{n / CLOCK_HZ * 1e3:.1f} ms"
        print(f"{name[:44]:44} {n_search:12,} {n_sweep:12,} {n_search / n_sweep:6.1f}x   "
              f">= {ms(n_search):>11} >= {ms(n_sweep):>10}" + ("" if same else "   ENTRIES DIFFER"))
    print("(times: one cycle per instruction, the lower bound; loads, stores and taken branches take 2)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
