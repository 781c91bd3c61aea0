# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The runs into the pipe, each piece of output with its arrival time.

# Shows what comes out of a pipe, each piece with the time it arrived, in seconds
# since $1 (microseconds): line by line, or -n N characters at a time for text
# that never ends a line, or -j N lines joined to a row.
arrivals() {
    local t0=$1 join=1 piece row='' n=0 tenths now options=(-r)
    case ${2-} in
        -n) options+=(-n "$3") ;;
        -j) join=$3 ;;
    esac
    # Lines are kept, to be set beside the live run's.
    ((${#options[@]} == 1)) && : >"$tmp/piped" && : >"$tmp/piped-timed"
    # shellcheck disable=SC2162  # options holds -r
    while IFS= read "${options[@]}" piece || [[ $piece ]]; do
        now=$((${EPOCHREALTIME//[!0-9]/} - t0))
        if ((${#options[@]} == 1)); then
            printf '%s\n' "$piece" >>"$tmp/piped"
            printf '%d\t%s\n' "$now" "$piece" >>"$tmp/piped-timed"
        fi
        if ((n++ % join == 0)); then
            tenths=$((now / 100000))
            printf -v row '%s  pipe +%d.%ds |%s %s' "$c_pipe" $((tenths / 10)) $((tenths % 10)) "$c_off" "$piece"
        else
            row+="  $piece"
        fi
        if ((n % join == 0)); then
            printf '%s\n' "$row"
            row=
        fi
    done
    [[ $row ]] && printf '%s\n' "$row"
}

# pipe_heading [COMMAND-AS-TYPED]: the command that the user would type is shown
# with the pipe's reader, cat, standing for the tour's.
pipe_heading() {
    printf '\n%s-- The same into a pipe: what came out of it, and when.%s\n' "$c_pipe" "$c_off"
    if [[ ${1-} ]]; then
        prompt "$1 | cat"
    else
        note "again, its output into a pipe that the tour reads"
        ask
        predict_stop
    fi
}

# Starts the pipe's reader for the next program: begin_pipe SHOWN [arrivals options].
begin_pipe() {
    pipe_heading "$1"
    local t0=${EPOCHREALTIME//[!0-9]/}
    arrivals "$t0" "${@:2}" <"$fifo" &
    reader=$!
}

end_pipe() {
    wait "$reader"
}

# piped [-C DIR] [-t] [arrivals options] NAME: the program again, its output into
# the pipe; with -t traced by lifeline, whose picture follows where it can trace.
piped() {
    local opts=() shape=() line trace=''
    while [[ $1 == -[Cnjt] ]]; do
        case $1 in
            -C) opts+=(-C "$2"); shift ;;
            -t) trace=1 ;;
            *) shape=("$1" "$2"); shift ;;
        esac
        shift
    done
    if ((${#opts[@]})); then
        line="$(into_bin)$(typed_in_bin "$1")"
    else
        line=$(typed "$1")
    fi
    traced_opts=()
    [[ $trace ]] && traced "$1" "${opts[*]}"
    begin_pipe "$line" "${shape[@]}"
    start "${opts[@]}" "${traced_opts[@]}" -o "$fifo" "$1"
    finish "$pid"
    local status=$?
    end_pipe
    return "$status"
}

