#!/usr/bin/env bash
# Runs the whole test suite RUNS times in a row on two cores while another
# process keeps one of them busy; stops at the first failing run.
# Usage: soak.sh [RUNS] [BUILD-DIR]
set -u
runs=${1:-20}
build=${2:-build}
cores=0,1
taskset -c 0 sh -c 'while :; do :; done' &
busy=$!
trap 'kill $busy 2>/dev/null' EXIT
start=$SECONDS
for ((i = 1; i <= runs; i++)); do
    t=$SECONDS
    if ! taskset -c "$cores" ctest --test-dir "$build" -j24 --output-on-failure >"/tmp/soak.$$.log" 2>&1; then
        cat "/tmp/soak.$$.log"
        echo "soak: run $i of $runs failed"
        rm -f "/tmp/soak.$$.log"
        exit 1
    fi
    echo "soak: run $i of $runs passed in $((SECONDS - t)) s: $(grep -E 'tests passed' "/tmp/soak.$$.log")"
done
rm -f "/tmp/soak.$$.log"
echo "soak: $runs runs passed in $((SECONDS - start)) s on cores $cores with core 0 kept busy"
