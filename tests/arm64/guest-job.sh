#!/usr/bin/env bash
# Runs inside the arm64 guest (run-guest.sh's unit): the tree is at /mnt/tree, read
# only, and is copied to the path it has on the host, as builds keep absolute paths;
# each step's log and status go to /mnt/results.
set -uo pipefail
out=/mnt/results
# shellcheck source=/dev/null
source "$out/job.env"
export HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
echo "boot: $(cut -d' ' -f1 /proc/uptime) s to the job" >"$out/times"
: >"$out/status"
step() {
    local name=$1 t=$SECONDS
    shift
    "$@" >"$out/$name.log" 2>&1
    local rc=$?
    echo "$name $rc" >>"$out/status"
    echo "$name: $((SECONDS - t)) s" >>"$out/times"
    return $rc
}

mkdir -p "$SRC"
excludes=(--exclude=./.git --exclude='./build*')
[[ $MODE == ci ]] && excludes=(--exclude=./.git --exclude=./build --exclude='./build-[!a]*')
tar -C /mnt/tree -c "${excludes[@]}" . | tar -x -C "$SRC"
cd "$SRC" || exit 1

# Timing bounds of the tests scale by how much slower this machine starts processes.
t0=$(date +%s%N); for _ in $(seq 200); do /bin/true; done; t1=$(date +%s%N)
guest_ms=$(((t1 - t0) / 1000000))
export PROCTEST_TIME_SCALE=$(( (guest_ms + HOST_MS - 1) / (HOST_MS > 0 ? HOST_MS : 1) ))
((PROCTEST_TIME_SCALE < 1)) && PROCTEST_TIME_SCALE=1
echo "time scale: $PROCTEST_TIME_SCALE ($guest_ms ms here, $HOST_MS ms on the host)" >>"$out/times"

jobs=$(nproc)
if [[ $MODE == full ]]; then
    # The README's workflow, its build first with every processor (the preset takes 4).
    step configure cmake --preset release
    step build cmake --build build -j"$jobs"
    step workflow cmake --workflow --preset release
    step package bash tests/check-package.sh build
    cp build/*.deb "$out/" 2>/dev/null
    bin=$SRC/build/bin
else
    step lifeline-tests ctest --test-dir build-arm64 -R '^(Lifeline|StdioView)' -LE slow -j"$jobs" \
        --timeout 600 --output-on-failure --no-tests=error
    bin=$SRC/build-arm64/bin
fi
# Into the guest's own disk: a write to the shared folder is slow enough to be a block.
step demonstrations bash tests/arm64/demonstrations.sh run "$bin" /var/tmp/demonstrations
cp -r /var/tmp/demonstrations "$out/arm64"
sync
