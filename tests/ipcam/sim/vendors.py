"""The simulated Panasonic and D-Link cameras (Basic login), Axis and Mobotix cameras
(Digest login, MD5, qop "auth"), and two stand-ins for the detection tests: a plain web
server that knows no camera path and a listener that never answers."""
import socket
import threading
import time

from sim_base import ADMIN, NONE, OPERATOR, PRESENT, VISITOR, Camera, Reply, Route


def page(title, body=''):
    return Reply(200, '<html><head><title>%s</title></head><body>%s</body></html>' % (title, body), 'text/html')


class Panasonic(Camera):
    auth = 'basic'
    realm = 'Panasonic network device'

    def __init__(self, args):
        super().__init__(args)
        self.state = {'Bright.0': '0', 'Bright.1': '0', 'FocusMode': '', 'Dist': '', 'HeadingName': 'Hall'}
        r = self.routes
        r['/'] = Route(PRESENT, lambda q, a: page('Network Camera'), False)
        r['/nphPanTiltControl'] = Route(PRESENT, self.pan_tilt_page, False)
        r['/Get'] = Route(VISITOR, self.get)
        r['/Set'] = Route(OPERATOR, self.set)
        r['/nphControlCamera'] = Route(OPERATOR, lambda q, a: Reply(200, 'OK\r\n'), False)
        r['/nphRestart'] = Route(ADMIN, lambda q, a: page('Restart', 'OK'), False)
        r['/nphManipulateCamera'] = Route(ADMIN, self.manipulate, False)
        r['/nphMotionJpeg'] = Route(VISITOR, lambda q, a: self.stream_reply(), False)

    def pan_tilt_page(self, q, a):
        body = ''
        if a.level >= VISITOR:
            body += '<img src="nphMotionJpeg?Resolution=320x240&Quality=Standard">'
        if a.level >= OPERATOR:
            body += ''.join('<a href="nphControlCamera?Direction=%s&Resolution=320x240">%s</a>' % (d, d)
                            for d in ('PanLeft', 'PanRight', 'TiltUp', 'TiltDown', 'HomePosition'))
        return page('nphPanTiltControl', body)

    def get(self, q, a):
        kind = q.get('Kind')
        if q.get('Func') != 'Bright' or kind not in ('0', '1'):
            return Reply(200, 'Error:1\r\n')
        if kind == '1' and a.level < ADMIN:
            return self.refuse(a, '/Get', q)
        with self.lock:
            value = self.state['Bright.' + kind]
        return Reply(200, 'Func:Bright\r\nKind:%s\r\nData:%s\r\n' % (kind, value))

    def set(self, q, a):
        kind = q.get('Kind')
        if kind not in ('0', '1') or (kind == '1' and a.level < ADMIN):
            return self.refuse(a, '/Set', q)
        with self.lock:
            if q.get('Func') == 'Bright' and q.has('Data'):
                self.state['Bright.' + kind] = q.get('Data')
            elif q.get('Func') == 'Focus' and (q.has('FocusMode') or q.has('Dist')):
                for n in ('FocusMode', 'Dist'):
                    if q.has(n):
                        self.state[n] = q.get(n)
            else:
                return Reply(200, 'Error:1\r\n')
        return Reply(200, 'OK\r\n')

    def manipulate(self, q, a):
        if q.get('PAGE') == 'NameTime' and q.has('HeadingName'):
            with self.lock:
                self.state['HeadingName'] = q.get('HeadingName')
        return page('NameTime', 'OK')

    def strip_keys(self, body):
        return 'Func:Bright\r\n'

    def abc_values(self, body):
        import re
        return re.sub(r'Data:-?\d+', 'Data:abc', body)

    def huge_value(self, body):
        return 'Func:Bright\r\nKind:0\r\nData:' + 'A' * (10 * 1024 * 1024) + '\r\n'


DLINK_GROUP_PATHS = {
    'snapshot': ['/image/jpeg.cgi', '/image.jpg', '/cgi-bin/viewer/video.jpg', '/video.jpg', '/cgi-bin/video.jpg'],
    'mjpeg': ['/video/mjpg.cgi', '/mjpeg.cgi', '/video.mjpg', '/video.cgi', '/cgi-bin/video.cgi'],
}


