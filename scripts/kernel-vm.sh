#!/usr/bin/env bash
# Runs a shell job as root inside a small virtual machine that boots this machine's Debian kernel
# over its own root filesystem, so that tests can load kernel test drivers (vivid for V4L2 capture,
# snd-aloop for an ALSA loopback card) that cannot be loaded on the host.
#
#   scripts/kernel-vm.sh JOB.sh OUTDIR
#
# The guest sees the host's whole tree read-only through 9p, under a tmpfs overlay that makes it
# writable (writes are thrown away). OUTDIR is shared read-write and is the job's working folder;
# the job's output lands in OUTDIR/job.log, QEMU's console in OUTDIR/console.log. The exit code is
# the job's, 125 when the guest did not finish, 126 when the machine cannot start a guest at all.
# QEMU runs with its software CPU (nested KVM hangs at boot on our build machines), so jobs should
# be short. Needs the Debian packages qemu-system-x86, linux-image-amd64 and busybox-static.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 JOB.sh OUTDIR" >&2
  exit 2
fi
job=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")

fail_setup() {
  echo "kernel-vm: cannot start the test machine: $*" >&2
  echo "kernel-vm: install the Debian packages qemu-system-x86 linux-image-amd64 busybox-static (scripts/setup.sh does)" >&2
  exit 126
}

command -v qemu-system-x86_64 >/dev/null || fail_setup "qemu-system-x86_64 is not installed"
[ -x /bin/busybox ] || fail_setup "/bin/busybox is not installed"
kver=${KERNEL_VM_KERNEL:-$(ls /lib/modules 2>/dev/null | sort -V | tail -n 1)}
[ -n "$kver" ] || fail_setup "no kernel modules under /lib/modules"
kernel=/boot/vmlinuz-$kver
[ -r "$kernel" ] || fail_setup "no readable kernel image $kernel"
moddir=/lib/modules/$kver/kernel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/ir/{bin,mods,proc,sys,dev,newroot,lower,upper}
cp /bin/busybox "$work/ir/bin/"

# Modules the initramfs needs to reach the host's root: virtio transport, 9p and overlayfs, in
# dependency order (busybox insmod does not resolve dependencies).
boot_modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p overlay"
for m in $boot_modules; do
  f=$(find "$moddir" -name "$m.ko" -print -quit)
  # Built into the kernel when no module file exists; insmod of a missing file is skipped below.
  if [ -n "$f" ]; then cp "$f" "$work/ir/mods/"; fi
done

cp "$job" "$out/job.sh"
rm -f "$out/job.rc" "$out/job.log"

cat > "$work/ir/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $boot_modules; do [ -f /mods/\$m.ko ] && insmod /mods/\$m.ko; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /lower || { echo "kernel-vm: 9p mount failed"; poweroff -f; }
mount -t tmpfs upper /upper; mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w,index=off,metacopy=off root /newroot || { echo "kernel-vm: overlay mount failed"; poweroff -f; }
mount --move /proc /newroot/proc; mount --move /sys /newroot/sys; mount --move /dev /newroot/dev
exec switch_root /newroot /bin/sh -c 'mount -t tmpfs run /run; mkdir -p /run/out; mount -t 9p -o trans=virtio,version=9p2000.L out /run/out; cd /run/out; sh ./job.sh > job.log 2>&1; echo \$? > job.rc; sync; echo o > /proc/sysrq-trigger; sleep 10'
INIT
chmod +x "$work/ir/init"
(cd "$work/ir" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.gz")

timeout "${KERNEL_VM_TIMEOUT:-900}" qemu-system-x86_64 -m "${KERNEL_VM_MEMORY:-2048}" -smp "${KERNEL_VM_CPUS:-4}" \
  -nographic -no-reboot -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=1" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=out,security_model=none \
  -nic none < /dev/null > "$out/console.log" 2>&1 || true

if [ ! -f "$out/job.rc" ]; then
  echo "kernel-vm: the guest did not finish its job; console output:" >&2
  tail -n 30 "$out/console.log" >&2 || true
  exit 125
fi
exit "$(cat "$out/job.rc")"
