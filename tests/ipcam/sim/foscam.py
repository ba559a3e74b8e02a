"""The two simulated Foscam cameras: the first generation (one CGI script per function,
name=value lines, credentials "user"/"pwd" in the query, "cam_user"/"cam_pwd" for the
scripts that carry a user of their own) and the CGI-proxy generation (one script taking
"cmd", XML replies inside <CGI_Result>, credentials "usr"/"pwd")."""
import time

from sim_base import ADMIN, NONE, OPERATOR, PRESENT, VISITOR, Camera, Reply, Route

DAYS = ('sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat')


def ok_text():
    return Reply(200, 'ok.\n')


class FoscamVer1(Camera):
    auth = 'query'
    OWN_USER_SCRIPTS = ('/set_pppoe.cgi', '/set_mail.cgi', '/set_ftp.cgi')

    def __init__(self, args):
        super().__init__(args)
        self.moves = []
        self.now_offset = 0
        s = {
            'id': '00606E8A1234', 'sys_ver': '11.37.2.49', 'app_ver': '2.0.10.7', 'alias': 'Hall',
            'tz': '-3600', 'ntp_enable': '1', 'ntp_svr': 'pool.ntp.org',
            'ip': '192.168.1.20', 'mask': '255.255.255.0', 'gateway': '192.168.1.1',
            'dns': '192.168.1.1', 'port': '80',
            'wifi_enable': '1', 'wifi_ssid': 'home', 'wifi_encrypt': '1', 'wifi_defkey': '0',
            'wifi_key1': 'abcde', 'wifi_key2': '', 'wifi_key3': '', 'wifi_key4': '',
            'wifi_authtype': '0', 'wifi_keyformat': '1', 'wifi_key1_bits': '0', 'wifi_key2_bits': '0',
            'wifi_key3_bits': '0', 'wifi_key4_bits': '0', 'wifi_channel': '5', 'wifi_mode': '0',
            'wifi_wpa_psk': '',
            'pppoe_enable': '0', 'pppoe_user': '', 'pppoe_pwd': '', 'upnp_enable': '1',
            'mail_sender': 'cam@example.com', 'mail_receiver1': 'me@example.com', 'mail_receiver2': '',
            'mail_receiver3': '', 'mail_receiver4': '', 'mail_svr': 'smtp.example.com', 'mail_port': '25',
            'mail_user': '', 'mail_pwd': '', 'mail_inet_ip': '0',
            'ftp_svr': 'ftp.example.com', 'ftp_port': '21', 'ftp_user': 'up', 'ftp_pwd': 'up-pw',
            'ftp_dir': '/pics', 'ftp_mode': '0', 'ftp_upload_interval': '0',
            'alarm_motion_armed': '1', 'alarm_motion_sensitivity': '5', 'alarm_input_armed': '0',
            'alarm_ioin_level': '0', 'alarm_iolinkage': '0', 'alarm_ioout_level': '0', 'alarm_mail': '1',
            'alarm_upload_interval': '0', 'alarm_schedule_enable': '1', 'decoder_baud': '13',
            'led_mode': '2', 'ptz_center_onstart': '0', 'ptz_auto_patrol_interval': '0',
            'ptz_auto_patrol_type': '3', 'ptz_patrol_h_rounds': '100', 'ptz_patrol_v_rounds': '100',
            'ptz_patrol_rate': '20', 'ptz_patrol_up_rate': '100', 'ptz_patrol_down_rate': '100',
            'ptz_patrol_left_rate': '100', 'ptz_patrol_right_rate': '100',
            'resolution': '8', 'brightness': '128', 'contrast': '4', 'mode': '0', 'flip': '0',
        }
        for i, day in enumerate(DAYS):
            for k in range(3):
                s['alarm_schedule_%s_%d' % (day, k)] = str((0xF << (4 * ((i + k) % 8))) & 0xFFFFFFFF)
        self.state = s
        self.users = [(a.name, a.password, {ADMIN: 2, OPERATOR: 1, VISITOR: 0}[a.level])
                      for a in self.accounts if a.level >= VISITOR]
        self.sync_accounts()
        r = self.routes
        r['/'] = Route(NONE, lambda q, a: Reply(200, '<html><title>Camera</title></html>', 'text/html'), False)
        r['/get_status.cgi'] = Route(NONE, self.get_status)
        r['/get_camera_params.cgi'] = Route(VISITOR, self.get_camera_params)
        r['/camera_control.cgi'] = Route(OPERATOR, self.camera_control)
        r['/decoder_control.cgi'] = Route(OPERATOR, self.decoder_control)
        r['/get_params.cgi'] = Route(ADMIN, self.get_params)
        r['/get_misc.cgi'] = Route(OPERATOR, self.get_misc)
        r['/videostream.cgi'] = Route(VISITOR, lambda q, a: self.stream_reply(), False)
        r['/snapshot.cgi'] = Route(VISITOR, lambda q, a: self.snapshot_reply(), False)
        for script, mapping in self.SETTERS.items():
            r['/%s.cgi' % script] = Route(ADMIN, self.setter(mapping))
        r['/set_datetime.cgi'] = Route(ADMIN, self.set_datetime)
        r['/set_users.cgi'] = Route(ADMIN, self.set_users)
        for script in ('reboot', 'restore_factory', 'backup_params', 'upgrade_firmware', 'wifi_scan'):
            r['/%s.cgi' % script] = Route(ADMIN, lambda q, a: ok_text())
        r['/get_log.cgi'] = Route(ADMIN, lambda q, a: Reply(200, 'log=camera started\n'))
        r['/get_wifi_scan_result.cgi'] = Route(ADMIN, self.scan_result)

    # The setter scripts: query name -> state name.
    SETTERS = {
        'set_network': {'ip': 'ip', 'mask': 'mask', 'gateway': 'gateway', 'dns': 'dns', 'port': 'port'},
        'set_wifi': dict([('enable', 'wifi_enable'), ('ssid', 'wifi_ssid'), ('mode', 'wifi_mode'),
                          ('encrypt', 'wifi_encrypt'), ('authtype', 'wifi_authtype'),
                          ('keyformat', 'wifi_keyformat'), ('defkey', 'wifi_defkey'),
                          ('wpa_psk', 'wifi_wpa_psk'), ('channel', 'wifi_channel')] +
                         [('key%d' % n, 'wifi_key%d' % n) for n in range(1, 5)] +
                         [('key%d_bits' % n, 'wifi_key%d_bits' % n) for n in range(1, 5)]),
        'set_pppoe': {'enable': 'pppoe_enable', 'user': 'pppoe_user', 'pwd': 'pppoe_pwd'},
        'set_mail': dict([('svr', 'mail_svr'), ('port', 'mail_port'), ('user', 'mail_user'),
                          ('pwd', 'mail_pwd'), ('sender', 'mail_sender'), ('mail_inet_ip', 'mail_inet_ip')] +
                         [('receiver%d' % n, 'mail_receiver%d' % n) for n in range(1, 5)]),
        'set_ftp': {'svr': 'ftp_svr', 'port': 'ftp_port', 'user': 'ftp_user', 'pwd': 'ftp_pwd', 'dir': 'ftp_dir',
                    'mode': 'ftp_mode', 'upload_interval': 'ftp_upload_interval'},
        'set_alarm': dict([(n, 'alarm_' + n) for n in (
            'motion_armed', 'motion_sensitivity', 'input_armed', 'iolinkage', 'mail', 'upload_interval',
            'ioin_level', 'ioout_level', 'schedule_enable')] +
            [('schedule_%s_%d' % (d, k), 'alarm_schedule_%s_%d' % (d, k)) for d in DAYS for k in range(3)]),
        'set_decoder': {'baud': 'decoder_baud'},
        'set_misc': dict((n, n) for n in (
            'led_mode', 'ptz_center_onstart', 'ptz_auto_patrol_interval', 'ptz_auto_patrol_type',
            'ptz_patrol_h_rounds', 'ptz_patrol_v_rounds', 'ptz_patrol_rate', 'ptz_patrol_up_rate',
            'ptz_patrol_down_rate', 'ptz_patrol_left_rate', 'ptz_patrol_right_rate')),
        'set_alias': {'alias': 'alias'},
        'set_upnp': {'enable': 'upnp_enable'},
    }

    def query_login(self, path, query):
        if path in self.OWN_USER_SCRIPTS:
            return query.get('cam_user'), query.get('cam_pwd')
        return query.get('user'), query.get('pwd')

    def sync_accounts(self):
        from sim_base import Account
        keep = [a for a in self.accounts if a.level == PRESENT]
        level = {0: VISITOR, 1: OPERATOR, 2: ADMIN}
        self.accounts = [Account(n, p, level.get(pri, VISITOR)) for n, p, pri in self.users if n] + keep

    def lines(self, names):
        with self.lock:
            return ''.join('%s=%s\n' % (n, self.state[n]) for n in names)

    def get_status(self, q, a):
        with self.lock:
            now = int(time.time()) + self.now_offset
        return Reply(200, 'now=%d\n' % now + self.lines(['id', 'sys_ver', 'app_ver', 'alias']) +
                     'alarm_status=0\nddns_status=0\nupnp_status=0\n')

    def get_camera_params(self, q, a):
        return Reply(200, self.lines(['resolution', 'brightness', 'contrast', 'mode', 'flip']) + 'fps=0\n')

    def get_misc(self, q, a):
        return Reply(200, self.lines(sorted(self.SETTERS['set_misc'].values())))

    def get_params(self, q, a):
        with self.lock:
            now = int(time.time()) + self.now_offset
            body = ['now=%d' % now]
            for n in sorted(self.state):
                if n not in ('resolution', 'brightness', 'contrast', 'mode', 'flip', 'app_ver'):
                    body.append('%s=%s' % (n, self.state[n]))
            for i in range(8):
                name, password, pri = self.users[i] if i < len(self.users) else ('', '', 0)
                body += ['user%d_name=%s' % (i + 1, name), 'user%d_pwd=%s' % (i + 1, password),
                         'user%d_pri=%d' % (i + 1, pri)]
        return Reply(200, '\n'.join(body) + '\n')

    def camera_control(self, q, a):
        names = {'0': 'resolution', '1': 'brightness', '2': 'contrast', '3': 'mode', '5': 'flip'}
        name = names.get(q.get('param'))
        if name is None or not q.get('value').lstrip('-').isdigit():
            return Reply(200, 'error: bad parameter\n')
        with self.lock:
            self.state[name] = q.get('value')
        return ok_text()

    def decoder_control(self, q, a):
        if not q.get('command').isdigit():
            return Reply(200, 'error: bad command\n')
        return ok_text()

    def setter(self, mapping):
        def handler(q, a):
            with self.lock:
                for name, value in q.pairs:
                    if name in mapping and value is not None and name in q.values:
                        self.state[mapping[name]] = q.values[name]
            return ok_text()
        return handler

    def set_datetime(self, q, a):
        with self.lock:
            if q.has('now'):
                self.now_offset = int(q.get('now') or '0') - int(time.time())
            for name, key in (('tz', 'tz'), ('ntp_enable', 'ntp_enable'), ('ntp_server', 'ntp_svr')):
                if q.has(name):
                    self.state[key] = q.get(name)
        return ok_text()

    def set_users(self, q, a):
        users = []
        for m in range(1, 9):
            if q.has('user%d' % m):
                pri = q.get('pri%d' % m, '0')
                if not pri.isdigit():
                    return Reply(200, 'error: bad privilege\n')
                users.append((q.get('user%d' % m), q.get('pwd%d' % m), int(pri)))
        with self.lock:
            self.users = [u for u in users if u[0]]
            self.sync_accounts()
        return ok_text()

    def scan_result(self, q, a):
        return Reply(200, 'ap_number=2\nap_ssid[0]=home\nap_mode[0]=0\nap_security[0]=1\n'
                          'ap_ssid[1]=office\nap_mode[1]=0\nap_security[1]=3\n')