class DLink(Camera):
    auth = 'basic'
    realm = 'DCS'

    def __init__(self, args):
        super().__init__(args)
        self.state = {'CameraName': 'Hall', 'FirmwareVersion': '1.04', 'Model': args.model}
        r = self.routes
        r['/'] = Route(PRESENT, lambda q, a: page('D-Link'), False)
        if args.dlink_style == 'st_device':
            r['/eng/admin/st_device.cgi'] = Route(PRESENT, self.st_device)
        else:
            r['/cgi-bin/admin/getparam.cgi'] = Route(PRESENT, self.getparam)
        for path in DLINK_GROUP_PATHS['snapshot']:
            r[path] = Route(VISITOR, lambda q, a: self.snapshot_reply(), False)
        for path in DLINK_GROUP_PATHS['mjpeg']:
            r[path] = Route(VISITOR, lambda q, a: self.stream_reply(), False)
        r['/eng/admin/adv_lan.cgi'] = Route(OPERATOR, self.named_page('lan'))
        r['/eng/admin/tools_admin.cgi'] = Route(ADMIN, self.named_page('admin'))
        r['/isystem.cgi'] = Route(PRESENT, self.isystem)
        r['/system.cgi'] = Route(ADMIN, self.system)

    def st_device(self, q, a):
        with self.lock:
            return Reply(200, '<?xml version="1.0"?>\n<root>\n<product>%s</product>\n<cameraname>%s</cameraname>\n'
                              '<firmware>%s</firmware>\n</root>\n' % (self.state['Model'], self.state['CameraName'],
                                                                       self.state['FirmwareVersion']), 'text/xml')

    def getparam(self, q, a):
        with self.lock:
            return Reply(200, 'system.ModelName=%s\nsystem.SerialNumber=D0001\nsystem.HostName=%s\n' % (
                self.state['Model'], self.state['CameraName']))

    def named_page(self, what):
        def handler(q, a):
            with self.lock:
                return Reply(200, '<?xml version="1.0"?>\n<root>\n<cameraname>%s</cameraname>\n<%s>1</%s>\n</root>\n'
                             % (self.state['CameraName'], what, what), 'text/xml')
        return handler

    def isystem(self, q, a):
        with self.lock:
            return Reply(200, ''.join('%s=%s\n' % (n, self.state[n]) for n in ('Model', 'FirmwareVersion',
                                                                                'CameraName')))

    def system(self, q, a):
        if not q.has('CameraName'):
            return Reply(200, 'error\n')
        with self.lock:
            self.state['CameraName'] = q.get('CameraName')
        return Reply(200, 'ok\n')


