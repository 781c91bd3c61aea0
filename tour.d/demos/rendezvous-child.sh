# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The child alone, with the tour as its parent.
demonstration rendezvous/rendezvous-child rendezvous 2 "a handler in place, the parent told, the answer awaited"

text rendezvous-child about <<EOF_
Its parent must catch or ignore SIGUSR1: started alone from a shell, it would
signal the shell and end it (a terminal window closes). The tour plays the
parent here: it catches the readiness signal and sends SIGUSR1 back; the PPID
printed is the tour's own, $$. To watch it alone, run in its folder
  sh -c 'trap "" USR1; ./rendezvous-child; echo "exit status \$?"'
and release it from another terminal: kill -USR1 and the PID it prints.
EOF_
text rendezvous-child predict <<'EOF_'
What does it print before the tour's signal, and what after?
EOF_
text rendezvous-child predict-pipe <<'EOF_'
Into a pipe: when do its lines arrive?
EOF_
text rendezvous-child why <<'EOF_'
It prints its IDs and that it waits, then sleeps in pause until SIGUSR1
comes; its handler reports it and the program ends. In the pipe its lines
arrive together at its end, after the tour's signal.
EOF_

# The tour as rendezvous-child's parent: waits for its readiness signal, then answers.
play_parent() {
    local ready=0
    trap 'ready=1' USR1
    start "$@" rendezvous-child || { trap - USR1; return 1; }
    local child=$pid
    if await ready_or_gone "$child" && ((ready)); then
        await is_in_state "$child" S  # suspended, its waiting line written
        note "got SIGUSR1 from rendezvous-child (PID $child): its handler is in place"
        nap 1  # long enough to see it wait
        note "sending SIGUSR1 to rendezvous-child (PID $child)"
        signal USR1 "$child"
    else
        warn "no readiness signal came from rendezvous-child"
        signal KILL "$child"
    fi
    finish "$child"
    local status=$?
    trap - USR1
    return "$status"
}

demo_rendezvous_child() {
    ask
    predict_stop
    note "the tour starts rendezvous-child and is its parent"
    play_parent
    expect rendezvous-child $? 0
}

demo_rendezvous_child_piped() {
    begin_pipe ""
    play_parent -o "$fifo"
    expect rendezvous-child $? 0
    end_pipe
}
