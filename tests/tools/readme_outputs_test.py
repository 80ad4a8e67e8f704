#!/usr/bin/python3
"""The files the README's commands (and those of the docs pages it links, docs/*.md) write into
the working tree are the ones .gitignore lists under its README heading: a command that writes a
new file there needs its ignore line, and an ignore line outlives no command."""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COMMANDS = ("scripts/", "build/", "tools/", "orvik-sim", "cmake ")
# Options whose value is a file the command writes.
OUTPUT_OPTIONS = {"--flash", "--csv", "--plot", "--trace", "--report", "--log", "--profile", "--bus-trace", "-o"}
HEADING = "# What the README's commands write"


def command_lines(readme):
    """Lines of fenced blocks and inline code spans that run one of this repository's commands."""
    lines, fenced = [], False
    for line in readme.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            lines.append(line)
        else:
            lines.extend(re.findall(r"`([^`]+)`", line))
    return [l.split("#")[0].strip() for l in lines if l.strip().startswith(COMMANDS)]


def is_placeholder(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return "<" in path or stem.isupper() or stem in ("N",)


def written_files(commands):
    files = set()
    for command in commands:
        try:
            words = shlex.split(command)
        except ValueError:
            continue
        for i, w in enumerate(words):
            target = None
            if w in OUTPUT_OPTIONS and i + 1 < len(words):
                target = words[i + 1]
            elif w == ">" and i + 1 < len(words):
                target = words[i + 1]
            elif w.startswith(">") and len(w) > 1:
                target = w[1:]
            if not target or target in ("none", "stderr", "-") or target.startswith(("/", "build/", "$")):
                continue
            if not is_placeholder(target):
                files.add(os.path.normpath(target))
    return files


def ignore_section(gitignore):
    entries, inside = set(), False
    for line in gitignore.splitlines():
        if line.startswith(HEADING):
            inside = True
        elif inside and line.startswith("#"):
            continue
        elif inside and line.strip():
            entries.add(line.strip().lstrip("/"))
        elif inside:
            break
    return entries


class ReadmeOutputs(unittest.TestCase):
    def test_parsing_finds_outputs_and_skips_placeholders(self):
        commands = command_lines("x `scripts/sim --flash a.flash`\n```\nbuild/host/sim/orvik-sim --trace FILE.csv "
                                 "--report r.txt > out.bin  # c\ntools/t.py in --plot /tmp/x.png --csv build/y.csv\n```\n"
                                 "`--flash board.flash` alone is an option, not a command\n")
        self.assertEqual(written_files(commands), {"a.flash", "r.txt", "out.bin"})

    def test_every_file_the_readme_writes_is_ignored_and_nothing_else_is_listed(self):
        written = set()
        for page in [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
            with open(page, encoding="utf-8") as f:
                written |= written_files(command_lines(f.read()))
        with open(os.path.join(ROOT, ".gitignore"), encoding="utf-8") as f:
            listed = ignore_section(f.read())
        self.assertTrue(written, "the README's commands write no file: is the parser still right?")
        self.assertEqual(sorted(written - listed), [], "written by the README's commands, not in .gitignore")
        self.assertEqual(sorted(listed - written), [], "in .gitignore's README section, written by no README command")
        if shutil.which("git") is None:
            self.skipTest("no git here: .gitignore's rules not checked by git")
        inside = subprocess.run(["git", "-C", ROOT, "rev-parse", "--is-inside-work-tree"], capture_output=True, text=True)
        if inside.returncode != 0:
            self.skipTest("not a git working tree: .gitignore's rules not checked by git")
        for path in sorted(written):
            r = subprocess.run(["git", "-C", ROOT, "check-ignore", "-q", "--no-index", path])
            self.assertEqual(r.returncode, 0, path + " is not ignored by git")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
