#!/usr/bin/env python3
"""GStreamer's RTSP server on 127.0.0.1 serving /live: H.264 video (160x120, 25 fps) and
A-law audio (8000 Hz mono), both live test sources. Prints "PORT <n>" once it listens on a
port of its own choosing; stops on SIGTERM (and by itself after 60 s)."""
import signal

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service('0')
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        '( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 '
        '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 '
        'audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8 )')
    factory.set_shared(True)
    server.get_mount_points().add_factory('/live', factory)
    if server.attach(None) == 0:
        raise SystemExit(1)
    print('PORT %d' % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
    GLib.timeout_add_seconds(60, lambda: (loop.quit(), False)[1])
    loop.run()


if __name__ == '__main__':
    main()
