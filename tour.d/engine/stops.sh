# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The stops of --step, the stages of a demonstration, and the pager.

again=0    # set while a stage runs again
last=''    # the stage shown last, which r runs again
pressed='' # the key read last

quit() {
    leave_region
    printf '\n%sThe tour stops here, as asked.%s\n' "$c_head" "$c_off"
    exit 0
}

# key PROMPT: one key from the terminal into $pressed (empty for Enter), after
# any pressed while a program ran, which answer no question. q and the end of
# input end the tour.
key() {
    while IFS= read -rsn1 -t 0.01 pressed; do :; done
    printf '%s%s%s' "$c_tour" "$1" "$c_off"
    IFS= read -rsn1 pressed || pressed=q
    if ((screen)); then printf '\r\e[K'; else echo; own "$1"; fi
    [[ $pressed == [qQ] ]] && quit
}

# With --step: waits for Enter, running the last stage again on a cleared region
# for each r. FINAL names the stop after the last stage of the tour.
stop() {
    ((step)) || return 0
    local next='next'
    [[ ${1-} == final ]] && next='end the tour'
    [[ $last ]] || next='begin'
    for (( ; ; )); do
        if [[ $last ]]; then
            key "Enter: $next, q: quit, r: run again"
        else
            key "Enter: $next, q: quit"
        fi
        if [[ -z $pressed ]]; then
            return 0
        elif [[ $pressed == [rR] && $last ]]; then
            clear_region
            stage "$last" again
        fi
    done
}

# stage FUNCTION [again]: one run of a demonstration. A live run ends with itself
# again where the screen could not hold it, a run into the pipe with the two set
# side by side.
stage() {
    again=0
    [[ ${2-} ]] && again=1
    rm -f -- "$tmp/live" "$tmp/piped" "$tmp/piped-timed"
    explained=''
    if [[ $1 == *_piped ]]; then
        ((again)) || question=${texts[$current:predict-pipe]-}
    else
        about <<<"${texts[$current:about]-}"
        ((again)) || question=${texts[$current:predict]-}
    fi
    "$1"
    capture_end
    question='' asked=''
    if [[ $1 == *_piped ]]; then
        compare
        ((again)) || [[ $explained ]] || explain
        picture_last
    else
        replay_if_long
        [[ -s $tmp/live ]] && cp -- "$tmp/live" "$tmp/live-kept" && cp -- "$tmp/own" "$tmp/own-kept" &&
            cp -- "$tmp/timing" "$tmp/timing-kept" 2>/dev/null
        ((again)) || declare -F "${1}_piped" >/dev/null || explain
    fi
    again=0
    last=$1
    sessions=()  # all ended: the next cleanup must not hit reused IDs
}

# paged FILE [HEAD [TABLES]]: a file's lines; with --step on a terminal, a
# region's worth at a time on an emptied region, forwards or back, its first HEAD
# lines atop every page. The pages are filled evenly, so that none holds a line
# or two alone; with TABLES a table (rows indented three blanks, as the tour
# shows ps) is not cut from its heading. The last page returns at once: the stop
# after it follows.
paged() {
    local lines head=${2:-0} tables=${3-} page=0 pages height=$((rows - header - 1)) n starts=() s e per
    mapfile -t lines <"$1"
    n=${#lines[@]}
    if ((!region)) || ((n <= height)); then
        clear_region
        printf '%s\n' "${lines[@]}"
        return
    fi
    ((head < height - 2)) || head=0
    local room=$((height - head)) body=$((n - head))
    pages=$(((body + room - 1) / room))
    per=$(((body + pages - 1) / pages))
    for ((s = head; s < n; s = e)); do
        starts+=("$s")
        e=$((s + per))
        ((e >= n)) && break
        [[ $tables ]] || continue
        while ((e > s + 1)) && [[ ${lines[e]} == '   '* ]]; do e=$((e - 1)); done
    done
    pages=${#starts[@]}
    for (( ; ; )); do
        clear_region
        ((head)) && printf '%s\n' "${lines[@]:0:head}"
        s=${starts[page]}
        e=$n
        ((page + 1 < pages)) && e=${starts[page + 1]}
        printf '%s\n' "${lines[@]:s:e-s}"
        ((page + 1 < pages)) || return 0
        key "Enter: more ($((page + 1))/$pages), b: back, q: quit"
        if [[ $pressed == [bB] ]]; then
            ((page > 0)) && page=$((page - 1))
        elif [[ -z $pressed ]]; then
            page=$((page + 1))
        fi
    done
}

