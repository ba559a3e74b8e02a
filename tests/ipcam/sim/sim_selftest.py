#!/usr/bin/env python3
"""Checks of the simulated cameras themselves, through the standard library's own HTTP
client (its Basic and Digest handlers): each camera serves each path from its level up and
refuses the levels below, the first of two equal query names counts, the misbehaviours give
the reply shapes the bad-reply tests rely on, and the report counts requests in progress."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'camera_sim.py')
PASSWORDS = {'admin': 'admin-pw', 'operator': 'oper-pw', 'visitor': 'visit-pw', 'present': 'pres-pw'}


class Sim:
    def __init__(self, kind, *extra):
        self.proc = subprocess.Popen([sys.executable, SIM, '--kind', kind, '--lifetime', '60', *extra],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == 'port', 'the camera printed no port'
        self.port = int(line[1])
        self.base = 'http://127.0.0.1:%d' % self.port

    def get(self, path, user=None, password=None, timeout=5):
        handlers = []
        if user:
            mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
            mgr.add_password(None, self.base, user, password if password is not None else PASSWORDS[user])
            handlers = [urllib.request.HTTPBasicAuthHandler(mgr), urllib.request.HTTPDigestAuthHandler(mgr)]
        try:
            with urllib.request.build_opener(*handlers).open(self.base + path, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def report(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=5) as s:
            s.sendall(b'REPORT\r\n\r\n')
        lines = []
        for _ in range(10000):
            line = self.proc.stdout.readline().strip()
            if line in ('end', ''):
                break
            lines.append(line)
        return lines

    def close(self):
        self.proc.kill()
        self.proc.wait(5)
        self.proc.stdout.close()


class Levels(unittest.TestCase):
    # kind, path, lowest level served (None: served to anyone), a text the served reply holds
    CASES = [
        ('foscam1', '/get_status.cgi?user=%s&pwd=%s', None, b'sys_ver='),
        ('foscam1', '/get_camera_params.cgi?user=%s&pwd=%s', 'visitor', b'brightness='),
        ('foscam1', '/camera_control.cgi?param=1&value=9&user=%s&pwd=%s', 'operator', b'ok'),
        ('foscam1', '/get_params.cgi?user=%s&pwd=%s', 'admin', b'user1_name=admin'),
        ('foscam2', '/cgi-bin/CGIProxy.fcgi?cmd=getDevInfo&usr=%s&pwd=%s', 'visitor', b'<devName>'),
        ('foscam2', '/cgi-bin/CGIProxy.fcgi?cmd=getPTZSpeed&usr=%s&pwd=%s', 'operator', b'<speed>'),
        ('foscam2', '/cgi-bin/CGIProxy.fcgi?cmd=getIOAlarmConfig&usr=%s&pwd=%s', 'admin', b'<alarmLevel>'),
        ('panasonic', '/nphPanTiltControl?Mode=Disp', 'present', b'<title>nphPanTiltControl</title>'),
        ('panasonic', '/Get?Func=Bright&Kind=0', 'visitor', b'Data:'),
        ('dlink', '/eng/admin/st_device.cgi', 'present', b'<product>DCS-930</product>'),
        ('dlink', '/image/jpeg.cgi', 'visitor', b'\xff\xd8'),
        ('dlink', '/eng/admin/adv_lan.cgi', 'operator', b'<cameraname>'),
        ('dlink', '/eng/admin/tools_admin.cgi', 'admin', b'<cameraname>'),
        ('axis', '/axis-cgi/view/param.cgi?action=list', 'present', b'root.Properties.'),
        ('axis', '/axis-cgi/pwdgrp.cgi?action=get', 'admin', b'admin="admin"'),
        ('mobotix', '/control/click.cgi?list', 'operator', b'moverel'),
        ('mobotix', '/cgi-bin/faststream.jpg', 'present', b'\xff\xd8'),
    ]
    ORDER = ['present', 'visitor', 'operator', 'admin']

    def test_each_path_serves_its_level_up_and_refuses_below(self):
        sims = {}
        try:
            for kind, path, lowest, text in self.CASES:
                if kind not in sims:
                    sims[kind] = Sim(kind)
                sim = sims[kind]
                for user in self.ORDER:
                    allowed = lowest is None or self.ORDER.index(user) >= self.ORDER.index(lowest)
                    query = '%s' in path
                    status, body = sim.get(path % (user, PASSWORDS[user]) if query else path,
                                           None if query else user)
                    served = status == 200 and text in body
                    self.assertEqual(served, allowed, '%s %s as %s: %d %r' % (kind, path, user, status, body[:80]))
                wrong = sim.get(path % ('admin', 'wrong') if '%s' in path else path, None if '%s' in path else 'admin',
                                'wrong')
                self.assertEqual(wrong[0] == 200 and text in wrong[1], lowest is None, '%s %s wrong password' % (kind, path))
        finally:
            for sim in sims.values():
                sim.close()

    def test_axis_levels_shape_the_parameter_list(self):
        sim = Sim('axis')
        try:
            lists = {u: sim.get('/axis-cgi/view/param.cgi?action=list', u)[1].lower() for u in self.ORDER}
            self.assertNotIn(b'image.', lists['present'])
            self.assertIn(b'image.', lists['visitor'])
            self.assertNotIn(b'root.ptz', lists['visitor'])
            self.assertIn(b'root.ptz', lists['operator'])
            self.assertIn(b'root.network.ipaddress', lists['admin'])
        finally:
            sim.close()


class Reports(unittest.TestCase):
    def test_first_of_two_equal_names_counts_and_is_reported(self):
        sim = Sim('foscam2')
        try:
            status, body = sim.get('/cgi-bin/CGIProxy.fcgi?cmd=setSMTPConfig&user=&pwd=&usr=admin&pwd=admin-pw')
            self.assertIn(b'<result>-2</result>', body)
            lines = sim.report()
            self.assertTrue(any('dup=pwd' in l and 'user=-' in l for l in lines), lines)
        finally:
            sim.close()

    def test_written_values_read_back(self):
        sim = Sim('foscam1')
        try:
            sim.get('/set_alias.cgi?alias=Yard%26Gate&user=admin&pwd=admin-pw')
            sim.get('/set_mail.cgi?svr=m.example&port=587&user=u&pwd=p&cam_user=admin&cam_pwd=admin-pw')
            body = sim.get('/get_params.cgi?user=admin&pwd=admin-pw')[1]
            for text in (b'alias=Yard&Gate\n', b'mail_svr=m.example\n', b'mail_port=587\n', b'mail_pwd=p\n'):
                self.assertIn(text, body)
        finally:
            sim.close()

    def test_inflight_counts_overlapping_requests(self):
        sim = Sim('plain', '--delay', '300')
        try:
            threads = [threading.Thread(target=sim.get, args=('/x%d' % i,)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(10)
            lines = sim.report()
            self.assertIn('max_inflight 4', lines)
        finally:
            sim.close()


class Misbehaviour(unittest.TestCase):
    PATH = '/get_params.cgi?user=admin&pwd=admin-pw'

    def shape(self, mode, kind='foscam1', path=PATH, user=None):
        sim = Sim(kind, '--bad', mode, '--stall', '2')
        try:
            return sim.get(path, user, timeout=10)
        finally:
            sim.close()

    def test_reply_shapes(self):
        status, body = self.shape('missing-keys')
        self.assertEqual((status, body.count(b'=')), (200, 1))
        status, body = self.shape('huge-value')
        self.assertGreater(len(body), 10 * 1024 * 1024)
        status, body = self.shape('abc')
        self.assertIn(b'port=abc\n', body)
        status, body = self.shape('login-page')
        self.assertTrue(body.startswith(b'<html>'))
        status, body = self.shape('oversize')
        self.assertGreater(len(body), 1024 * 1024)
        status, body = self.shape('random')
        self.assertEqual(len(body), 4096)
        status, body = self.shape('truncated', 'foscam2', '/cgi-bin/CGIProxy.fcgi?cmd=getDevInfo&usr=admin&pwd=admin-pw')
        self.assertNotIn(b'</CGI_Result>', body)

    def test_stall_sends_the_head_and_then_nothing(self):
        start = time.monotonic()
        with self.assertRaises(Exception):
            self.shape('stall')
        self.assertGreater(time.monotonic() - start, 1.5)


if __name__ == '__main__':
    unittest.main()