class Axis(Camera):
    auth = 'digest'
    realm = 'AXIS_00408C123456'

    def __init__(self, args):
        super().__init__(args)
        self.params = [
            ('Properties.API.HTTP.Version', '3', PRESENT), ('Properties.Firmware.Version', '5.40.9', PRESENT),
            ('Properties.System.SerialNumber', '00408C123456', PRESENT),
            ('Properties.PTZ.PTZ', 'yes', PRESENT),
            ('Brand.Brand', 'AXIS', VISITOR), ('Brand.ProdFullName', 'AXIS 214 PTZ Network Camera', VISITOR),
            ('Image.I0.Enabled', 'yes', VISITOR), ('Image.I0.Appearance.Resolution', '640x480', VISITOR),
            ('PTZ.Various.V1.Locked', 'false', OPERATOR), ('PTZ.Support.S1.AbsolutePan', 'true', OPERATOR),
            ('Network.IPAddress', '192.168.1.40', ADMIN), ('Network.SubnetMask', '255.255.255.0', ADMIN),
            ('Network.DefaultRouter', '192.168.1.1', ADMIN), ('Network.DNSServer1', '192.168.1.1', ADMIN),
            ('Network.BootProto', 'none', ADMIN), ('Network.UPnP.Enabled', 'yes', ADMIN),
            ('Time.ServerDate', '2026-12-28', ADMIN), ('Time.ServerTime', '10:11:12', ADMIN),
            ('Time.POSIXTimeZone', 'CET-1CEST,M3.5.0,M10.5.0/3', ADMIN), ('Time.NTP.Server', '0.0.0.0', ADMIN),
            ('SMTP.Enabled', 'yes', ADMIN), ('SMTP.MailServer1', 'smtp.example.com', ADMIN),
            ('SMTP.MailServer1Port', '25', ADMIN), ('SMTP.FromEmail', 'cam@example.com', ADMIN),
            ('SMTP.ToEmail', 'me@example.com', ADMIN), ('SMTP.Authentication.A1.Enabled', 'yes', ADMIN),
            ('SMTP.Authentication.A1.UserName', 'mailer', ADMIN),
            ('SMTP.Authentication.A1.Password', 'mail-pw', ADMIN),
            ('EventServers.FTP.F0.Name', 'upload', ADMIN), ('EventServers.FTP.F0.Address', 'ftp.example.com', ADMIN),
            ('EventServers.FTP.F0.Port', '21', ADMIN), ('EventServers.FTP.F0.Login', 'up', ADMIN),
            ('EventServers.FTP.F0.Password', 'up-pw', ADMIN), ('EventServers.FTP.F0.UploadPath', 'pics', ADMIN),
            ('EventServers.FTP.F0.Passive', 'yes', ADMIN), ('StatusLED.Usage', 'on', ADMIN),
        ]
        group = {ADMIN: 'admin', OPERATOR: 'operator', VISITOR: 'viewer'}
        self.users = [[a.name, a.password, group[a.level]] for a in self.accounts if a.level in group]
        self.brightness = '5000'
        r = self.routes
        r['/'] = Route(PRESENT, lambda q, a: page('AXIS'), False)
        r['/axis-cgi/view/param.cgi'] = Route(PRESENT, self.list_params)
        r['/axis-cgi/param.cgi'] = Route(ADMIN, self.param)
        r['/axis-cgi/pwdgrp.cgi'] = Route(ADMIN, self.pwdgrp)
        r['/axis-cgi/com/ptz.cgi'] = Route(VISITOR, self.ptz)
        r['/axis-cgi/mjpg/video.cgi'] = Route(VISITOR, lambda q, a: self.stream_reply(), False)

    def list_params(self, q, a):
        if q.get('action') != 'list':
            return Reply(200, '# Request failed: unknown action\n')
        with self.lock:
            return Reply(200, ''.join('root.%s=%s\n' % (n, v) for n, v, level in self.params if level <= a.level))

    def param(self, q, a):
        if q.get('action') == 'list':
            return self.list_params(q, a)
        if q.get('action') != 'update':
            return Reply(200, '# Request failed: unknown action\n')
        with self.lock:
            for name, value in q.pairs:
                for i, (n, v, level) in enumerate(self.params):
                    if name in (n, 'root.' + n):
                        self.params[i] = (n, value or '', level)
        return Reply(200, 'OK\n')

    def pwdgrp(self, q, a):
        action, name = q.get('action'), q.get('user')
        with self.lock:
            if action == 'get':
                groups = {'admin': [], 'operator': [], 'ptz': [], 'viewer': [], 'anonymous': []}
                order = ['viewer', 'operator', 'ptz', 'admin']
                for n, _pw, g in self.users:
                    for member in order[:order.index(g) + 1] if g in order else [g]:
                        groups[member].append(n)
                return Reply(200, ''.join('%s="%s"\n' % (g, ','.join(v)) for g, v in groups.items()) +
                             'users="%s"\n' % ','.join(n for n, _p, _g in self.users))
            if action == 'add':
                if not name or any(u[0] == name for u in self.users):
                    return Reply(200, 'Error: account exists\n')
                sgrp = q.get('sgrp').split(':')
                self.users.append([name, q.get('pwd'), sgrp[-1] if sgrp[-1] else 'viewer'])
                return Reply(200, 'Created account %s.\n' % name)
            if action == 'remove':
                before = len(self.users)
                self.users = [u for u in self.users if u[0] != name]
                return Reply(200, 'Removed account %s.\n' % name if len(self.users) < before else 'Error\n')
            if action == 'update':
                for u in self.users:
                    if u[0] == name:
                        if q.has('pwd'):
                            u[1] = q.get('pwd')
                        if q.get('sgrp'):
                            u[2] = q.get('sgrp').split(':')[-1]
                        return Reply(200, 'Modified account %s.\n' % name)
                return Reply(200, 'Error\n')
        return Reply(200, 'Error: unknown action\n')

    def ptz(self, q, a):
        if q.get('info') == '1':
            with self.lock:
                return Reply(200, 'Available commands:\nmove=home|up|down|left|right|upleft|upright|downleft|'
                                  'downright|stop\nrpan=<int>\nbrightness=%s\n' % self.brightness)
        if a.level < OPERATOR:
            return self.refuse(a, '/axis-cgi/com/ptz.cgi', q)
        if q.has('brightness'):
            value = q.get('brightness')
            if not value.isdigit():
                return Reply(200, 'Error: bad brightness\n')
            with self.lock:
                self.brightness = value
        return Reply(204, '')

    def strip_keys(self, body):
        return 'root.Properties.API.HTTP.Version=3\n'


