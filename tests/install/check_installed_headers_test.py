#!/usr/bin/env python3
"""Runs the installed-header check on small fake include trees: a sound tree passes, and each
fault the check knows (a header of a library loaded at run time, a header that is not
installed, an include left without the suite's prefix, a header that does not compile, a tree
that differs from the list) makes it fail with that header named.

Usage: check_installed_headers_test.py CHECK_SCRIPT CXX_COMPILER
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None
CXX = None

SOUND = {
    "orbusta/base/Value.h": "#pragma once\n#include <string>\nstruct Value { std::string Text; };\n",
    "orbusta/top/Part.h": '#pragma once\n#include "orbusta/base/Value.h"\nstruct Part { Value V; };\n',
}


def run_check(files, listed=None):
    with tempfile.TemporaryDirectory() as root:
        include = os.path.join(root, "include")
        for name, text in files.items():
            path = os.path.join(include, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        manifest = os.path.join(root, "public.txt")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write("".join(n + "\n" for n in (files if listed is None else listed)))
        done = subprocess.run([sys.executable, CHECK, include, "--cxx", CXX, "--expect", manifest],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout


class InstalledHeaderCheck(unittest.TestCase):
    def test_sound_tree_passes(self):
        code, out = run_check(SOUND)
        self.assertEqual(code, 0, out)
        self.assertIn("2 headers checked, 0 faults", out)

    def test_each_fault_fails_naming_the_header(self):
        cases = [
            ("FFmpeg header", {"orbusta/top/Bad.h": "#include <libavcodec/avcodec.h>\n"}, None,
             "orbusta/top/Bad.h: includes <libavcodec/avcodec.h>"),
            ("GStreamer header", {"orbusta/top/Bad.h": "#include <gst/gst.h>\n"}, None,
             "orbusta/top/Bad.h: includes <gst/gst.h>"),
            ("libjpeg header", {"orbusta/top/Bad.h": "#include <stdio.h>\n#include <jpeglib.h>\n"},
             None, "orbusta/top/Bad.h: includes <jpeglib.h>"),
            ("header not installed", {"orbusta/top/Bad.h": '#include "orbusta/top/Gone.h"\n'},
             None, 'orbusta/top/Bad.h: includes "orbusta/top/Gone.h", which is not installed'),
            ("include without the prefix", {"orbusta/top/Bad.h": '#include "base/Value.h"\n'},
             None, 'orbusta/top/Bad.h: includes "base/Value.h", which is not installed'),
            ("does not compile", {"orbusta/top/Bad.h": "#pragma once\nint Broken = ;\n"}, None,
             "orbusta/top/Bad.h: does not compile on its own"),
            ("installed, not listed", {"orbusta/top/Extra.h": "#pragma once\n"}, list(SOUND),
             "orbusta/top/Extra.h: installed but not listed as public"),
            ("listed, not installed", {}, list(SOUND) + ["orbusta/top/Missing.h"],
             "orbusta/top/Missing.h: listed as public but not installed"),
        ]
        for name, extra, listed, fault in cases:
            with self.subTest(name):
                code, out = run_check({**SOUND, **extra}, listed)
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CHECK, CXX = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
