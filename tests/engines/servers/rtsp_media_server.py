#!/usr/bin/env python3
"""GStreamer's RTSP server on 127.0.0.1 serving /live: H.264 video (160x120, 25 fps) and
A-law audio (8000 Hz mono), both live test sources. Usage: rtsp_media_server.py [PORT [MOUNT]].
Listens on PORT, or on a port of its own choosing without one (or with 0), and prints
"PORT <n>" once it listens; MOUNT is the path served instead of /live. When a client's
connection closes it prints "SENT audio=<samples> video=<frames> transport=<udp|tcp>
first=<ms> closed=<ms>": what the media handed to its payloaders so far (A-law: one byte a
sample), how the client's last SETUP asked for it, and when (the monotonic clock, in
milliseconds) the first video frame reached its payloader and the connection closed. Stops on
SIGTERM (and by itself after 60 s)."""
import signal
import sys
import time

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtsp', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

sent = {'audio': 0, 'video': 0, 'transport': 'none', 'first': 0}


def count_audio(_pad, info):
    sent['audio'] += info.get_buffer().get_size()
    return Gst.PadProbeReturn.OK


def count_video(_pad, _info):
    if sent['video'] == 0:
        sent['first'] = int(time.monotonic() * 1000)
    sent['video'] += 1
    return Gst.PadProbeReturn.OK


def media_configure(_factory, media):
    element = media.get_element()
    element.get_by_name('pay1').get_static_pad('sink').add_probe(Gst.PadProbeType.BUFFER, count_audio)
    element.get_by_name('pay0').get_static_pad('sink').add_probe(Gst.PadProbeType.BUFFER, count_video)


def setup_request(_client, context):
    result, value = context.request.get_header(GstRtsp.RTSPHeaderField.TRANSPORT, 0)
    if result == GstRtsp.RTSPResult.OK and value:
        sent['transport'] = 'tcp' if '/TCP' in value.upper() else 'udp'


def client_connected(_server, client):
    client.connect('setup-request', setup_request)
    client.connect('closed', lambda _client: print(
        'SENT audio=%d video=%d transport=%s first=%d closed=%d' % (
            sent['audio'], sent['video'], sent['transport'], sent['first'], int(time.monotonic() * 1000)),
        flush=True))


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service(sys.argv[1] if len(sys.argv) > 1 else '0')
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        '( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 '
        '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 '
        'audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8 )')
    factory.set_shared(True)
    factory.connect('media-configure', media_configure)
    server.connect('client-connected', client_connected)
    server.get_mount_points().add_factory(sys.argv[2] if len(sys.argv) > 2 else '/live', factory)
    if server.attach(None) == 0:
        raise SystemExit(1)
    print('PORT %d' % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
    GLib.timeout_add_seconds(60, lambda: (loop.quit(), False)[1])
    loop.run()


if __name__ == '__main__':
    main()
