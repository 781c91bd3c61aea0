# shellcheck shell=bash disable=SC2034,SC2154,SC2016  # a part of the tour: its globals are shared with the others
# Running the programs: started in sessions of their own, signalled, awaited.

trouble=0    # set when a demonstration goes wrong
sessions=()  # the programs started, each the leader of its own session
pid=         # the program started last

# Starts a program in the background, in a session of its own, so that the tour
# can signal it and, when interrupted, end it with every process it made. A
# background job of a script would ignore interrupts; the program gets them back
# as a shell prompt gives them. Options: -C DIR working directory, -o FILE output,
# -t FILE run it under lifeline, its picture into FILE.
start() {
    local dir=. out='' trace=''
    while [[ $1 == -[Cot] ]]; do
        case $1 in
            -C) dir=$2 ;;
            -o) out=$2 ;;
            -t) trace=$2 ;;
        esac
        shift 2
    done
    local name=$1
    shift
    if [[ ! -x $bin/$name ]]; then
        warn "$bin/$name is missing (is it built?)"
        pid=
        if [[ $out ]]; then : >"$out"; fi  # the pipe's reader, if any, sees its end
        return 1
    fi
    local command=("$bin/$name") picture_opts
    # Writing slides, the tour run for each demonstration keeps lifeline's drawing and
    # page too.
    if [[ $trace && ${TOUR_SLIDE_SVG-} ]]; then
        picture_options "$name" svg
        picture_opts+=(--svg "$TOUR_SLIDE_SVG")
        [[ ${TOUR_SLIDE_HTML-} ]] && picture_opts+=(--html "$TOUR_SLIDE_HTML")
    else
        picture_options "$name"
    fi
    [[ $trace ]] && command=("$bin/lifeline" "${picture_width[@]}" "${picture_opts[@]}" -o "$trace" -- "$bin/$name")
    (
        cd -- "$dir" || exit 126
        if [[ $out ]]; then exec >"$out"; fi
        exec setsid "${default_signals[@]}" "${command[@]}" "$@"
    ) &
    pid=$!
    sessions+=("$pid")
}

if env --default-signal=INT true 2>/dev/null; then
    # shellcheck disable=SC2054  # one argument: a list of signals
    default_signals=(env --default-signal=INT,QUIT)
else
    default_signals=(perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die "$ARGV[0]: $!\n"')
fi

# A pause that an interrupt of the tour cuts short.
nap() {
    sleep "$1" &
    wait $!
}

# Waits for the program started as $1 and every process it made (children may
# outlive the program that made them; ended ones nobody collects count as gone).
# Returns the program's own status.
finish() {
    local status
    [[ $1 ]] || return 1
    wait "$1"
    status=$?
    # shellcheck disable=SC2009  # pgrep would count the zombies
    while ps -o stat= -s "$1" | grep -qv '^Z'; do
        nap 0.05
    done
    # Ended and collected: its number may soon be another process's.
    local s kept=()
    for s in "${sessions[@]}"; do
        [[ $s == "$1" ]] || kept+=("$s")
    done
    sessions=(${kept[@]+"${kept[@]}"})
    return "$status"
}

# signal SIG PID [group]: sent to a program the tour started, through its job, which
# the shell signals only while it has not collected the program; with group, to
# every process of its group, as a key of the terminal would, while its job stands.
signal() {
    local line
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)\][+-]?\ +$2\  ]]; then
            if [[ ${3-} ]]; then
                kill "-$1" -- "-$2" 2>/dev/null
            else
                kill "-$1" "%${BASH_REMATCH[1]}" 2>/dev/null
            fi
            return
        fi
    done < <(jobs -l)
    return 1
}

# expect WHAT STATUS WANTED: a run that ended otherwise than it should is noted.
expect() {
    (($2 == $3)) || warn "$1 ended with status $2, not $3"
}

# How a program ended, from its status as the shell reports it.
ended() {
    if (($1 > 128)); then
        printf 'killed by SIG%s' "$(kill -l $(($1 - 128)))"
    else
        printf 'exit status %d' "$1"
    fi
}

# run NAME ARGS...: the program live, straight into the tour's output.
run() {
    local line
    line=$(typed "$1")
    (($# > 1)) && line+=" $(quoted "${@:2}")"
    prompt "$line"
    start "$@" || return
    finish "$pid"
}

# One state letter of a process (R, S, Z...), or nothing once it is gone.
state_of() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return
    stat=${stat##*) }
    printf '%s' "${stat%% *}"
}

# Whether process $1 has a handler installed for signal number $2.
catches() {
    local key mask
    while read -r key mask; do
        [[ $key == SigCgt: ]] && (((16#$mask >> ($2 - 1)) & 1)) && return 0
    done 2>/dev/null <"/proc/$1/status"
    return 1
}

# Conditions for await. They are functions, not strings to evaluate: a string
# parsed while a signal arrives can derail the parse of the signal's trap.
# Asked in loops without a command substitution: bash may lose an interrupt that
# arrives while one runs, and the tour would go on past a Ctrl-C.
state_into() {
    local stat
    state=''
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    state=${stat%% *}
}
is_gone() { local state; state_into "$1"; [[ -z $state ]]; }
is_in_state() { local state; state_into "$1"; [[ $state == "$2" ]]; }
has_child() { [[ $(ps -o pid= --ppid "$1") ]]; }
# The child of $1 that runs program $2 (lifeline's other child is its tracer).
child_running() { ps -o pid=,comm= --ppid "$1" | awk -v name="$2" '$2 == name { print $1 }'; }
has_child_running() { [[ $(child_running "$1" "$2") ]]; }
zombie_or_gone() { is_in_state "$1" Z || is_gone "$2"; }
ready_or_gone() { ((ready)) || is_gone "$1"; }  # ready: play_parent's flag
written_or_gone() { [[ -s $1 ]] || is_gone "$2"; }

# Runs a condition (a command and its arguments) until it holds, for up to 15 seconds.
await() {
    local tries=300
    until "$@"; do
        ((--tries > 0)) || return 1
        nap 0.05
    done
    return 0
}

# Lets a program run about three seconds, then interrupts it as Ctrl-C would.
interrupt_later() {
    local name=$1 program=$pid
    nap 3.5
    [[ ${2-} ]] && echo  # ends the program's line of output
    note "sending SIGINT (what Ctrl-C sends) to $name (PID $program)"
    signal INT "$program"
}

# finish_interrupted NAME: waits for the program interrupted last.
finish_interrupted() {
    finish "$pid"
    local status=$?
    note "$1 ended: $(ended $status)"
    expect "$1" $status 130
}