class FoscamVer1_2(Camera):
    auth = 'query'

    def __init__(self, args):
        super().__init__(args)
        priv = {ADMIN: 2, OPERATOR: 1, VISITOR: 0}
        self.users = [[a.name, a.password, priv[a.level]] for a in self.accounts if a.level >= VISITOR]
        self.sync_accounts()
        s = {
            'productName': 'FI9821W', 'serialNo': 'SN0001', 'devName': 'Hall', 'mac': '00626E000001',
            'firmwareVer': '1.11.1.8', 'hardwareVer': '1.4.1.8', 'upnp.isEnable': '1',
            'mainStreamType': '0', 'subStreamType': '0', 'subStreamFormat': '0',
            'brightness': '50', 'contrast': '50', 'hue': '50', 'saturation': '50', 'sharpness': '50',
            'isMirror': '0', 'isFlip': '0', 'freq': '1',
            'isDHCP': '0', 'ip': '192.168.1.30', 'gate': '192.168.1.1', 'mask': '255.255.255.0',
            'dns1': '192.168.1.1', 'dns2': '', 'port': '88',
            'timeSource': '1', 'ntpServer': 'time.nist.gov', 'dateFormat': '0', 'timeFormat': '1',
            'timeZone': '-3600', 'isDst': '0', 'dst': '0',
            'wifi.isEnable': '1', 'isUseWifi': '1', 'isConnected': '1', 'connectedAP': 'home',
            'ssid': 'home', 'netType': '0', 'encryptType': '3', 'psk': 'secret-psk', 'authMode': '0',
            'keyFormat': '0', 'defaultKey': '1', 'key1': '', 'key2': '', 'key3': '', 'key4': '',
            'key1Len': '64', 'key2Len': '64', 'key3Len': '64', 'key4Len': '64',
            'smtp.isEnable': '1', 'server': 'smtp.example.com', 'smtp.port': '25', 'isNeedAuth': '1',
            'tls': '0', 'smtp.user': 'mailer', 'smtp.password': 'mail-pw', 'sender': 'cam@example.com',
            'reciever': 'a@example.com,b@example.com',
            'ftpAddr': 'ftp://ftp.example.com/pics', 'ftpPort': '21', 'ftp.mode': '1', 'userName': 'up',
            'ftp.password': 'up-pw',
            'isEnableLocalAlarmRecord': '0', 'localAlarmRecordSecs': '30', 'snapPicQuality': '1',
            'saveLocation': '0', 'alarmLevel': '1', 'io.isEnable': '0',
            'md.isEnable': '1', 'linkage': '6', 'snapInterval': '2', 'sensitivity': '1',
            'triggerInterval': '10', 'speed': '2', 'infraLed.mode': '0',
        }
        for ch in range(4):
            s['resolution%d' % ch], s['bitRate%d' % ch] = '32', '2097152'
            s['frameRate%d' % ch], s['GOP%d' % ch], s['isVBR%d' % ch] = '25', '30', '0'
        for d in range(7):
            s['schedule%d' % d] = str(0xFFFFFFFFFFFF if d < 5 else 0x5555)
        for i in range(10):
            s['area%d' % i] = str(1023)
        self.state = s
        self.now_offset = 0
        self.commands = {}
        self.front = Reply(200, '<html><head><title>IPCam Client</title></head><body></body></html>',
                           'text/html')
        g = self.getter
        for cmd, level, names in (
                ('getDevInfo', VISITOR, ['productName', 'serialNo', 'devName', 'mac', 'firmwareVer',
                                         'hardwareVer']),
                ('getUPnPConfig', ADMIN, ['upnp.isEnable']),
                ('getMainVideoStreamType', VISITOR, [('streamType', 'mainStreamType')]),
                ('getSubVideoStreamType', VISITOR, [('streamType', 'subStreamType')]),
                ('getVideoStreamParam', VISITOR,
                 ['%s%d' % (n, c) for c in range(4) for n in ('resolution', 'bitRate', 'frameRate', 'GOP',
                                                               'isVBR')]),
                ('getImageSetting', VISITOR, ['brightness', 'contrast', 'hue', 'saturation', 'sharpness']),
                ('getMirrorAndFlipSetting', VISITOR, ['isMirror', 'isFlip']),
                ('getIPInfo', ADMIN, ['isDHCP', 'ip', 'gate', 'mask', 'dns1', 'dns2']),
                ('getPortInfo', ADMIN, [('webPort', 'port')]),
                ('getWifiConfig', ADMIN, ['wifi.isEnable', 'isUseWifi', 'isConnected', 'connectedAP', 'ssid',
                                          'encryptType', 'psk', 'authMode', 'keyFormat', 'defaultKey', 'key1',
                                          'key2', 'key3', 'key4', 'key1Len', 'key2Len', 'key3Len',
                                          'key4Len']),
                ('getSMTPConfig', ADMIN, ['smtp.isEnable', 'server', 'smtp.port', 'isNeedAuth', 'tls',
                                          'smtp.user', 'smtp.password', 'sender', 'reciever']),
                ('getFtpConfig', ADMIN, ['ftpAddr', 'ftpPort', 'ftp.mode', 'userName', 'ftp.password']),
                ('getLocalAlarmRecordConfig', ADMIN, ['isEnableLocalAlarmRecord', 'localAlarmRecordSecs']),
                ('getSnapConfig', ADMIN, ['snapPicQuality', 'saveLocation']),
                ('getIOAlarmConfig', ADMIN, ['io.isEnable', 'alarmLevel']),
                ('getMotionDetectConfig', ADMIN,
                 ['md.isEnable', 'linkage', 'snapInterval', 'sensitivity', 'triggerInterval'] +
                 ['schedule%d' % d for d in range(7)] + ['area%d' % i for i in range(10)]),
                ('getPTZSpeed', OPERATOR, ['speed']),
                ('getInfraLedConfig', OPERATOR, ['infraLed.mode'])):
            self.commands[cmd] = (level, g(names))
        st = self.setter
        for cmd, level, mapping in (
                ('setDevName', ADMIN, {'devName': 'devName'}),
                ('setUPnPConfig', ADMIN, {'isEnable': 'upnp.isEnable'}),
                ('setBrightness', OPERATOR, {'brightness': 'brightness'}),
                ('setContrast', OPERATOR, {'constrast': 'contrast'}),
                ('setHue', OPERATOR, {'hue': 'hue'}),
                ('setSaturation', OPERATOR, {'saturation': 'saturation'}),
                ('setSharpness', OPERATOR, {'sharpness': 'sharpness'}),
                ('setPwrFreq', OPERATOR, {'freq': 'freq'}),
                ('mirrorVideo', OPERATOR, {'isMirror': 'isMirror'}),
                ('flipVideo', OPERATOR, {'isFlip': 'isFlip'}),
                ('setSubStreamFormat', OPERATOR, {'format': 'subStreamFormat'}),
                ('setIpInfo', ADMIN, {'isDHCP': 'isDHCP', 'ip': 'ip', 'gate': 'gate', 'mask': 'mask',
                                      'dns1': 'dns1'}),
                ('setWifiSetting', ADMIN, dict([(n, n) for n in (
                    'isUseWifi', 'ssid', 'netType', 'encryptType', 'psk', 'authMode', 'keyFormat', 'defaultKey',
                    'key1', 'key2', 'key3', 'key4', 'key1Len', 'key2Len', 'key3Len', 'key4Len')] +
                    [('isEnable', 'wifi.isEnable')])),
                ('setSMTPConfig', ADMIN, {'isEnable': 'smtp.isEnable', 'server': 'server', 'port': 'smtp.port',
                                          'isNeedAuth': 'isNeedAuth', 'tls': 'tls', 'user': 'smtp.user',
                                          'password': 'smtp.password', 'sender': 'sender',
                                          'receiver': 'reciever'}),
                ('setFtpConfig', ADMIN, {'ftpAddr': 'ftpAddr', 'ftpPort': 'ftpPort', 'mode': 'ftp.mode',
                                         'userName': 'userName', 'password': 'ftp.password'}),
                ('setLocalAlarmRecordConfig', ADMIN, {'isEnableLocalAlarmRecord': 'isEnableLocalAlarmRecord',
                                                      'localAlarmRecordSecs': 'localAlarmRecordSecs'}),
                ('setSnapConfig', ADMIN, {'snapPicQuality': 'snapPicQuality', 'saveLocation': 'saveLocation'}),
                ('setMotionDetectConfig', ADMIN, dict(
                    [('isEnable', 'md.isEnable')] + [(n, n) for n in (
                        'linkage', 'snapInterval', 'sensitivity', 'triggerInterval')] +
                    [('schedule%d' % d, 'schedule%d' % d) for d in range(7)] +
                    [('area%d' % i, 'area%d' % i) for i in range(10)])),
                ('setPTZSpeed', ADMIN, {'speed': 'speed'}),
                ('setInfraLedConfig', ADMIN, {'mode': 'infraLed.mode'})):
            self.commands[cmd] = (level, st(mapping))
        for cmd in ('ptzReset', 'ptzMoveLeft', 'ptzMoveUp', 'ptzMoveRight', 'ptzMoveDown', 'ptzMoveUpLeft',
                    'ptzMoveUpRight', 'ptzMoveDownLeft', 'ptzMoveDownRight', 'ptzStopRun', 'openInfraLed',
                    'closeInfraLed'):
            self.commands[cmd] = (OPERATOR, lambda q, a: self.result(0))
        for cmd in ('refreshWifiList', 'fwUpgrade', 'exportConfig', 'restoreToFactorySetting', 'rebootSystem'):
            self.commands[cmd] = (ADMIN, lambda q, a: self.result(0))
        self.commands['resetImageSetting'] = (OPERATOR, self.reset_image)
        self.commands['setVideoStreamParam'] = (OPERATOR, self.set_stream)
        self.commands['setSystemTime'] = (ADMIN, self.set_time)
        self.commands['getSystemTime'] = (ADMIN, self.get_time)
        self.commands['getUserList'] = (ADMIN, self.user_list)
        self.commands['getPassword'] = (ADMIN, self.get_password)
        self.commands['addAccount'] = (ADMIN, self.add_account)
        self.commands['delAccount'] = (ADMIN, self.del_account)
        self.commands['changeUserNameAndPwdTogether'] = (ADMIN, self.change_account)
        self.commands['getWifiList'] = (ADMIN, lambda q, a: self.result(
            0, '<curCnt>2</curCnt>\n<ap1>home+00:11:22:33:44:55+80+3</ap1>\n<ap2>office+00:11:22:33:44:66+40+1</ap2>\n'))
        self.commands['getLog'] = (ADMIN, lambda q, a: self.result(0, '<log0>camera started</log0>\n'))

    def query_login(self, path, query):
        return query.get('usr'), query.get('pwd')

    def sync_accounts(self):
        from sim_base import Account
        keep = [a for a in self.accounts if a.level == PRESENT]
        level = {0: VISITOR, 1: OPERATOR, 2: ADMIN}
        self.accounts = [Account(n, p, level.get(pri, VISITOR)) for n, p, pri in self.users] + keep

    @staticmethod
    def result(code, inner=''):
        return Reply(200, '<CGI_Result>\n    <result>%d</result>\n%s</CGI_Result>\n' % (code, inner), 'text/plain')

    def getter(self, names):
        def handler(q, a):
            with self.lock:
                inner = ''
                for n in names:
                    wire, key = n if isinstance(n, tuple) else (n.split('.')[-1], n)
                    inner += '    <%s>%s</%s>\n' % (wire, self.state[key], wire)
            return self.result(0, inner)
        return handler

    def setter(self, mapping):
        def handler(q, a):
            with self.lock:
                for name, key in mapping.items():
                    if q.has(name):
                        self.state[key] = q.get(name)
            return self.result(0)
        return handler

    def reset_image(self, q, a):
        with self.lock:
            for n in ('brightness', 'contrast', 'hue', 'saturation', 'sharpness'):
                self.state[n] = '50'
        return self.result(0)

    def set_stream(self, q, a):
        t = q.get('streamType')
        if not t.isdigit() or int(t) > 3:
            return self.result(-1)
        with self.lock:
            for n in ('resolution', 'bitRate', 'frameRate', 'GOP', 'isVBR'):
                if q.has(n):
                    self.state[n + t] = q.get(n)
        return self.result(0)

    def set_time(self, q, a):
        with self.lock:
            for n in ('timeSource', 'ntpServer', 'dateFormat', 'timeFormat', 'timeZone', 'isDst', 'dst'):
                if q.has(n):
                    self.state[n] = q.get(n)
            if q.has('year'):
                try:
                    t = time.mktime((int(q.get('year')), int(q.get('mon')), int(q.get('day')), int(q.get('hour')),
                                     int(q.get('minute')), int(q.get('sec')), 0, 0, -1))
                except ValueError:
                    return self.result(-1)
                self.now_offset = int(t - time.time())
        return self.result(0)

    def get_time(self, q, a):
        with self.lock:
            t = time.localtime(time.time() + self.now_offset)
            inner = ''.join('    <%s>%s</%s>\n' % (n, self.state[n], n) for n in (
                'timeSource', 'ntpServer', 'dateFormat', 'timeFormat', 'timeZone', 'isDst', 'dst'))
        for n, v in (('year', t.tm_year), ('mon', t.tm_mon), ('day', t.tm_mday), ('hour', t.tm_hour),
                     ('minute', t.tm_min), ('sec', t.tm_sec)):
            inner += '    <%s>%d</%s>\n' % (n, v, n)
        return self.result(0, inner)

    def user_list(self, q, a):
        with self.lock:
            inner = '    <usrCnt>%d</usrCnt>\n' % len(self.users)
            for i, (name, _pw, pri) in enumerate(self.users):
                inner += '    <usr%d>%s+%d</usr%d>\n' % (i + 1, name, pri, i + 1)
        return self.result(0, inner)

    def get_password(self, q, a):
        with self.lock:
            for name, pw, _pri in self.users:
                if name == q.get('usrName'):
                    return self.result(0, '    <password>%s</password>\n' % pw)
        return self.result(-1)

    def add_account(self, q, a):
        name, pri = q.get('usrName'), q.get('privilege', '0')
        if not name or not pri.isdigit():
            return self.result(-1)
        with self.lock:
            if any(u[0] == name for u in self.users):
                return self.result(-1)
            self.users.append([name, q.get('usrPwd'), int(pri)])
            self.sync_accounts()
        return self.result(0)

    def del_account(self, q, a):
        with self.lock:
            before = len(self.users)
            self.users = [u for u in self.users if u[0] != q.get('usrName')]
            self.sync_accounts()
            return self.result(0 if len(self.users) < before else -1)

    def change_account(self, q, a):
        with self.lock:
            for u in self.users:
                if u[0] == q.get('usrName'):
                    if u[1] != q.get('oldPwd'):
                        return self.result(-1)
                    u[0], u[1] = q.get('newUsrName'), q.get('newPwd')
                    self.sync_accounts()
                    return self.result(0)
        return self.result(-1)

    def handle(self, method, path, query, account):
        from sim_base import Route as R
        if path == '/':
            return self.front, R(NONE, None, False)
        if path != '/cgi-bin/CGIProxy.fcgi':
            return self.not_found(), None
        cmd = query.get('cmd')
        if account is None:
            return self.result(-2), R(NONE, None, False)
        if cmd == 'GetMJStream':
            route = R(VISITOR, None, False)
            if account.level < VISITOR:
                return self.result(-2), route
            if self.args.no_mjpeg:
                return self.result(-1), route
            return self.stream_reply(), route
        if cmd == 'snapPicture2':
            return (self.snapshot_reply() if account and account.level >= VISITOR else self.result(-2)), \
                R(VISITOR, None, False)
        entry = self.commands.get(cmd)
        if entry is None:
            return self.result(-1), R(NONE, None, False)
        level, handler = entry
        route = R(level, handler, True)
        if account is None or account.level < level:
            return self.result(-2), route
        return handler(query, account), route

    def strip_keys(self, body):
        return '<CGI_Result>\n    <result>0</result>\n</CGI_Result>\n'

    def abc_values(self, body):
        import re
        return re.sub(r'<(\w+)>-?\d+</\1>', lambda m: '<%s>abc</%s>' % (m.group(1), m.group(1))
                      if m.group(1) != 'result' else m.group(0), body)

    def huge_value(self, body):
        i = body.find('</result>')
        j = body.find('>', body.find('<', i + 9)) if i >= 0 else -1
        if j < 0:
            return body
        k = body.find('</', j)
        return body[:j + 1] + 'A' * (10 * 1024 * 1024) + body[k:]

    def oversize(self, body):
        return body.replace('</CGI_Result>', '<pad>' + 'x' * (1536 * 1024) + '</pad>\n</CGI_Result>')
