#!/usr/bin/env python3
"""Runs the layer check on a small fixture tree: the tree as it stands breaks the order in each
way the check knows, and the same tree without the offending files passes.

Usage: check_layers_test.py CHECK_SCRIPT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "layers-fixture")
CHECK = None


def run_check(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout.splitlines()


class LayerCheck(unittest.TestCase):
    def test_fixture_fails_on_each_broken_include(self):
        code, lines = run_check(FIXTURE)
        self.assertEqual(code, 1, lines)
        problems = lines[:-1]
        expected = [
            "extra/: source folder is in no layer",
            "audio/Peer.cpp:2: includes \"engines/Codec.h\": audio and engines are in the same layer",
            "foundation/Loose.h: sits in the top of foundation/, which is no room of foundation",
            "foundation/base/Upward.cpp:3: includes \"streaming/wire/Send.h\": streaming is above foundation",
            "foundation/imaging/Pic.h:4: includes \"foundation/net/Sock.h\": foundation/imaging and "
            "foundation/net are rooms of one step",
            "viewers/Show.cpp:2: includes \"../camera/Cam.h\" by a relative path",
        ]
        for text in expected:
            self.assertTrue(any(l.startswith(text) for l in problems),
                            f"missing {text!r} in:\n" + "\n".join(lines))
        # Nothing else: includes that point down, into the own folder, to system headers, and
        # everything under tests/ pass.
        self.assertEqual(len(lines), len(expected) + 1, "\n".join(lines))
        self.assertIn("6 problem(s) with the layer order", lines[-1])

    def test_fixture_without_the_broken_includes_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "tree")
            shutil.copytree(FIXTURE, root)
            shutil.rmtree(os.path.join(root, "extra"))
            for bad in ("foundation/base/Upward.cpp", "audio/Peer.cpp", "viewers/Show.cpp",
                        "foundation/Loose.h"):
                os.remove(os.path.join(root, bad))
            # The imaging room keeps only its downward include.
            pic = os.path.join(root, "foundation", "imaging", "Pic.h")
            with open(pic) as f:
                kept = [l for l in f if "foundation/net/" not in l]
            with open(pic, "w") as f:
                f.writelines(kept)
            code, lines = run_check(root)
            self.assertEqual(code, 0, "\n".join(lines))
            self.assertEqual(lines, [])

    def test_one_upward_include_added_to_a_clean_tree_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(root, "platform"))
            os.makedirs(os.path.join(root, "foundation", "base"))
            with open(os.path.join(root, "foundation", "base", "A.h"), "w") as f:
                f.write('#pragma once\n#include "platform/B.h"\n')
            with open(os.path.join(root, "platform", "B.h"), "w") as f:
                f.write("#pragma once\n")
            self.assertEqual(run_check(root)[0], 0)
            with open(os.path.join(root, "platform", "B.h"), "a") as f:
                f.write('  #  include "foundation/base/A.h"\n')
            code, lines = run_check(root)
            self.assertEqual(code, 1)
            self.assertTrue(lines[0].startswith('platform/B.h:2: includes "foundation/base/A.h"'), lines)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_layers_test.py CHECK_SCRIPT")
    CHECK = sys.argv.pop(1)
    unittest.main()
