#!/usr/bin/python3
"""tools/docs/docs.py on a tree of its own with generators of the test's own: `check` fails on a
figure edited by hand (naming the block and its line, with the diff) and on a block someone
deleted, `update` rewrites the blocks and nothing around them, markers that do not pair up are
refused, and the board's bytes are shown as a terminal shows them."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "docs"))
import docs  # noqa: E402

README = """# A board

Its table:

<!-- docs:table -->
| what | result |
|---|---|
| lag | 1.72° |
<!-- /docs:table -->

Prose the writer owns, 1.72° included.
<!-- docs:size -->
flash 100 bytes
<!-- /docs:size -->
"""


class DocsTool(unittest.TestCase):
    def setUp(self):
        self.saved = dict(docs.GENERATORS)
        docs.GENERATORS.clear()
        self.runs = []
        self.lag = "1.72°"
        docs.generator("table", "checked", "a test table")(
            lambda ctx: self.runs.append("table") or f"| what | result |\n|---|---|\n| lag | {self.lag} |\n")
        docs.generator("size", "generated", "a size")(lambda ctx: self.runs.append("size") or "flash 104 bytes\n")
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        os.mkdir(os.path.join(self.root, "docs"))
        self.write("README.md", README)

    def tearDown(self):
        docs.GENERATORS.clear()
        docs.GENERATORS.update(self.saved)
        self.tmp.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(text)

    def read(self, name="README.md"):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = docs.main(["--root", self.root, "--build", self.root, *args])
        return status, out.getvalue() + err.getvalue()

    def test_check_passes_on_a_fresh_tree_and_runs_only_the_checked_blocks(self):
        status, out = self.main("check")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.runs, ["table"])

    def test_check_fails_on_a_figure_edited_by_hand_naming_the_block_and_showing_the_diff(self):
        self.write("README.md", README.replace("| lag | 1.72° |", "| lag | 1.70° |"))
        status, out = self.main("check")
        self.assertEqual(status, 1, out)
        self.assertIn("README.md:6: block 'table' is not what a fresh run gives", out)
        self.assertIn("-| lag | 1.70° |\n+| lag | 1.72° |", out)
        # So does a change of the tree that moves the figure, until the block is rewritten.
        self.write("README.md", README)
        self.lag = "1.80°"
        self.assertEqual(self.main("check")[0], 1)
        self.assertEqual(self.main("update", "table")[0], 0)
        self.assertEqual(self.main("check")[0], 0)

    def test_check_fails_when_a_checked_block_is_gone_and_refuses_unknown_names(self):
        cases = [
            ("the checked block deleted", README.replace("<!-- docs:table -->", "").replace("<!-- /docs:table -->", ""),
             "no block of table"),
            ("an unknown block", README + "<!-- docs:tabel -->\nx\n<!-- /docs:tabel -->\n", "README.md:15: no generator 'tabel'"),
            ("a block never closed", README + "<!-- docs:table -->\n", "README.md:15: block 'table' is never closed"),
            ("a stray close", README + "<!-- /docs:size -->\n", "README.md:15: '<!-- /docs:size -->' closes no open block"),
            ("a block inside a block", README.replace("| lag |", "<!-- docs:size -->\n| lag |"), "opens inside block 'table'"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                self.write("README.md", text)
                status, out = self.main("check")
                self.assertEqual(status, 2, out)
                self.assertIn(message, out)

    def test_update_rewrites_the_blocks_of_every_file_and_nothing_around_them(self):
        self.write("docs/page.md", "Before.\n<!-- docs:size -->\n<!-- /docs:size -->\nAfter.\n")
        self.write("README.md", README.replace("| lag | 1.72° |", "| lag | 9.99° |"))
        status, out = self.main("update")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.read(), README.replace("flash 100 bytes", "flash 104 bytes"))
        self.assertEqual(self.read("docs/page.md"), "Before.\n<!-- docs:size -->\nflash 104 bytes\n<!-- /docs:size -->\nAfter.\n")
        self.assertEqual(self.main("update")[1], "", "a second update changes nothing")

    def test_a_failed_run_is_reported_and_changes_no_file(self):
        def broken(ctx):
            raise docs.RunError("the bench printed nothing")
        docs.GENERATORS["size"] = ("generated", "a size", broken)
        status, out = self.main("update")
        self.assertEqual(status, 3)
        self.assertIn("the bench printed nothing", out)
        self.assertEqual(self.read(), README)

    def test_the_boards_bytes_as_a_terminal_shows_them(self):
        cases = [
            ("replies end LF CR, the echo of Enter CR LF", "\n\rPower Up\n\r:>help\r\nok\n\r:>", "Power Up\n:>help\nok\n:>"),
            ("a carriage return writes over the line", "abcdef\rXY", "XYcdef"),
            ("backspace erases nothing by itself", "ab\bc", "ac"),
            ("escape sequences are not shown", "\x1b[1;32mgreen\x1b[0m", "green"),
            ("blank lines between replies stay", "a\n\r\n\rb", "a\n\nb"),
        ]
        for what, raw, shown in cases:
            with self.subTest(what):
                self.assertEqual(docs.render_terminal(raw), shown)


COMMANDS_TOML = """
groups = ["Settings"]
[command.help]
group = "Settings"
usage = "help"
text = "Lists the commands."
[command.maxcurrent]
group = "Settings"
usage = "maxcurrent [MA]"
text = "The run current."
query = "maxcurrent"
shows = 'max current (\\d+) mA'
[[command.maxcurrent.arg]]
name = "MA"
unit = "mA"
range = [0, 2000]
"""


class FakeBoard:
    """The firmware's side of the command reference: a command table and a current setting
    that takes whole numbers from 0 to `limit`."""

    def __init__(self, limit=2000, table=("help", "maxcurrent")):
        self.limit, self.table, self.ma = limit, table, 800

    def reply(self, line):
        if line == "help":
            return "\n".join(f"{n} - what {n} does" for n in self.table)
        words = line.split()
        if words[0] == "maxcurrent" and len(words) == 2:
            if 0 <= int(float(words[1])) == float(words[1]) <= self.limit:
                self.ma = int(words[1])
            else:
                return "current must be a whole number of mA from 0 to %d" % self.limit
        return f"max current {self.ma} mA"

    def lines(self, ctx, lines, key):
        return [self.reply(l) for l in lines]


class CommandReference(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.tmp.name, "tools", "docs"))
        with open(os.path.join(self.tmp.name, "tools", "docs", "commands.toml"), "w") as f:
            f.write(COMMANDS_TOML)
        self.ctx = docs.Context(self.tmp.name, self.tmp.name, self.tmp.name)
        self.saved = docs.board_lines

    def tearDown(self):
        docs.board_lines = self.saved
        self.tmp.cleanup()

    def reference(self, board):
        docs.board_lines = board.lines
        return docs.commands_reference(self.ctx)

    def test_the_page_holds_the_boards_help_its_default_and_the_range_it_takes(self):
        page = self.reference(FakeBoard())
        self.assertIn('The firmware\'s help: "what maxcurrent does"', page)
        self.assertIn("| MA | mA | 0 to 2000 | 800 |", page)

    def test_a_range_or_a_command_the_firmware_does_not_have_fails(self):
        cases = [
            ("the board takes less", FakeBoard(limit=1500), "'maxcurrent' MA = 2000: the reference says accepted, but the board did not take it"),
            ("the board takes more", FakeBoard(limit=2001), "'maxcurrent' MA = 2001: the reference says refused, but the board took it"),
            ("a command added without its entry", FakeBoard(table=("help", "maxcurrent", "newcmd")),
             "'newcmd' is in the firmware's command table but has no entry"),
            ("an entry for a command that is gone", FakeBoard(table=("help",)), "describes 'maxcurrent', which the firmware's command table does not have"),
        ]
        for what, board, message in cases:
            with self.subTest(what):
                with self.assertRaises(docs.Mismatch) as e:
                    self.reference(board)
                self.assertIn(message, str(e.exception))


if __name__ == "__main__":
    unittest.main()
