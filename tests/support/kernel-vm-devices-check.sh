#!/bin/sh
# Runs inside the kernel test machine: the devices the web-camera and audio-device tests need
# are there, and the loopback card carries what is played into what is captured.
set -u
fail=0
[ -e /dev/video0 ] || { echo "no V4L2 device /dev/video0 (vivid)"; fail=1; }
grep -q Loopback /proc/asound/cards || { echo "no ALSA Loopback card (snd-aloop)"; fail=1; }
v4l2-ctl -d /dev/video0 --list-formats | grep -q YUYV || { echo "vivid lists no YUYV capture format"; fail=1; }
[ "${ORBUSTA_TEST_VM:-}" = 1 ] || { echo "ORBUSTA_TEST_VM is not set in the guest"; fail=1; }
[ $fail -eq 0 ] && echo "kernel test devices present"
exit $fail
