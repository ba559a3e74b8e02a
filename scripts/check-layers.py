#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The library's top-level folders form layers; a file may include headers from its own folder and
from folders in lower layers only. Folders in one layer are independent of each other. A source
folder that is in no layer is an error too, so a new folder has to be placed before it lands.

Usage: check-layers.py [ROOT]   (ROOT defaults to the repository this script lives in)
Exit status: 0 when every include points down, 1 otherwise (each offending include is listed).
"""
import os
import re
import sys

# Lowest first. Each edge a layer needs, and why:
#   foundation -> platform: the stand-ins for the system libraries (classes, streams, threads,
#                 sockets, drawing) everything is written against.
#   engines -> foundation: the FFmpeg and GStreamer layers and the recorder stand on the shared
#                 types, frames, threads, library loader, URL utilities and network settings,
#                 and take frames through the consumer interfaces of the media-source bases.
#   camera -> engines: the camera plays media files and GStreamer pipelines through them.
#   audio -> camera, ipcam -> camera: the camera's sound source and the IP-camera stream
#                 threads hand what they receive to a camera; the stream threads also open
#                 streams through the FFmpeg media object (engines).
#   streaming -> audio (the receiver plays sound through an audio output), engines (the
#                 receiver feeds recorders), ipcam (the sender posts through the HTTP client).
#   viewers -> camera: a viewer shows its camera's caption and animations.
LAYERS = [
    ["platform"],
    ["foundation"],
    ["engines"],
    ["camera"],
    ["audio", "ipcam"],
    ["streaming", "viewers"],
]

# Top-level folders that are not part of the library and may include anything.
OUTSIDE = {"tests", "examples", "scripts", "build", "cmake", "docs"}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)


def layer_of():
    return {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}


def source_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def check(root):
    ranks = layer_of()
    problems = []
    tops = sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")
                  and d not in OUTSIDE)
    for top in tops:
        folder = os.path.join(root, top)
        files = list(source_files(folder))
        if top not in ranks:
            if files:
                problems.append(f"{top}/: source folder is in no layer; add it to the layer order")
            continue
        for path in files:
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                line = text.count("\n", 0, m.start()) + 1
                if ".." in target.split("/"):
                    problems.append(f"{rel}:{line}: includes \"{target}\" by a relative path")
                    continue
                if "/" not in target:
                    continue  # a header beside the file
                dest = target.split("/", 1)[0]
                if dest == top or dest not in ranks and dest not in tops:
                    continue  # own folder, or a system or third-party header
                if dest not in ranks:
                    problems.append(f"{rel}:{line}: includes \"{target}\" from {dest}/, "
                                    "which is in no layer")
                elif ranks[dest] == ranks[top]:
                    problems.append(f"{rel}:{line}: includes \"{target}\": {top} and {dest} "
                                    "are in the same layer and must not depend on each other")
                elif ranks[dest] > ranks[top]:
                    problems.append(f"{rel}:{line}: includes \"{target}\": {dest} is above "
                                    f"{top} in the layer order")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        order = " <- ".join(", ".join(layer) for layer in LAYERS)
        print(f"{len(problems)} problem(s) with the layer order: {order}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
