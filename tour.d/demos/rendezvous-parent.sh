# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Parent and child agreeing through two SIGUSR1 signals.
demonstration --stdio --hide block,disposition,buffer --alone rendezvous/rendezvous-parent rendezvous 1 "parent and child agree through two SIGUSR1 signals"

text rendezvous-parent about <<'EOF_'
The parent splits and its child becomes ./rendezvous-child (so it runs in
the programs' folder), which sends SIGUSR1 once its handler is in place. The
parent sleeps five seconds, answers with SIGUSR1 and reports how the child
ended. Do not start rendezvous-child alone from a shell: it would signal the
shell and end it; its own demonstration shows how.
EOF_
text rendezvous-parent predict <<'EOF_'
Which lines come before the five-second pause, and which after?
EOF_
text rendezvous-parent predict-pipe <<'EOF_'
Into a pipe: whose lines come first?
EOF_
text rendezvous-parent why <<'EOF_'
In the terminal each line appears as it is printed. In the pipe the child's
lines come first: each process writes its buffer only when it ends, and the
child ends before the parent.
EOF_

demo_rendezvous_parent() {
    prompt "$(into_bin)$(typed_in_bin rendezvous-parent)"
    start -C "$bin" rendezvous-parent || return
    finish "$pid"
    expect rendezvous-parent $? 0
}

demo_rendezvous_parent_piped() {
    piped -C "$bin" -t rendezvous-parent
    expect rendezvous-parent $? 0
}
