# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The tour itself: its clean-up, the programs found or built, and the demonstrations in turn.

# Ends every session started and every background job still running: the
# latter covers a program started but not yet noted, or without its session yet,
# and the tour's own pipe readers and naps.
cleanup() {
    local s line
    if ((capturing)); then
        exec >&7 7>&-
        capturing=0
    fi
    # The relay's holder is not the tour's child: by number, while it is still sleep.
    [[ $holder && $(cat "/proc/$holder/comm" 2>/dev/null) == sleep ]] && kill -KILL "$holder" 2>/dev/null
    for s in "${sessions[@]}"; do
        kill -KILL -- "-$s" 2>/dev/null
    done
    # By job number: a list of process IDs would be a copy that the shell may have collected
    # some of since, and their numbers may be other processes' by now.
    while IFS= read -r line; do
        [[ $line =~ ^\[([0-9]+)\] ]] && kill -KILL "%${BASH_REMATCH[1]}" 2>/dev/null
    done < <(jobs -r)
    sessions=()
    [[ ${tmp-} ]] && rm -rf -- "$tmp"
    leave_region
    [[ $keys_saved ]] && stty "$keys_saved" 2>/dev/null
}

interrupted() {
    exec 3>&2 2>/dev/null  # not the shell's notices of the jobs it kills
    cleanup
    trap - "$1" EXIT
    # A reader that went away (tour | head) is no interruption to report.
    [[ $1 == PIPE ]] || printf '\n%s: interrupted; every program it started has been ended\n' "$me" >&3
    kill -s "$1" $$
}

# A lesson piped into a reader that goes away (tour | head) ends quietly: the
# shell's own complaint of each write that fails is left out.
if [[ -p /dev/stdout ]]; then
    exec 2> >(exec sed -u '/: write error: Broken pipe$/d' >&2)
fi

tour_main() {
    trap cleanup EXIT
    local sig
    for sig in INT TERM HUP PIPE; do
        # shellcheck disable=SC2064  # the name of this signal, now
        trap "interrupted $sig" "$sig"
    done

    for tool in ps setsid; do
        if ! command -v "$tool" >/dev/null; then
            echo "$me: the tour needs $tool (Debian packages procps, util-linux)" >&2
            exit 1
        fi
    done

    if [[ ! $bin && $installed ]]; then
        bin=$(cd -- "$root/../libexec/process-lab" && pwd) || exit 1
    elif [[ ! $bin ]]; then
        bin=$root/build/bin
        build_if_needed
    fi

    tmp=$(mktemp -d "${TMPDIR:-/tmp}/tour.XXXXXX") || exit 1
    fifo=$tmp/pipe
    mkfifo "$fifo" || exit 1

    if [[ $slides ]]; then
        write_slides
        return
    fi

    say <<EOF
${c_head}A tour of the suite: each program runs live in this terminal; where its output
tells another story when it goes into a pipe, it runs a second time that way.
Ctrl-C ends the tour at any point.${c_off}
EOF
    if [[ ! -t 1 ]]; then
        echo
        echo "Note: the tour's own output is not a terminal, so the live runs below write into"
        echo "a pipe or file too, and show their redirected behaviour. Run it in a terminal to"
        echo "see the difference."
    fi

    failed=()
    stop  # before the first demonstration
    for i in "${!names[@]}"; do
        name=${names[i]} current=${names[i]}
        open_demo $((i + 1)) "$name"
        trouble=0 last=''
        rm -f -- "$tmp/live-kept" "$tmp/own-kept" "$tmp/timing-kept"
        stage "demo_${name//-/_}"
        if declare -F "demo_${name//-/_}_piped" >/dev/null; then
            stop
            stage "demo_${name//-/_}_piped"
        fi
        # before the next demonstration, or the end
        if ((i + 1 < ${#names[@]})); then stop; else stop final; fi
        ((trouble)) && failed+=("$name")
    done
    leave_region

    echo
    if ((${#failed[@]} == 1)); then
        echo "$me: 1 demonstration did not run as it should: ${failed[*]}" >&2
        exit 1
    elif ((${#failed[@]})); then
        echo "$me: $(demonstrations ${#failed[@]}) did not run as they should: ${failed[*]}" >&2
        exit 1
    fi
    echo "${c_head}The tour is over: $(demonstrations ${#names[@]}) ran.${c_off}"
}
