#!/bin/bash
# One case of the page's browser tests: run.sh CASE BIN_DIR ARTEFACT_DIR.
# Skips (77) with the reason when Node.js is missing; page_test.js does the same for the browser.
if ! command -v node >/dev/null; then
    echo "skipped: no node on PATH (Debian: apt-get install nodejs)"
    exit 77
fi
# Programs built with the sanitizers: their leak check cannot run under a tracer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
exec node "$(dirname "$0")/page_test.js" "$@"