class Mobotix(Camera):
    auth = 'digest'
    realm = 'MOBOTIX Camera User'

    def __init__(self, args):
        super().__init__(args)
        self.brightness = '0'
        r = self.routes
        r['/'] = Route(PRESENT, lambda q, a: page('MOBOTIX'), False)
        r['/control/click.cgi'] = Route(OPERATOR, self.click)
        r['/control/control'] = Route(VISITOR, self.control)
        r['/cgi-bin/faststream.jpg'] = Route(PRESENT, lambda q, a: self.stream_reply(), False)

    def strip_keys(self, body):
        return 'OK\n'

    def click(self, q, a):
        if q.has('list'):
            return Reply(200, 'center\nmoveauto&h=<n>\nmoveauto&v=<n>\nmoverel&x=<n>&y=<n>\n')
        return Reply(200, 'OK\n')

    def control(self, q, a):
        if q.has('read') and q.get('section') == 'imagecontrol':
            with self.lock:
                return Reply(200, 'brightness=%s\n' % self.brightness)
        if q.has('set') and q.get('section') == 'imagecontrol' and q.has('brightness'):
            if a.level < ADMIN:
                return self.refuse(a, '/control/control', q)
            with self.lock:
                self.brightness = q.get('brightness')
            return Reply(200, 'OK\n')
        return Reply(200, 'Error\n')


class Plain(Camera):
    """A web server that answers the reachability request and refuses every camera path but
    --mjpeg-path, where it streams (a camera known only by a stream URL of the tables)."""
    auth = 'basic'

    def handle(self, method, path, query, account):
        if path == '/' and method == 'HEAD':
            return Reply(200, ''), None
        if self.args.mjpeg_path and path == self.args.mjpeg_path:
            return self.stream_reply(), None
        return self.not_found(), None


def silent(args):
    """Accepts connections and never answers (each one is held until the client goes or the
    lifetime ends). --host may list several addresses, comma-separated, all on one port (a
    port of 0 takes the first listener's port for the others)."""
    import os
    import selectors
    from sim_base import report
    listeners, port = [], args.port
    for host in args.host.split(','):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(64)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        listeners.append(listener)
    report('port %d' % port)
    deadline = time.monotonic() + args.lifetime
    sel = selectors.DefaultSelector()
    for listener in listeners:
        sel.register(listener, selectors.EVENT_READ, 'listener')
    for _ in range(10000000):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for key, _mask in sel.select(min(left, 1.0)):
            if key.data == 'listener':
                try:
                    conn, _ = key.fileobj.accept()
                except OSError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, 'conn')
                report('connection')
            else:
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b''
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
    os._exit(0)
