#!/usr/bin/env bash
# Builds a Debian 12 arm64 system from Debian's packages into DIR: its root as
# DIR/root.img (ext4), its kernel and initrd as DIR/vmlinuz and DIR/initrd.img.
# Run as root on any Debian machine; an arm64 binfmt handler from qemu-user-static
# runs the packages' scripts, and is taken away again if this script put it there.
set -euo pipefail
dir=${1:?usage: make-root.sh DIR}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$dir/root
# What the suite needs to build, test and package itself (.ci/run's list).
packages=(cmake make g++ libgtest-dev pkg-config libseccomp-dev nlohmann-json3-dev binutils procps strace groff-base mandoc man-db dpkg-dev file lintian)

binfmt=/proc/sys/fs/binfmt_misc
mounted_binfmt= registered=
cleanup() {
    for m in "$root/proc" "$root/sys" "$root/dev/pts" "$root/dev"; do
        mountpoint -q "$m" 2>/dev/null && umount -l "$m"
    done
    [[ $registered ]] && echo -1 >"$binfmt/qemu-aarch64"
    [[ $mounted_binfmt ]] && umount "$binfmt"
    return 0
}
trap cleanup EXIT
if [[ ! -e $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_binfmt=1
fi
if [[ ! -e $binfmt/qemu-aarch64 ]]; then
    # The Debian package's own rule; F opens the interpreter now, so the chroot needs no copy of it.
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
    registered=1
fi

rm -rf "$root"
mkdir -p "$root"
start=$SECONDS
debootstrap --arch=arm64 --variant=minbase bookworm "$root" "$mirror"
echo "make-root: debootstrap took $((SECONDS - start)) s"

# The kernel's initrd holds only the modules that reach the root disk and the shared
# folders: the default one takes minutes to make under emulation.
mkdir -p "$root/etc/initramfs-tools/conf.d"
echo MODULES=list >"$root/etc/initramfs-tools/conf.d/process-lab"
mkdir -p "$root/usr/share/initramfs-tools/modules.d"
printf '%s\n' virtio_pci virtio_mmio virtio_blk virtio_console ext4 crc32c_generic 9p 9pnet_virtio \
    >"$root/usr/share/initramfs-tools/modules.d/process-lab"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
start=$SECONDS
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    linux-image-arm64 initramfs-tools systemd systemd-sysv udev kmod "${packages[@]}" </dev/null
echo "make-root: the kernel and the suite's packages took $((SECONDS - start)) s"
chroot "$root" apt-get clean
umount "$root/dev" "$root/proc"

cp -L "$root/vmlinuz" "$dir/vmlinuz"
cp -L "$root/initrd.img" "$dir/initrd.img"
