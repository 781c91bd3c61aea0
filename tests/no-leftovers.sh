#!/usr/bin/env bash
# Fails when any process still runs a program of the build: run after every test.
# Usage: no-leftovers.sh BIN-DIR
set -u
bin=$(cd "${1:?usage: no-leftovers.sh BIN-DIR}" && pwd -P)
left=0
for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case $target in
    "$bin"/*)
        pid=${exe#/proc/}
        pid=${pid%/exe}
        echo "left behind: pid $pid running $target (parent $(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null))"
        left=$((left + 1))
        ;;
    esac
done
((left == 0)) && echo "no process of the suite is left"
((left == 0))
