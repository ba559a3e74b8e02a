#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Orbusta need.
# Does nothing when every package is already installed. Run as root (or with sudo).
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git python3
  # Clang: the fuzz preset (libFuzzer and its sanitizer runtimes) and the lock-checking build
  clang clang-14 libclang-rt-14-dev
  # the formatting check (scripts/check-format.sh; clang-format 14 on Debian 12)
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the runtime links
  libpng-dev libfreetype-dev fonts-dejavu-core zlib1g-dev libturbojpeg0-dev libasound2-dev
  # libraries the runtime loads when present (the FFmpeg headers type the run-time bindings)
  libjpeg62-turbo libjpeg62-turbo-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavdevice-dev
  # GStreamer 1.x: headers for the bindings, the decoders of its pipelines, gst-launch-1.0
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-tools
  # V4L2 headers of the capture layer; the YUV benchmark's comparison library
  linux-libc-dev libyuv-dev
  # outside readers the tests check our files with
  imagemagick libjpeg-turbo-progs ffmpeg sox
  # real servers the network tests talk to on 127.0.0.1
  nginx-light libnginx-mod-rtmp tinyproxy curl apache2 python3-gi gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  # the kernel test machine (scripts/kernel-vm.sh) with its V4L2 and ALSA test drivers
  qemu-system-x86 linux-image-amd64 busybox-static v4l-utils alsa-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
