#!/usr/bin/env python3
"""Checks an installed include tree: every header compiles on its own (a one-line translation
unit that includes it, -std=c++20, nothing but the tree on the include path), includes only
headers of the tree and the system's, and none of a library the runtime loads at run time or
links privately (their development headers are not what an application has). With --expect,
the tree holds exactly the headers listed there.

Usage: check_installed_headers.py INCLUDE_DIR --cxx COMPILER [--expect LIST] [--jobs N]
Prints one line per fault and exits 1 when there is any."""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# Development headers of libraries the runtime does not hand to an application: FFmpeg,
# GStreamer (and GLib under it) and libjpeg are loaded at run time; TurboJPEG, libpng, FreeType,
# ALSA and zlib are linked privately.
FORBIDDEN = re.compile(
    r"^(libav[a-z]*/|libsw[a-z]*/|libpostproc/|gst/|glib|gobject/|jpeglib\.h$|jerror\.h$|"
    r"jconfig\.h$|jmorecfg\.h$|turbojpeg\.h$|png\.h$|pngconf\.h$|ft2build\.h$|freetype/|"
    r"alsa/|zlib\.h$|zconf\.h$)")
# Where such headers lie when the compiler finds them on the system's path.
FORBIDDEN_DIRS = re.compile(
    r"/(libav[a-z]*|libsw[a-z]*|libpostproc|gstreamer-[0-9.]+|glib-[0-9.]+|freetype2|alsa)/|"
    r"/(jpeglib|jerror|jconfig|jmorecfg|turbojpeg|png|pngconf|ft2build|zlib|zconf)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def installed_headers(include_dir):
    found = []
    for root, _, files in os.walk(include_dir):
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), include_dir))
    return sorted(found)


def scan_includes(include_dir, header):
    """Faults of the include lines of one installed header."""
    faults = []
    path = os.path.join(include_dir, header)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for kind, name in INCLUDE.findall(text):
        if FORBIDDEN.match(name):
            faults.append(f"{header}: includes <{name}>, a development header of a library "
                          "loaded at run time or linked privately")
            continue
        beside = os.path.join(os.path.dirname(path), name)
        in_tree = os.path.join(include_dir, name)
        if kind == '"' and not (os.path.isfile(beside) or os.path.isfile(in_tree)):
            faults.append(f'{header}: includes "{name}", which is not installed')
        elif kind == "<" and name.startswith("orbusta/") and not os.path.isfile(in_tree):
            faults.append(f"{header}: includes <{name}>, which is not installed")
    return faults


def compile_alone(include_dir, header, cxx, work):
    """Faults of compiling a translation unit that includes only this header."""
    stem = header.replace("/", "_")
    unit = os.path.join(work, stem + ".cpp")
    deps = os.path.join(work, stem + ".d")
    with open(unit, "w", encoding="utf-8") as f:
        f.write(f"#include <{header}>\n")
    cmd = [cxx, "-std=c++20", "-fsyntax-only", "-I", include_dir, "-MD", "-MF", deps, unit]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        first = "\n".join(run.stderr.strip().splitlines()[:6])
        return [f"{header}: does not compile on its own:\n{first}"]
    faults = []
    if os.path.isfile(deps):
        with open(deps, encoding="utf-8") as f:
            used = f.read().replace("\\\n", " ").split()
        for dep in used:
            if FORBIDDEN_DIRS.search(dep):
                faults.append(f"{header}: pulls in {dep}, a development header of a library "
                              "loaded at run time or linked privately")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("include_dir")
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--expect", help="file listing the headers the tree must hold, one a line")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    include_dir = os.path.abspath(args.include_dir)
    if not os.path.isdir(include_dir):
        print(f"no include folder at {include_dir}")
        return 1

    headers = installed_headers(include_dir)
    faults = []
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            expected = sorted(line.strip() for line in f if line.strip())
        for name in sorted(set(expected) - set(headers)):
            faults.append(f"{name}: listed as public but not installed")
        for name in sorted(set(headers) - set(expected)):
            faults.append(f"{name}: installed but not listed as public")
    for header in headers:
        if not header.endswith(".h"):
            faults.append(f"{header}: not a header")
    headers = [h for h in headers if h.endswith(".h")]
    for header in headers:
        faults += scan_includes(include_dir, header)
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for result in pool.map(lambda h: compile_alone(include_dir, h, args.cxx, work), headers):
            faults += result

    for fault in faults:
        print(fault)
    print(f"{len(headers)} headers checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
