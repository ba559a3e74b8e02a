#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own, or from beside it.

The library's top-level folders form layers; a file may include headers from its own folder and
from folders in lower layers only. Folders in one layer are independent of each other. A source
folder that is in no layer is an error too, so a new folder has to be placed before it lands.

The big folders are divided into rooms by trade (foundation/imaging, streaming/sender, ...),
which are layered the same way inside their folder: a file includes its own room and the rooms
below it, never a room beside or above it. Every source file of such a folder sits in one of its
rooms. Including any room of a lower top-level folder is always allowed.

Usage: check-layers.py [ROOT]   (ROOT defaults to the repository this script lives in)
Exit status: 0 when every include points down, 1 otherwise (each offending include is listed).
"""
import os
import re
import sys

# Lowest first. Each edge a layer needs, and why:
#   foundation -> platform: the stand-ins for the system libraries (classes, streams, threads,
#                 sockets, drawing) everything is written against.
#   engines -> foundation: the FFmpeg layers and the recorder stand on the shared types, frames,
#                 threads, library loader, URL utilities and network settings, and take frames
#                 through the consumer interfaces of the media-source bases.
#   audio -> foundation: capture, playback and the level viewers stand on the PCM routines, the
#                 media-source bases and the platform's sound devices; no audio unit needs a
#                 camera or an engine.
#   camera -> engines: the camera plays media files through the FFmpeg media object; camera ->
#                 audio: the camera sound is an audio source that plays through an audio output.
#   ipcam -> camera: the IP-camera stream threads hand what they receive to a camera.
#   viewers -> camera: a viewer shows its camera's caption and animations.
#   streaming -> audio (the receiver plays sound through an audio output and feeds audio
#                 viewers), ipcam (the sender posts through the HTTP client).
LAYERS = [
    ["platform"],
    ["foundation"],
    ["audio", "engines"],
    ["camera"],
    ["ipcam", "viewers"],
    ["streaming"],
]

# Rooms inside a top-level folder, lowest first, rooms of one step independent of each other.
#   foundation/base: vocabulary, strings, errors and texts, threads, messages.
#   foundation/imaging, net, audio (on base): frames and image coders; sockets, URL utilities,
#                 network settings, MD5 and the stream headers; PCM routines.
#   foundation/media (on all three): media-source bases, consumer interfaces, thread-shared
#                 frame and data lists and the frame road, which carry frames, stream headers
#                 and audio blocks.
#   streaming/wire: the records, commands and socket helpers both ends speak.
#   streaming/sender, streaming/receiver (on wire): the two ends; neither includes the other.
#   ipcam/inet: the HTTP/RTSP client. ipcam/stream (on inet): the camera's stream workers, the
#                 camera model tables and the login form they use. ipcam/control (on stream):
#                 the control facade, the vendor interfaces and the camera's request runner, and
#                 camera detection, which probes the model tables' stream URLs.
ROOMS = {
    "foundation": [["base"], ["imaging", "net", "audio"], ["media"]],
    "streaming": [["wire"], ["sender", "receiver"]],
    "ipcam": [["inet"], ["stream"], ["control"]],
}

# Top-level folders that are not part of the library and may include anything.
OUTSIDE = {"tests", "examples", "scripts", "build", "cmake", "docs"}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)


def ranks_of(layers):
    return {name: rank for rank, names in enumerate(layers) for name in names}


def source_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def room_problem(rel, line, target, top, room, dest_room):
    """The problem with an include from room to dest_room of the same top folder, or None."""
    ranks = ranks_of(ROOMS[top])
    if dest_room == room:
        return None
    if dest_room not in ranks:
        return f"{rel}:{line}: includes \"{target}\" from {top}/{dest_room}/, which is no room of {top}"
    if ranks[dest_room] == ranks[room]:
        return (f"{rel}:{line}: includes \"{target}\": {top}/{room} and {top}/{dest_room} are "
                "rooms of one step and must not depend on each other")
    if ranks[dest_room] > ranks[room]:
        return f"{rel}:{line}: includes \"{target}\": {top}/{dest_room} is above {top}/{room}"
    return None


def check(root):
    ranks = ranks_of(LAYERS)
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
        rooms = ranks_of(ROOMS.get(top, []))
        for path in files:
            rel = os.path.relpath(path, root)
            parts = rel.split(os.sep)
            room = None
            if top in ROOMS:
                room = parts[1] if len(parts) > 2 else None
                if room not in rooms:
                    where = f"{top}/{room}/" if room else f"the top of {top}/"
                    problems.append(f"{rel}: sits in {where}, which is no room of {top}; "
                                    "move it into one or add the room to the check")
                    continue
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
                if dest == top:
                    if room is not None:
                        pieces = target.split("/")
                        dest_room = pieces[1] if len(pieces) > 2 else ""
                        problem = room_problem(rel, line, target, top, room, dest_room)
                        if problem:
                            problems.append(problem)
                    continue
                if dest not in ranks and dest not in tops:
                    continue  # a system or third-party header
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
