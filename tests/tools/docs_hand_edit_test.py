#!/usr/bin/python3
"""The docs check on a copy of this tree's README and docs pages with one figure of the first
session's transcript edited by hand: it fails, naming the README's block and line, and its diff
takes back exactly the edited line and puts the board's own answer there.

    docs_hand_edit_test.py BUILD_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = None


class DocsHandEdit(unittest.TestCase):
    def test_a_figure_edited_by_hand_in_the_readme_fails_the_check(self):
        with tempfile.TemporaryDirectory(prefix="orvik-docs-edit-") as tree:
            shutil.copy(os.path.join(ROOT, "README.md"), tree)
            shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(tree, "docs"))
            shutil.copytree(os.path.join(ROOT, "tools", "docs"), os.path.join(tree, "tools", "docs"))
            path = os.path.join(tree, "README.md")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            block = text[text.index("<!-- docs:first-session -->"):text.index("<!-- /docs:first-session -->")]
            # The shaft's reading after the move: a figure the board computes.
            m = re.search(r"^encoder (-?\d+\.\d)(\d)$", block.split(":>move 90", 1)[1], re.M)
            self.assertIsNotNone(m, "the README's first session shows no `encoder` reading after `move 90`")
            committed = m[0]
            edited = f"encoder {m[1]}{(int(m[2]) + 1) % 10}"
            text = text.replace(block, block.replace(committed, edited, 1))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            line = text[:text.index(edited)].count("\n") + 1
            p = subprocess.run([sys.executable, os.path.join(tree, "tools", "docs", "docs.py"), "--build", BUILD,
                                "check", "first-session"], cwd=tree, capture_output=True, text=True,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            out = p.stdout + p.stderr
            self.assertEqual(p.returncode, 1, out)
            self.assertIn("README.md:", out)
            self.assertIn("block 'first-session' is not what a fresh run gives", out)
            removed = [l[1:] for l in out.splitlines() if l.startswith("-") and not l.startswith("---")]
            added = [l[1:] for l in out.splitlines() if l.startswith("+") and not l.startswith("+++")]
            self.assertEqual(removed, [edited], out)
            self.assertEqual(added, [committed], out)
            print(f"README.md:{line}: '{committed}' edited to '{edited}'; the check exits 1:\n{out}")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
