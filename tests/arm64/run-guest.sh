#!/usr/bin/env bash
# Builds and tests the suite on arm64: a Debian 12 arm64 system made from Debian's
# packages (make-root.sh), booted in qemu's full-system emulator with the tree and the
# results shared with it, which runs the job in guest-job.sh and powers off.
#   run-guest.sh        in the guest, the README's `cmake --workflow --preset release`,
#                       the Debian package (cpack, tests/check-package.sh), and the
#                       demonstrations traced by lifeline (demonstrations.sh), held to
#                       the same traced on this machine
#   run-guest.sh --ci   the suite cross-built here (cross.cmake), and in the guest
#                       lifeline's tests and the demonstrations: what fits CI's time
# Options: --work DIR (default /var/tmp/process-lab-arm64), --cpus N, --memory MiB,
# --keep-root (use the system made by an earlier run in DIR), --job SCRIPT (run SCRIPT
# in the guest instead, as guest-job.sh is run: to look into a failure). Run as root; needs
# debootstrap, qemu-user-static, qemu-system-arm and e2fsprogs (and for --ci
# g++-aarch64-linux-gnu). Exits 0 when every step passed.
set -euo pipefail
export LC_ALL=C
src=$(cd "$(dirname "$0")/../.." && pwd)
here=$src/tests/arm64
work=/var/tmp/process-lab-arm64 mode=full keep='' cpus='' memory=4096 job=$here/guest-job.sh
while (($#)); do
    case $1 in
        --ci) mode=ci ;;
        --work) work=$2; shift ;;
        --cpus) cpus=$2; shift ;;
        --memory) memory=$2; shift ;;
        --keep-root) keep=1 ;;
        --job) job=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        *) echo "usage: run-guest.sh [--ci] [--work DIR] [--cpus N] [--memory MiB] [--keep-root] [--job SCRIPT]" >&2; exit 2 ;;
    esac
    shift
done
((EUID == 0)) || { echo "run-guest.sh: run as root (debootstrap and the binfmt handler need it)" >&2; exit 2; }
# The guest's processors: as many as this process may use, at most 8.
[[ $cpus ]] || cpus=$(( $(nproc) > 8 ? 8 : $(nproc) ))
mkdir -p "$work"
work=$(cd "$work" && pwd)
started=$SECONDS
say() { echo "run-guest: $*"; }

if [[ ! $keep || ! -s $work/vmlinuz ]]; then
    say "making the Debian 12 arm64 system"
    t=$SECONDS
    bash "$here/make-root.sh" "$work" >"$work/make-root.log" 2>&1 || { tail -30 "$work/make-root.log"; exit 1; }
    grep '^make-root:' "$work/make-root.log" | sed 's/^/run-guest: /'
    say "the system took $((SECONDS - t)) s"
fi
root=$work/root
results=$work/results
rm -rf "$results"
mkdir -p "$results"

# This machine's pictures of the demonstrations, which the guest's must match.
host_bin=$src/build/bin
if [[ ! -x $host_bin/lifeline ]]; then
    say "building this machine's lifeline for the comparison"
    (cd "$src" && cmake --preset release >/dev/null && cmake --build --preset release) >"$work/host-build.log" 2>&1 ||
        { tail -30 "$work/host-build.log"; exit 1; }
fi
bash "$here/demonstrations.sh" run "$host_bin" "$results/host" >/dev/null || true

if [[ $mode == ci ]]; then
    say "cross-building the suite for aarch64 into build-arm64"
    t=$SECONDS
    rm -rf "$src/build-arm64"
    { cmake -S "$src" -B "$src/build-arm64" -DCMAKE_TOOLCHAIN_FILE="$here/cross.cmake" -DARM64_ROOT="$root" \
        -DCMAKE_BUILD_TYPE=Release && cmake --build "$src/build-arm64" -j"$(nproc)"; } >"$work/cross-build.log" 2>&1 ||
        { tail -30 "$work/cross-build.log"; exit 1; }
    say "the cross-build took $((SECONDS - t)) s"
fi

# How much slower the guest is: the same start of short processes timed on both.
measure() { local t0 t1; t0=$(date +%s%N); for _ in $(seq 200); do /bin/true; done; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
cat >"$results/job.env" <<ENV
SRC=$src
MODE=$mode
HOST_MS=$(measure)
ENV
cp "$job" "$results/guest-job.sh"

# The job runs as the system's one unit, which powers the machine off when it ends.
mkdir -p "$root/etc/systemd/system"
cat >"$root/etc/systemd/system/process-lab-job.service" <<'UNIT'
[Unit]
Description=process-lab's build and tests
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
StandardOutput=journal+console
StandardError=journal+console
ExecStartPre=/bin/mkdir -p /mnt/results /mnt/tree
ExecStartPre=/bin/mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results /mnt/results
ExecStartPre=/bin/mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,ro tree /mnt/tree
ExecStart=/bin/bash /mnt/results/guest-job.sh
TimeoutStartSec=infinity
UNIT
echo process-lab-arm64 >"$root/etc/hostname"
size=$(( $(du -sm "$root" | cut -f1) + 6144 ))
rm -f "$work/root.img"
mkfs.ext4 -q -F -L root -d "$root" "$work/root.img" "${size}M"

say "booting the guest: $cpus processors, $memory MiB"
t=$SECONDS
# thread=multi: one host thread a processor; pauth-impdef: a cheaper pointer authentication.
status=0
timeout "${GUEST_TIMEOUT:-5400}" qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on -accel tcg,thread=multi \
    -smp "$cpus" -m "$memory" -nographic -no-reboot -nic none \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "root=/dev/vda rw console=ttyAMA0 quiet systemd.unit=process-lab-job.service" \
    -drive file="$work/root.img",format=raw,if=virtio \
    -virtfs local,path="$src",mount_tag=tree,security_model=none,readonly=on \
    -virtfs local,path="$results",mount_tag=results,security_model=none \
    </dev/null >"$work/console.log" 2>&1 || status=$?
say "the guest ran $((SECONDS - t)) s (qemu's status $status)"
[[ -f $results/times ]] && sed 's/^/run-guest: guest: /' "$results/times"
if [[ ! -f $results/status ]]; then
    say "the guest's job did not finish; its console:"
    tail -40 "$work/console.log"
    exit 1
fi

failed=0
while read -r step rc; do
    if [[ $rc == 0 ]]; then
        say "passed: $step"
    else
        say "FAILED: $step (status $rc; see $results/$step.log)"
        [[ -f $results/$step.log ]] && tail -40 "$results/$step.log"
        failed=1
    fi
done <"$results/status"
# --stdio on arm64: the buffer view's events of hello-split.
if grep -q '"event":"buffer"' "$results/arm64/hello-split.jsonl" 2>/dev/null; then
    say "passed: --stdio shows the buffers on arm64 (watchpoints and all)"
else
    say "FAILED: --stdio showed no buffer on arm64"
    failed=1
fi
if bash "$here/demonstrations.sh" compare "$results/host" "$results/arm64" | sed 's/^/run-guest: /'; then
    say "passed: the demonstrations traced on arm64 are as on $(uname -m)"
else
    say "FAILED: the demonstrations traced on arm64 differ from $(uname -m)'s"
    failed=1
fi
say "all took $((SECONDS - started)) s"
exit $failed
