#!/usr/bin/env python3
"""GStreamer's RTSP server on 127.0.0.1 with authentication: /test (a JPEG video track)
may be described and played only by the given user, who must authenticate with Basic or
Digest as the first argument says; with a fourth argument "h264" the track is H.264 instead.
Usage: rtsp_gst_auth_server.py basic|digest USER PASSWORD [h264].
Prints "PORT <n>" once it listens on a port of its own choosing; stops on SIGTERM."""
import os
import signal
import sys

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtsp', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    scheme, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service('0')

    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'viewer')
    if scheme == 'digest':
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.add_digest(user, password, token)
    else:
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
    server.set_auth(auth)

    factory = GstRtspServer.RTSPMediaFactory()
    if sys.argv[4:5] == ['h264']:
        factory.set_launch(
            '( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 '
            '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 )')
    else:
        factory.set_launch(
            '( videotestsrc is-live=true ! videoconvert ! video/x-raw,format=I420,width=160,height=120,framerate=5/1 '
            '! jpegenc ! rtpjpegpay name=pay0 pt=26 )')
    factory.set_shared(True)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_role_from_structure(Gst.Structure.new_from_string(
        'viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true'))
    factory.set_permissions(permissions)
    server.get_mount_points().add_factory('/test', factory)
    if server.attach(None) == 0:
        sys.exit(1)
    print('PORT %d' % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
    GLib.timeout_add_seconds(120, lambda: (loop.quit(), False)[1])  # ends by itself
    loop.run()
    os._exit(0)


if __name__ == '__main__':
    main()
