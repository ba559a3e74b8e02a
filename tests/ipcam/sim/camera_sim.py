#!/usr/bin/env python3
"""A simulated IP camera for the vendor-interface and detection tests, on a loopback
address (standard library only). --kind picks the camera:
  foscam1    first-generation Foscam (CGI scripts, name=value replies, login in the query)
  foscam2    CGI-proxy Foscam (CGIProxy.fcgi?cmd=..., <CGI_Result> XML, login in the query)
  panasonic  Panasonic (name:value replies, Basic)
  dlink      D-Link (st_device.cgi or getparam.cgi by --dlink-style, Basic)
  axis       Axis (root.* parameter tree, users in groups, Digest MD5 qop=auth)
  mobotix    Mobotix (click.cgi moves, faststream.jpg, Digest MD5 qop=auth)
  plain      a web server without camera paths (answers HEAD /, refuses the rest)
  silent     a listener that accepts and never answers
Accounts: admin/admin-pw, operator/oper-pw, visitor/visit-pw, present/pres-pw (or --users);
each path serves accounts from its own level up and refuses the others. The report lines
and the misbehaviours (--bad, --bad-path, --bad-count) are described in sim_base.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from foscam import FoscamVer1, FoscamVer1_2  # noqa: E402
from sim_base import arguments, run  # noqa: E402
from vendors import Axis, DLink, Mobotix, Panasonic, Plain, silent  # noqa: E402

KINDS = {'foscam1': FoscamVer1, 'foscam2': FoscamVer1_2, 'panasonic': Panasonic, 'dlink': DLink,
         'axis': Axis, 'mobotix': Mobotix, 'plain': Plain, 'silent': None}

if __name__ == '__main__':
    if '--kind' in sys.argv and sys.argv[sys.argv.index('--kind') + 1:][:1] == ['silent']:
        silent(arguments(KINDS))
    run(KINDS)
