#!/usr/bin/env bash
# Lints the manual pages: every program named has a page, the suite has its
# overview page, and every page (sections 1 and 7) is silent under mandoc's lint
# and groff's warnings (whichever are installed), groff's for a terminal in the C
# locale and in a UTF-8 one as well.
# Usage: lint-man.sh MAN-DIR [PROGRAM...]
set -u
dir=${1:?usage: lint-man.sh MAN-DIR [PROGRAM...]}
shift

failed=0
for name in "$@"; do
    if [[ ! -f $dir/$name.1 ]]; then
        echo "missing page: $dir/$name.1"
        failed=1
    fi
done
if [[ ! -f $dir/process-lab.7 ]]; then
    echo "missing page: $dir/process-lab.7"
    failed=1
fi

shopt -s nullglob
pages=("$dir"/*.1 "$dir"/*.7)
if ((${#pages[@]} == 0)); then
    echo "no pages in $dir"
    exit 1
fi

linters=0
if command -v mandoc >/dev/null; then
    linters=$((linters + 1))
    for page in "${pages[@]}"; do
        out=$(mandoc -Tlint -Wwarning "$page" 2>&1)
        if [[ -n $out ]]; then
            printf '%s\n' "$out"
            failed=1
        fi
    done
fi
if command -v groff >/dev/null; then
    linters=$((linters + 1))
    for page in "${pages[@]}"; do
        out=$(groff -ww -z -mandoc "$page" 2>&1)
        if [[ -n $out ]]; then
            printf '%s: %s\n' "$page" "$out"
            failed=1
        fi
        # As man formats it for a terminal: in the C locale (plain ASCII, where a
        # character without a fallback vanishes) and in a UTF-8 one.
        for device in ascii utf8; do
            out=$(LC_ALL=C groff -ww -z -mandoc -mtty-char -T"$device" "$page" 2>&1)
            if [[ -n $out ]]; then
                printf '%s (%s): %s\n' "$page" "$device" "$out"
                failed=1
            fi
        done
    done
fi
if ((linters == 0)); then
    echo "neither mandoc nor groff is installed: nothing to lint with"
    exit 77
fi

if ((failed == 0)); then
    echo "${#pages[@]} pages clean"
fi
exit "$failed"
