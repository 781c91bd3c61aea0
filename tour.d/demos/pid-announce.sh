# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# One split, each process naming itself.
demonstration --alone creation/pid-announce splits 1 "both processes of a split naming themselves"

text pid-announce about <<'EOF_'
One split, and each process prints its role and its own process ID; which
comes first is up to the scheduler.
EOF_
text pid-announce predict <<'EOF_'
How many lines, and which process speaks first?
EOF_
text pid-announce predict-pipe <<'EOF_'
Into a pipe: is anything doubled?
EOF_
text pid-announce why <<'EOF_'
In the pipe nothing is doubled: nothing was waiting in the buffer at the
split. Which process writes first can change from run to run.
EOF_

demo_pid_announce() {
    run pid-announce
    expect pid-announce $? 0
}

demo_pid_announce_piped() {
    piped pid-announce
    expect pid-announce $? 0
}
