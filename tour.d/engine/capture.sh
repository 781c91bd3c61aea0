# shellcheck shell=bash disable=SC2034,SC2154,SC2016  # a part of the tour: its globals are shared with the others
# The live runs, recorded.

# On a terminal a live run goes to a terminal of the tour's own, which script(1)
# relays to this one and into a file: the programs still write to a terminal,
# and the tour has what they showed, to show it again whole when it was longer
# than the screen, and to set it beside the run into the pipe. The tour's own
# lines go the same way, so that the order holds, and into a list of their own.
relay=0
if [[ -t 1 ]] && command -v script >/dev/null; then
    relay=1
fi
capturing=0 relay_job='' holder=''

capture_begin() {
    ((relay)) || return 0
    rm -f -- "$tmp/live" "$tmp/timing" "$tmp/own" "$tmp/holder"
    : >"$tmp/own"
    TOUR_HOLDER=$tmp/holder SHELL=$BASH script -qf -c \
        'printf "%s %s\n" $$ "$(tty)" >"$TOUR_HOLDER.new" && mv -- "$TOUR_HOLDER.new" "$TOUR_HOLDER"; exec sleep 100000' \
        -T "$tmp/timing" "$tmp/live" </dev/null 2>/dev/null &
    relay_job=$!
    local tty
    if ! await written_or_gone "$tmp/holder" "$relay_job" || ! read -r holder tty <"$tmp/holder" || [[ ! -c $tty ]]; then
        kill -KILL "$relay_job" 2>/dev/null
        wait "$relay_job" 2>/dev/null
        relay=0 relay_job='' holder=''
        return 0
    fi
    # Line ends pass as written: this terminal makes its own of them.
    stty -onlcr <"$tty" 2>/dev/null
    ((rows && cols)) && stty rows "$rows" cols "$cols" <"$tty" 2>/dev/null
    exec 7>&1 >"$tty"
    capturing=1
}

# Back to the terminal, once the relay has written all it was given.
capture_end() {
    ((capturing)) || return 0
    exec >&7 7>&-
    capturing=0
    [[ $(cat "/proc/$holder/comm" 2>/dev/null) == sleep ]] && kill "$holder" 2>/dev/null
    wait "$relay_job" 2>/dev/null
    relay_job='' holder=''
}

# relayed [FILE]: a live run from the relay's file, without the lines the relay
# adds before and after it, and without carriage returns.
relayed() {
    local file=${1-$tmp/live}
    [[ -s $file ]] || return 1
    # A stop's line, erased on the screen once answered, is erased here too.
    sed '1{/^Script started/d}; s/.*\r\x1b\[K//; s/\r//g' "$file" | sed '/^Script done/d' | sed '${/^$/d}'
}

# shown_run [FILE]: a live run as the terminal showed it: without screen codes.
shown_run() {
    relayed "$@" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
}

# programs_lines LIVE OWN: the lines of a live run that its programs wrote,
# without the tour's own.
programs_lines() {
    local own mine=0 line
    mapfile -t own <"$2"
    while IFS= read -r line; do
        if ((mine < ${#own[@]})) && [[ $line == "${own[mine]}" ]]; then
            mine=$((mine + 1))
        else
            printf '%s\n' "$line"
        fi
    done < <(shown_run "$1")
}

# Lines from standard input shown as the tour's own.
own_lines() {
    local line
    while IFS= read -r line; do
        printf '%s\n' "$line"
        own "$line"
    done
}

# A line of the tour's own in a live run, to be told apart from the programs'.
own() {
    ((capturing)) || return 0
    local line
    while IFS= read -r line; do
        printf '%s\n' "$line" | sed 's/\x1b\[[0-9;]*m//g' >>"$tmp/own"
    done <<<"$1"
}

# With --step on a terminal: a live run longer than the region held is shown again,
# whole and paged, so that nothing of it scrolled away unseen.
replay_if_long() {
    ((region)) || return 0
    local used=0 line
    while IFS= read -r line; do
        used=$((used + $(rows_of "$line")))
    done < <(shown_run)
    ((used + 1 > rows - header)) || return 0
    {
        printf '%s-- That run again, whole: it was longer than the screen below the text.%s\n' "$c_pipe" "$c_off"
        relayed
    } >"$tmp/replay"
    key "Enter: that run again from its start, q: quit"
    paged "$tmp/replay" 0 tables
}

