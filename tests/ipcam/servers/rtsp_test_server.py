#!/usr/bin/env python3
"""RTSP server for the client tests: GStreamer's RTSP server on 127.0.0.1 with a port of its
own choosing, serving /test as a JPEG video track and a two-channel L16 audio track, or with
the argument "h264" as an H.264 video track and an A-law audio track.
Prints "PORT <n>" once it listens; stops on SIGTERM."""
import os
import signal
import sys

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
    if sys.argv[1:] == ['h264']:
        factory.set_launch(
            '( videotestsrc is-live=true ! video/x-raw,format=I420,width=160,height=120,framerate=10/1 '
            '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 '
            'audiotestsrc is-live=true ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 '
            '! alawenc ! rtppcmapay name=pay1 pt=8 )')
    else:
        factory.set_launch(
            '( videotestsrc is-live=true ! videoconvert ! video/x-raw,format=I420,width=160,height=120,framerate=5/1 ! jpegenc ! rtpjpegpay name=pay0 pt=26 '
            'audiotestsrc is-live=true ! audioconvert ! audio/x-raw,format=S16BE,rate=8000,channels=2 ! rtpL16pay name=pay1 pt=96 )')
    factory.set_shared(True)
    server.get_mount_points().add_factory('/test', factory)
    if server.attach(None) == 0:
        sys.exit(1)
    print('PORT %d' % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
    loop.run()
    os._exit(0)


if __name__ == '__main__':
    main()
